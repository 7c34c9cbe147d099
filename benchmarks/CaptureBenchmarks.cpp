// processBlock with streaming on, beside the floor it should reach: a plain loop that interleaves
// the same block into a float array with the channel count known only at run time, and a loop
// written for stereo alone. All three write the same amount into arrays of the ring's size, in
// batches that fill it. Every timed call of processBlock really writes into the ring: between
// batches, outside the timing, the ring is checked to hold exactly what was written and emptied.
// At the end a table gives each case's time per call and its ratio to the floors.

#include "ProcessorAccess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace
{
using Access = SonvaleProcessorTestAccess;
using Clock = std::chrono::steady_clock;

constexpr int ringCapacity = SonvaleProcessor::ringSize - 1;
const char* const perCallCounter = "ns_per_call";

juce::AudioBuffer<float> makeBlock (int channels, int frames)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    juce::Random random (7);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            buffer.setSample (c, f, random.nextFloat() * 2.0f - 1.0f);
    return buffer;
}

__attribute__ ((noinline)) void interleaveAnyChannels (float* destination, const float* const* source, int channels,
                                                       int frames)
{
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            *destination++ = source[c][f];
}

__attribute__ ((noinline)) void interleaveStereoOnly (float* destination, const float* left, const float* right,
                                                      int frames)
{
    for (int f = 0; f < frames; ++f)
    {
        destination[2 * f] = left[f];
        destination[2 * f + 1] = right[f];
    }
}

// Times batches of calls, each batch as many blocks as the ring holds; afterBatch runs untimed and
// returns false when what the batch wrote is not all there. Reports the mean time of one call.
template <typename Call, typename AfterBatch>
void runInBatches (benchmark::State& state, int blockSamples, Call&& call, AfterBatch&& afterBatch)
{
    const auto blocksPerBatch = ringCapacity / blockSamples;
    double totalSeconds = 0.0;

    for (auto _ : state)
    {
        const auto begin = Clock::now();
        for (int block = 0; block < blocksPerBatch; ++block)
            call (block);
        const auto seconds = std::chrono::duration<double> (Clock::now() - begin).count();

        state.SetIterationTime (seconds);
        totalSeconds += seconds;

        if (!afterBatch (blocksPerBatch * blockSamples))
        {
            state.SkipWithError ("the ring does not hold exactly what the batch wrote");
            return;
        }
    }

    state.counters[perCallCounter] =
        benchmark::Counter (totalSeconds * 1.0e9 / blocksPerBatch, benchmark::Counter::kAvgIterations);
}

void ProcessBlock (benchmark::State& state)
{
    const auto channels = (int) state.range (0);
    const auto frames = (int) state.range (1);

    // No network thread may run: this benchmark is the ring's only reader.
    PortSquatter squatter;
    SonvaleProcessor processor;
    if (Access::isNetworkThreadRunning (processor))
    {
        state.SkipWithError ("a network thread reads the ring");
        return;
    }

    Access::setConnectionState (processor, SonvaleProcessor::Ready);
    processor.setStreaming (true);
    auto& ring = Access::captureRing (processor);
    ring.applyRequestedReset();

    auto block = makeBlock (channels, frames);
    juce::MidiBuffer midi;

    runInBatches (
        state, channels * frames, [&] (int) { processor.processBlock (block, midi); },
        [&] (int written)
        {
            const auto allThere = ring.getNumReady() == written && ring.getNumDroppedBlocks() == 0;
            ring.discardBuffered();
            return allThere;
        });
}

void InterleaveAnyChannels (benchmark::State& state)
{
    auto channels = (int) state.range (0);
    const auto frames = (int) state.range (1);
    const auto block = makeBlock (channels, frames);
    std::vector<float> destination ((size_t) SonvaleProcessor::ringSize, 0.0f);

    // Keeps the compiler from specialising the loop for the count it would otherwise see.
    benchmark::DoNotOptimize (channels);

    runInBatches (
        state, channels * frames,
        [&] (int b)
        {
            interleaveAnyChannels (destination.data() + b * channels * frames, block.getArrayOfReadPointers(), channels,
                                   frames);
        },
        [&] (int)
        {
            benchmark::ClobberMemory();
            return true;
        });
}

void InterleaveStereoOnly (benchmark::State& state)
{
    const auto frames = (int) state.range (0);
    const auto block = makeBlock (2, frames);
    std::vector<float> destination ((size_t) SonvaleProcessor::ringSize, 0.0f);

    runInBatches (
        state, 2 * frames,
        [&] (int b)
        {
            interleaveStereoOnly (destination.data() + b * 2 * frames, block.getReadPointer (0),
                                  block.getReadPointer (1), frames);
        },
        [&] (int)
        {
            benchmark::ClobberMemory();
            return true;
        });
}

BENCHMARK (ProcessBlock)->ArgsProduct ({ { 1, 2 }, { 64, 512, 4096 } })->UseManualTime();
BENCHMARK (InterleaveAnyChannels)->ArgsProduct ({ { 1, 2 }, { 64, 512, 4096 } })->UseManualTime();
BENCHMARK (InterleaveStereoOnly)->Arg (64)->Arg (512)->Arg (4096)->UseManualTime();

// Prints the usual report, then each processBlock case's time per call beside the floors'. With
// repetitions, the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (auto& run : runs)
        {
            const auto isMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || !(run.run_type == Run::RT_Iteration || isMedian))
                continue;

            const auto name = run.run_name.function_name + "/" + run.run_name.args;
            auto counter = run.counters.find (perCallCounter);
            if (counter != run.counters.end() && (isMedian || perCall.count (name) == 0))
                perCall[name] = counter->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\n%-9s %6s %14s %12s %12s %10s %10s\n", "channels", "frames", "processBlock", "any loop",
                     "stereo loop", "ratio any", "ratio st.");

        for (int channels : { 1, 2 })
            for (int frames : { 64, 512, 4096 })
            {
                const auto args = "/" + std::to_string (channels) + "/" + std::to_string (frames);
                const auto process = find ("ProcessBlock" + args);
                const auto any = find ("InterleaveAnyChannels" + args);
                const auto stereo = channels == 2 ? find ("InterleaveStereoOnly/" + std::to_string (frames)) : 0.0;

                if (process <= 0.0)
                    continue;

                std::printf ("%-9d %6d %11.1f ns %9.1f ns", channels, frames, process, any);
                if (stereo > 0.0)
                    std::printf (" %9.1f ns", stereo);
                else
                    std::printf (" %12s", "");
                std::printf (" %9.2fx", any > 0.0 ? process / any : 0.0);
                if (stereo > 0.0)
                    std::printf (" %9.2fx", process / stereo);
                std::printf ("\n");
            }
    }

private:
    double find (const std::string& name) const
    {
        auto entry = perCall.find (name);
        return entry != perCall.end() ? entry->second : 0.0;
    }

    std::map<std::string, double> perCall;
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
