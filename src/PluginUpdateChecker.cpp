#include "PluginUpdateChecker.h"
#include "BoundedDownload.h"
#include "ModuleThread.h"

#include <cmath>
#include <mutex>

namespace
{
const juce::String lastCheckKey { "lastUpdateCheckTimestamp" };
const juce::String dismissedVersionKey { "dismissedUpdateVersion" };

// One lock for the settings file, shared by every checker of this module and, through the system,
// with every other process of the same user.
juce::InterProcessLock& settingsLock()
{
    static juce::InterProcessLock lock ("SonvalePluginSettings."
                                        + juce::SystemStats::getLogonName().retainCharacters (
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"));
    return lock;
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "SonvalePlugin";
    options.filenameSuffix = "settings";
    options.folderName = "Sonvale";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 0;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = &settingsLock();
    return options;
}

// Reads the file as it is on disk now and lets access change it; with the lock held from the
// reading to the writing, a write made meanwhile by another window or process is never lost.
template <typename Access>
void withSettings (Access&& access)
{
    const juce::InterProcessLock::ScopedLockType processLock (settingsLock());

    if (!processLock.isLocked())
        return;

    juce::PropertiesFile file (settingsOptions());
    access (file);
    file.saveIfNeeded();
}

// A stored time that is not a finite number in range (a hand-edited file) counts as never checked.
juce::int64 toCheckTime (double storedValue)
{
    if (!std::isfinite (storedValue) || std::abs (storedValue) >= 9.0e18)
        return 0;

    return (juce::int64) storedValue;
}
} // namespace

// One check on a thread of its own, which keeps the check alive. The checker can walk away from it
// at once while the network hangs: from then on the thread touches nothing of the checker, and it
// ends when its download does.
class PluginUpdateChecker::Check
{
public:
    Check (PluginUpdateChecker& checker, const juce::String& url, int deadlineMs)
        : owner (&checker), currentVersion (checker.currentVersion),
          download (url, { connectionTimeoutMs, maxRedirects, (size_t) maxDocumentBytes, deadlineMs })
    {
    }

    static bool start (const std::shared_ptr<Check>& check)
    {
        return ModuleThread::start ([check] { check->run(); });
    }

    // The owner stops listening first, so nothing is published after this returns; the download is
    // cancelled after that, with no lock held.
    void abandon()
    {
        {
            const std::lock_guard<std::mutex> sl (ownerLock);
            owner = nullptr;
        }

        download.cancel();
    }

private:
    void run()
    {
        juce::Thread::setCurrentThreadName ("SonvalePluginUpdateChecker");
        const auto document = download.run();
        juce::String dismissed;

        {
            const std::lock_guard<std::mutex> sl (ownerLock);

            if (owner == nullptr)
                return;

            const juce::ScopedLock stateLock (owner->lock);
            dismissed = owner->dismissedVersion;
        }

        const auto evaluation = document.has_value() ? SonvaleUpdate::evaluateUpdateJson (
                                    document->getData(), document->getSize(), currentVersion, dismissed)
                                                     : SonvaleUpdate::UpdateEvaluation {};

        const std::lock_guard<std::mutex> sl (ownerLock);

        if (owner != nullptr)
            owner->publish (evaluation);
    }

    std::mutex ownerLock;
    PluginUpdateChecker* owner;
    const juce::String currentVersion;
    BoundedDownload download;
};

PluginUpdateChecker::PluginUpdateChecker (juce::String currentVersionText, juce::String documentUrlToFetch,
                                          int checkDeadlineMsToUse)
    : currentVersion (std::move (currentVersionText)), documentUrl (std::move (documentUrlToFetch)),
      deadlineMs (checkDeadlineMsToUse)
{
    withSettings (
        [this] (juce::PropertiesFile& file)
        {
            state.lastCheckTime = toCheckTime (file.getDoubleValue (lastCheckKey, 0.0));
            dismissedVersion = file.getValue (dismissedVersionKey).trim();
        });
}

PluginUpdateChecker::~PluginUpdateChecker() { abandonRunningCheck(); }

std::unique_ptr<juce::PropertiesFile> PluginUpdateChecker::createPropertiesFile()
{
    return std::make_unique<juce::PropertiesFile> (settingsOptions());
}

void PluginUpdateChecker::startCheckIfDue (juce::int64 nowMs)
{
    {
        const juce::ScopedLock sl (lock);

        if (state.status == checking || !SonvaleUpdate::isAutomaticCheckDue (state.lastCheckTime, nowMs))
            return;
    }

    startCheck (nowMs);
}

void PluginUpdateChecker::startManualCheck (juce::int64 nowMs)
{
    {
        const juce::ScopedLock sl (lock);

        if (state.status == checking)
            return;
    }

    startCheck (nowMs);
}

void PluginUpdateChecker::startCheck (juce::int64 nowMs)
{
    {
        const juce::ScopedLock sl (lock);
        state.status = checking;
        state.latestVersion.clear();
        state.downloadUrl.clear();
        state.lastCheckTime = nowMs;
    }

    storeLastCheckedAt (nowMs);

    // A check still running after a dismiss has been overtaken by this one: it publishes nothing.
    abandonRunningCheck();
    runningCheck = std::make_shared<Check> (*this, documentUrl, deadlineMs);

    if (Check::start (runningCheck))
        return;

    runningCheck.reset();
    const juce::ScopedLock sl (lock);
    state.status = failed;
}

void PluginUpdateChecker::abandonRunningCheck()
{
    if (runningCheck != nullptr)
        runningCheck->abandon();

    runningCheck.reset();
}

void PluginUpdateChecker::storeLastCheckedAt (juce::int64 timeMs)
{
    juce::String dismissedElsewhere;

    withSettings (
        [&] (juce::PropertiesFile& file)
        {
            file.setValue (lastCheckKey, (double) timeMs);
            dismissedElsewhere = file.getValue (dismissedVersionKey).trim();
        });

    // A version dismissed in another window since this one opened is not offered here either.
    if (dismissedElsewhere.isNotEmpty())
    {
        const juce::ScopedLock sl (lock);
        dismissedVersion = dismissedElsewhere;
    }
}

void PluginUpdateChecker::dismissCurrentUpdate()
{
    juce::String version;

    {
        const juce::ScopedLock sl (lock);
        version = state.latestVersion;
        state.status = noUpdate;
    }

    if (version.isNotEmpty())
        storeDismissedVersion (version);
}

void PluginUpdateChecker::storeDismissedVersion (const juce::String& version)
{
    juce::String toStore;

    {
        const juce::ScopedLock sl (lock);
        dismissedVersion = version.trim();
        toStore = dismissedVersion;
    }

    withSettings ([&] (juce::PropertiesFile& file) { file.setValue (dismissedVersionKey, toStore); });
}

PluginUpdateChecker::Snapshot PluginUpdateChecker::getSnapshot() const
{
    const juce::ScopedLock sl (lock);
    return state;
}

void PluginUpdateChecker::publish (const SonvaleUpdate::UpdateEvaluation& evaluation)
{
    const juce::ScopedLock sl (lock);

    if (evaluation.isValid)
    {
        state.latestVersion = evaluation.latestVersion;
        state.downloadUrl = evaluation.downloadUrl;
        state.status = evaluation.updateAvailable ? updateAvailable : noUpdate;
    }
    else
    {
        state.status = failed;
    }
}

int PluginUpdateChecker::getNumberOfRunningDownloads() { return BoundedDownload::getNumberRunning(); }
