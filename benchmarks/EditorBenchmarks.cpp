// The window repaints itself whole 30 times a second; these measure one full paint while streaming
// (software renderer, 520 x 420) and one timer tick whose pairing URI has not changed. A paint of
// t ms costs 3 t % of one core at 30 Hz.

#include "PluginEditor.h"
#include "ProcessorAccess.h"

#include <benchmark/benchmark.h>

namespace
{
struct StreamingWindow
{
    juce::ScopedJuceInitialiser_GUI gui;
    SonvaleProcessor processor;
    SonvaleEditor editor { processor };

    StreamingWindow()
    {
        SonvaleProcessorTestAccess::setConnectionState (processor, SonvaleProcessor::Ready);
        processor.setStreaming (true);
        editor.timerCallback();
    }
};

void paintWholeWindowWhileStreaming (benchmark::State& state)
{
    StreamingWindow window;
    juce::Image canvas (juce::Image::ARGB, window.editor.getWidth(), window.editor.getHeight(), true,
                        juce::SoftwareImageType());

    for (auto _ : state)
    {
        juce::Graphics g (canvas);
        window.editor.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (canvas.getPixelAt (300, 360));
    }
}

void timerTickWithUnchangedUri (benchmark::State& state)
{
    StreamingWindow window;

    for (auto _ : state)
        window.editor.timerCallback();
}
} // namespace

BENCHMARK (paintWholeWindowWhileStreaming)->Unit (benchmark::kMicrosecond);
BENCHMARK (timerTickWithUnchangedUri)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
