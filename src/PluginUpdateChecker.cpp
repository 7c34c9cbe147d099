#include "PluginUpdateChecker.h"

#include <array>
#include <cmath>
#include <limits>

namespace SonvaleUpdate
{
const juce::String productWebsiteHost { SONVALE_PRODUCT_WEBSITE_HOST };
const juce::String productWebsiteUrl { "https://" + productWebsiteHost };
const juce::String updateDocumentUrl { productWebsiteUrl + "/plugin-version.json" };
} // namespace SonvaleUpdate

namespace
{
using VersionParts = std::array<int, 3>;

const juce::Identifier enabledKey { "enabled" };
const juce::Identifier latestVersionKey { "latestVersion" };
const juce::Identifier downloadUrlKey { "downloadUrl" };

const juce::String lastCheckKey { "lastUpdateCheckTimestamp" };
const juce::String dismissedVersionKey { "dismissedUpdateVersion" };

bool parseSemanticVersion (const juce::String& text, VersionParts& parts)
{
    parts = { 0, 0, 0 };

    const auto tokens = juce::StringArray::fromTokens (text.trim(), ".", "");

    if (tokens.isEmpty() || tokens.size() > (int) parts.size())
        return false;

    for (int i = 0; i < tokens.size(); ++i)
    {
        const auto token = tokens[i].trim();

        if (token.isEmpty())
            return false;

        // Accumulated with an overflow check rather than read with getIntValue, which wraps modulo
        // 2^32 and would read 4294967297 as 1.
        juce::int64 value = 0;

        for (auto p = token.getCharPointer(); !p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (!juce::CharacterFunctions::isDigit (c))
                return false;

            value = value * 10 + (c - '0');

            if (value > std::numeric_limits<int>::max())
                return false;
        }

        parts[(size_t) i] = (int) value;
    }

    return true;
}

juce::String valueAsString (const juce::DynamicObject& object, const juce::Identifier& key)
{
    // A missing key reads as void, like a JSON null.
    const auto& value = object.getProperty (key);

    if (value.isVoid() || value.isUndefined())
        return {};

    return value.toString().trim();
}

juce::String fallbackIfInvalidUrl (const juce::String& candidate, const juce::String& fallback)
{
    const auto trimmed = candidate.trim();

    if (trimmed.startsWithIgnoreCase ("https://") || trimmed.startsWithIgnoreCase ("http://"))
        return trimmed;

    return fallback;
}

// A stored time that is not a finite number in range (a hand-edited file) counts as never checked.
juce::int64 toCheckTime (double storedValue)
{
    if (!std::isfinite (storedValue) || std::abs (storedValue) >= 9.0e18)
        return 0;

    return (juce::int64) storedValue;
}
} // namespace

namespace SonvaleUpdate
{
bool isSemanticVersionGreater (const juce::String& candidate, const juce::String& reference)
{
    VersionParts candidateParts, referenceParts;

    if (!parseSemanticVersion (candidate, candidateParts) || !parseSemanticVersion (reference, referenceParts))
        return false;

    return candidateParts > referenceParts;
}

bool isAutomaticCheckDue (juce::int64 lastCheckTimeMs, juce::int64 nowMs)
{
    return lastCheckTimeMs <= 0 || nowMs - lastCheckTimeMs >= automaticCheckIntervalMs;
}

UpdateEvaluation evaluateUpdateJson (const juce::String& jsonText, const juce::String& currentVersion,
                                     const juce::String& dismissedVersion)
{
    UpdateEvaluation evaluation;

    const auto parsed = juce::JSON::parse (jsonText);
    const auto* object = parsed.getDynamicObject();

    if (object == nullptr)
        return evaluation;

    auto enabled = true;

    const auto& enabledValue = object->getProperty (enabledKey);

    if (!enabledValue.isVoid() && !enabledValue.isUndefined())
        enabled = (bool) enabledValue;

    const auto latestVersion = valueAsString (*object, latestVersionKey);
    VersionParts parts;

    if (latestVersion.isEmpty() || !parseSemanticVersion (latestVersion, parts)
        || !parseSemanticVersion (currentVersion, parts))
        return evaluation;

    evaluation.isValid = true;
    evaluation.latestVersion = latestVersion;
    evaluation.downloadUrl = fallbackIfInvalidUrl (valueAsString (*object, downloadUrlKey), productWebsiteUrl);

    if (!enabled)
        return evaluation;

    // Compared as text: dismissing 2.0 does not hide an offer written 2.0.0.
    if (evaluation.latestVersion == dismissedVersion.trim())
        return evaluation;

    evaluation.updateAvailable = isSemanticVersionGreater (evaluation.latestVersion, currentVersion);
    return evaluation;
}
} // namespace SonvaleUpdate

