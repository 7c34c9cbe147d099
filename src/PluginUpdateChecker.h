#pragma once

#include "UpdateDocument.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <memory>

// Fetches the update document on a background thread and publishes the outcome as a snapshot that
// the window polls. Every public operation is meant for the message thread.
class PluginUpdateChecker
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

    // Never waits for the network: a check still running is cancelled and left to end on its own
    // thread, which touches nothing of the checker from then on.
    ~PluginUpdateChecker();

    // The settings file, read and written under a lock that every checker of every process takes,
    // so that windows open at the same time never lose each other's writes.
    static std::unique_ptr<juce::PropertiesFile> createPropertiesFile();

    void startCheckIfDue (juce::int64 nowMs);
    void startManualCheck (juce::int64 nowMs);
    void dismissCurrentUpdate();
    Snapshot getSnapshot() const;

    // Downloads still running in this process, including those that a destroyed checker left behind.
    static int getNumberOfRunningDownloads();

private:
    class Check;

    void startCheck (juce::int64 nowMs);
    void storeLastCheckedAt (juce::int64 timeMs);
    void storeDismissedVersion (const juce::String& version);
    void publish (const SonvaleUpdate::UpdateEvaluation& evaluation);
    void abandonRunningCheck();

    const juce::String currentVersion;
    const juce::String documentUrl;
    const int deadlineMs;
    juce::CriticalSection lock;
    Snapshot state;
    juce::String dismissedVersion;

    // The check whose outcome the snapshot waits for; only the message thread touches it.
    std::shared_ptr<Check> runningCheck;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginUpdateChecker)
};
