// While streaming the window repaints its activity panel 30 times a second, and nothing while
// nothing changes; these measure one full paint while streaming (software renderer, 520 x 420),
// without and with the update banner, one paint of the activity panel alone, and one timer tick
// whose pairing URI has not changed. A paint of t ms costs 3 t % of one core at 30 Hz.

#include "LocalHttpServer.h"
#include "PluginEditor.h"
#include "ProcessorAccess.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr int updateCheckTimeoutMs = 5000;

// The window's update checker asks a local site and keeps its settings in a home folder of its
// own; its clock stands still, so it checks only when the benchmark moves it.
struct StreamingWindow
{
    juce::ScopedJuceInitialiser_GUI gui;
    TemporaryHomeFolder home;
    LocalHttpServer site;
    juce::uint32 millisecondCounter = 0;
    SonvaleProcessor processor;
    SonvaleEditor editor { processor, environment() };

    explicit StreamingWindow (bool offerUpdate)
    {
        SonvaleProcessorTestAccess::setConnectionState (processor, SonvaleProcessor::Ready);
        processor.setStreaming (true);

        if (offerUpdate)
        {
            site.setReply (200, documentOffering ("1.1.0"));
            millisecondCounter += SonvaleEditor::automaticCheckDelayMs;
            editor.timerCallback();

            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) updateCheckTimeoutMs;
            while (!editor.isUpdateBannerVisible() && juce::Time::getMillisecondCounter() < deadline)
                juce::Thread::sleep (5);
        }

        editor.timerCallback();
    }

    SonvaleEditor::Environment environment()
    {
        SonvaleEditor::Environment environment;
        environment.updateDocumentUrl = site.documentUrl();
        environment.millisecondCounter = [this] { return millisecondCounter; };
        return environment;
    }
};

void paintWholeWindow (benchmark::State& state, bool withBanner)
{
    StreamingWindow window (withBanner);
    if (window.editor.isUpdateBannerVisible() != withBanner)
    {
        state.SkipWithError ("the window did not reach the state to measure");
        return;
    }

    juce::Image canvas (juce::Image::ARGB, window.editor.getWidth(), window.editor.getHeight(), true,
                        juce::SoftwareImageType());

    for (auto _ : state)
    {
        juce::Graphics g (canvas);
        window.editor.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (canvas.getPixelAt (300, 360));
    }
}

void paintWholeWindowWhileStreaming (benchmark::State& state) { paintWholeWindow (state, false); }

void paintWholeWindowWhileStreamingWithUpdateBanner (benchmark::State& state) { paintWholeWindow (state, true); }

// What the window paints on each tick while streaming: the activity panel and a pixel around it.
void paintActivityPanelWhileStreaming (benchmark::State& state)
{
    StreamingWindow window (false);
    juce::Image canvas (juce::Image::ARGB, window.editor.getWidth(), window.editor.getHeight(), true,
                        juce::SoftwareImageType());
    const auto activityPanelAndMargin = juce::Rectangle<int> { 152, 340, 348, 40 }.expanded (1);

    for (auto _ : state)
    {
        juce::Graphics g (canvas);
        g.reduceClipRegion (activityPanelAndMargin);
        window.editor.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (canvas.getPixelAt (300, 360));
    }
}

void timerTickWithUnchangedUri (benchmark::State& state)
{
    StreamingWindow window (false);

    for (auto _ : state)
        window.editor.timerCallback();
}
} // namespace

BENCHMARK (paintWholeWindowWhileStreaming)->Unit (benchmark::kMicrosecond);
BENCHMARK (paintWholeWindowWhileStreamingWithUpdateBanner)->Unit (benchmark::kMicrosecond);
BENCHMARK (paintActivityPanelWhileStreaming)->Unit (benchmark::kMicrosecond);
BENCHMARK (timerTickWithUnchangedUri)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