PluginUpdateChecker::PluginUpdateChecker (juce::String currentVersionText, juce::String documentUrlToFetch)
    : juce::Thread ("SonvalePluginUpdateChecker"), currentVersion (std::move (currentVersionText)),
      documentUrl (std::move (documentUrlToFetch)), properties (createPropertiesFile())
{
    if (properties != nullptr)
    {
        state.lastCheckTime = toCheckTime (properties->getDoubleValue (lastCheckKey, 0.0));
        dismissedVersion = properties->getValue (dismissedVersionKey).trim();
    }
}

PluginUpdateChecker::~PluginUpdateChecker()
{
    signalThreadShouldExit();
    cancelActiveRequest();

    // juce::Thread::stopThread would kill a thread that outlives its wait, possibly inside libcurl
    // with its locks held. A cancelled request returns within about a second, and curl's own
    // connection and low-speed limits end any request; so keep cancelling and waiting instead.
    while (!waitForThreadToExit (threadStopWaitMs))
        cancelActiveRequest();
}

std::unique_ptr<juce::PropertiesFile> PluginUpdateChecker::createPropertiesFile()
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
    options.processLock = nullptr;

    return std::make_unique<juce::PropertiesFile> (options);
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
    auto needsThreadStart = false;

    {
        const juce::ScopedLock sl (lock);
        state.status = checking;
        state.latestVersion.clear();
        state.downloadUrl.clear();
        state.lastCheckTime = nowMs;

        if (threadBusy)
        {
            checkRequestedAgain = true;
        }
        else
        {
            threadBusy = true;
            needsThreadStart = true;
        }
    }

    storeLastCheckedAt (nowMs);

    if (!needsThreadStart)
        return;

    // The previous thread has published its result and has nothing left to do but return;
    // startThread ignores a thread that is still alive, so wait for that first.
    if (waitForThreadToExit (threadStopWaitMs) && startThread())
        return;

    const juce::ScopedLock sl (lock);
    threadBusy = false;
    state.status = failed;
}

void PluginUpdateChecker::storeLastCheckedAt (juce::int64 timeMs)
{
    if (properties == nullptr)
        return;

    properties->setValue (lastCheckKey, (double) timeMs);
    properties->saveIfNeeded();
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

    if (properties == nullptr)
        return;

    properties->setValue (dismissedVersionKey, toStore);
    properties->saveIfNeeded();
}

PluginUpdateChecker::Snapshot PluginUpdateChecker::getSnapshot() const
{
    const juce::ScopedLock sl (lock);
    return state;
}

void PluginUpdateChecker::run()
{
    for (;;)
    {
        const auto evaluation = threadShouldExit() ? SonvaleUpdate::UpdateEvaluation {} : fetchAndEvaluate();

        const juce::ScopedLock sl (lock);

        if (threadShouldExit())
            return;

        // A check started while this one ran wants a fresh answer, not this one.
        if (checkRequestedAgain)
        {
            checkRequestedAgain = false;
            continue;
        }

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

        threadBusy = false;
        return;
    }
}

SonvaleUpdate::UpdateEvaluation PluginUpdateChecker::fetchAndEvaluate()
{
    // The stream is made here rather than through juce::URL::createInputStream so that the
    // destructor can cancel it while it waits for the server.
    juce::WebInputStream request (juce::URL (documentUrl), false);
    request.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (maxRedirects);

    {
        const juce::ScopedLock sl (lock);
        activeRequest = &request;
    }

    // Registered before this test, so a destructor that signals after it still finds the request
    // to cancel.
    const auto connected = !threadShouldExit() && request.connect (nullptr) && !request.isError();
    const auto statusCode = connected ? request.getStatusCode() : 0;

    juce::MemoryBlock body;
    auto bodyUsable = connected;

    if (connected)
    {
        char buffer[4096];

        while (!threadShouldExit())
        {
            const auto bytesRead = request.read (buffer, (int) sizeof (buffer));

            if (bytesRead <= 0)
                break;

            body.append (buffer, (size_t) bytesRead);

            if (body.getSize() > (size_t) maxDocumentBytes)
            {
                bodyUsable = false;
                break;
            }
        }

        // A transfer cut off by an error or a cancel leaves a partial body that must not be judged.
        if (request.isError())
            bodyUsable = false;
    }

    {
        const juce::ScopedLock sl (lock);
        activeRequest = nullptr;
    }

    if (!bodyUsable || threadShouldExit() || !(statusCode == 0 || (statusCode >= 200 && statusCode <= 299)))
        return {};

    juce::String dismissed;

    {
        const juce::ScopedLock sl (lock);
        dismissed = dismissedVersion;
    }

    const auto text = juce::String::createStringFromData (body.getData(), (int) body.getSize());
    return SonvaleUpdate::evaluateUpdateJson (text, currentVersion, dismissed);
}

void PluginUpdateChecker::cancelActiveRequest()
{
    const juce::ScopedLock sl (lock);

    if (activeRequest != nullptr)
        activeRequest->cancel();
}
