#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <memory>

// Judging the update document: pure functions, safe on any thread.
namespace SonvaleUpdate
{
// The host name is a deployment value, set through the CMake cache variable SONVALE_PRODUCT_WEBSITE_HOST.
extern const juce::String productWebsiteHost;
extern const juce::String productWebsiteUrl;
extern const juce::String updateDocumentUrl;

constexpr juce::int64 automaticCheckIntervalMs = 86400000;

// The document is one flat object; anything nested deeper than this is refused before it is parsed.
constexpr int maxNestingDepth = 8;

struct UpdateEvaluation
{
    bool isValid = false;
    bool updateAvailable = false;
    juce::String latestVersion;
    juce::String downloadUrl;
};

bool isSemanticVersionGreater (const juce::String& candidate, const juce::String& reference);
bool isAutomaticCheckDue (juce::int64 lastCheckTimeMs, juce::int64 nowMs);
UpdateEvaluation evaluateUpdateJson (const juce::String& jsonText, const juce::String& currentVersion,
                                     const juce::String& dismissedVersion);
} // namespace SonvaleUpdate

// Fetches the update document on a background thread and publishes the outcome as a snapshot that
// the window polls. Every public operation is meant for the message thread.
class PluginUpdateChecker : private juce::Thread
{
public:
    enum Status : int
    {
        idle = 0,
        checking = 1,
        updateAvailable = 2,
        noUpdate = 3,
        failed = 4
    };

    struct Snapshot
    {
        Status status = idle;
        juce::String latestVersion;
        juce::String downloadUrl;
        juce::int64 lastCheckTime = 0;
    };

    static constexpr int connectionTimeoutMs = 6000;
    static constexpr int maxRedirects = 3;
    static constexpr int threadStopWaitMs = 3000;
    // From the start of a check to the last byte of the document: a server that drips just fast
    // enough to pass the transfer's own low-speed limit still ends the check by then.
    static constexpr int checkDeadlineMs = 30000;
    // The document is a few hundred bytes; anything past this is not an update document.
    static constexpr int maxDocumentBytes = 4096;

    // The document address and the deadline are parameters only so that tests can serve their own
    // document and wait less.
    explicit PluginUpdateChecker (juce::String currentVersion,
                                  juce::String documentUrl = SonvaleUpdate::updateDocumentUrl,
                                  int deadlineMs = checkDeadlineMs);

    // Never waits for the network: a download still running is left to end on its own.
    ~PluginUpdateChecker() override;

    static std::unique_ptr<juce::PropertiesFile> createPropertiesFile();

    void startCheckIfDue (juce::int64 nowMs);
    void startManualCheck (juce::int64 nowMs);
    void dismissCurrentUpdate();
    Snapshot getSnapshot() const;

    // Downloads still running in this process, including those that a destroyed checker left behind.
    static int getNumberOfRunningDownloads();

private:
    class Download;

    void startCheck (juce::int64 nowMs);
    void storeLastCheckedAt (juce::int64 timeMs);
    void storeDismissedVersion (const juce::String& version);
    void run() override;

    SonvaleUpdate::UpdateEvaluation fetchAndEvaluate();

    const juce::String currentVersion;
    const juce::String documentUrl;
    const int deadlineMs;
    std::unique_ptr<juce::PropertiesFile> properties;
    juce::CriticalSection lock;
    Snapshot state;
    juce::String dismissedVersion;

    // Guarded by lock. threadBusy is true from the launch of the thread until its result is
    // published; a check started meanwhile sets checkRequestedAgain so the running thread fetches
    // again instead of the start being swallowed by a thread that is still alive.
    bool threadBusy = false;
    bool checkRequestedAgain = false;
    std::shared_ptr<Download> activeDownload;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginUpdateChecker)
};
