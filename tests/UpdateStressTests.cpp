// Windows opened and closed at random with update checks in flight, against servers that answer,
// hang and drip, and a document that changes meanwhile. Short in the normal test run; run for a
// minute under ThreadSanitizer by scripts/tsan.sh.
#include "TestSupport.h"
#include "UpdateTestSupport.h"

#include <array>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace
{
[[maybe_unused]] auto* const temporaryHome = ::testing::AddGlobalTestEnvironment (new TemporaryHome);

double stressSeconds()
{
    const auto* text = std::getenv ("SONVALE_STRESS_SECONDS");
    return text != nullptr && std::atof (text) > 0.0 ? std::atof (text) : 4.0;
}
} // namespace

TEST (UpdateStress, WindowsOpenAndCloseWithChecksInFlight)
{
    constexpr int deadlineMs = 1500;
    constexpr int maxOpenWindows = 4;

    auto servers = std::make_unique<std::array<LocalHttpServer, 3>>();
    auto& [answering, hanging, dripping] = *servers;
    ASSERT_TRUE (answering.isListening() && hanging.isListening() && dripping.isListening());
    answering.setReply (200, documentOffering ("1.0.1"));
    hanging.setReply ({ 200, documentOffering ("1.0.1"), LocalHttpServer::Behaviour::neverAnswer });
    dripping.setReply ({ 200, documentOffering ("1.0.2"), LocalHttpServer::Behaviour::drip });

    const juce::String urls[] = { answering.documentUrl(), hanging.documentUrl(), dripping.documentUrl(),
                                  hanging.urlFor ("/plugin-version.json", "https") };

    juce::Random random (20);
    std::vector<std::unique_ptr<PluginUpdateChecker>> windows;
    int opened = 0, finished = 0;
    double slowestCloseMs = 0.0;
    const auto endMs = juce::Time::getMillisecondCounterHiRes() + stressSeconds() * 1000.0;
    juce::int64 nowMs = 1700000000000;

    while (juce::Time::getMillisecondCounterHiRes() < endMs)
    {
        const auto action = random.nextInt (10);

        if (windows.size() < (size_t) maxOpenWindows && action < 3)
        {
            windows.push_back (std::make_unique<PluginUpdateChecker> (
                "1.0.0", urls[random.nextInt ((int) std::size (urls))], deadlineMs));
            windows.back()->startCheckIfDue (nowMs += 1000);
            ++opened;
        }
        else if (!windows.empty())
        {
            const auto index = (size_t) random.nextInt ((int) windows.size());
            auto& window = *windows[index];
            const auto snapshot = window.getSnapshot();
            finished += snapshot.status != PluginUpdateChecker::checking ? 1 : 0;

            if (action < 5)
            {
                window.startManualCheck (nowMs += 1000);
            }
            else if (action < 7)
            {
                window.dismissCurrentUpdate();
            }
            else if (action < 8)
            {
                answering.setReply (200, documentOffering (random.nextBool() ? "1.0.1" : "1.0.3"));
            }
            else
            {
                const auto start = juce::Time::getMillisecondCounterHiRes();
                windows.erase (windows.begin() + (std::ptrdiff_t) index);
                slowestCloseMs = juce::jmax (slowestCloseMs, juce::Time::getMillisecondCounterHiRes() - start);
            }
        }

        juce::Thread::sleep (random.nextInt (30));
    }

    windows.clear();
    std::cout << "[ figure   ] " << opened << " windows opened, " << finished << " finished checks seen, slowest close "
              << slowestCloseMs << " ms\n";

#if JUCE_WINDOWS
    // WinINet under Wine never wakes a cancelled request that the server leaves hanging, nor ends it
    // at its time-outs: here the servers let go first.
    std::cout << "[ figure   ] downloads still blocked after every window closed: "
              << PluginUpdateChecker::getNumberOfRunningDownloads() << "\n";
    servers.reset();
#endif

    // Every download left behind ends by its deadline; nothing keeps running.
    EXPECT_TRUE (waitFor ([] { return PluginUpdateChecker::getNumberOfRunningDownloads() == 0; },
                          deadlineMs + PluginUpdateChecker::connectionTimeoutMs + 4000));
    EXPECT_GT (opened, 0);
}
