/*
 * Runs audio through a VST3 plug-in as a host would: parsePlaybackOptions checks the command line
 * into PlaybackOptions, and playThroughPlugin loads the plug-in, then feeds it blocks from an
 * input file or from TestSignal on a real-time schedule. Each block is copied before processBlock,
 * so the untouched input can be compared with what the plug-in left and written to an optional WAV
 * recording. The time each block enters the plug-in is kept and written out as a log of first
 * frame and millisecond pairs, the form parseBlockLog reads.
 */
#include "Playback.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

namespace
{
constexpr double defaultRate = 48000.0;
constexpr int defaultChannels = 2;
constexpr double defaultSeconds = 5.0;

// The generated signals. The default is a tone with a little noise under it: the noise never
// repeats, so any stretch of the signal can be found again in a recording of it, and the tone
// makes it recognisable by ear. The marked tone (MarkedTone.h) is for receivers that resample.
class TestSignal
{
public:
    TestSignal (double rateToUse, PlaybackOptions::Signal kindToUse) : rate (rateToUse), kind (kindToUse) {}

    void fill (juce::AudioBuffer<float>& buffer)
    {
        // frame carries on across calls, so consecutive blocks continue one unbroken signal.
        for (int f = 0; f < buffer.getNumSamples(); ++f, ++frame)
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                buffer.setSample (c, f, kind == PlaybackOptions::Signal::markedTone ? markedTone (c) : noisyTone (c));
    }

private:
    float noisyTone (int channel)
    {
        static constexpr std::array<double, 2> toneHz { 440.0, 554.37 };
        // The phase comes from the absolute frame count, so block boundaries add no discontinuity;
        // the level never exceeds 0.25 + 0.05 = 0.3.
        const auto phase = juce::MathConstants<double>::twoPi * toneHz[(size_t) channel % 2] * (double) frame / rate;
        return (float) (0.25 * std::sin (phase) + 0.05 * nextNoise ((size_t) channel % 2));
    }

    float markedTone (int channel) const
    {
        const auto seconds = (double) frame / rate;
        auto value =
            MarkedTone::toneLevel * std::sin (juce::MathConstants<double>::twoPi * MarkedTone::toneHz * seconds);

        if (channel == 1)
        {
            // At 48000 Hz a burst starts every 4800 frames and lasts 240; frame % period places
            // each burst at the start of its period.
            const auto period = (juce::int64) std::llround (rate * MarkedTone::markSpacingSeconds);
            const auto length = std::llround (rate * MarkedTone::markSeconds);
            const auto intoMark = frame % period;
            if (intoMark < length)
            {
                // A raised cosine rising from 0 to 1 at the burst's midpoint and back toward 0, so
                // the burst starts and ends without a step; the sum stays within 0.4 + 0.3 = 0.7.
                const auto window =
                    0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * (double) intoMark / (double) length);
                value += MarkedTone::markLevel * window
                         * std::sin (juce::MathConstants<double>::twoPi * MarkedTone::markHz * seconds);
            }
        }

        return (float) value;
    }

    double nextNoise (size_t channel)
    {
        auto& x = noiseState[channel];
        // Xorshift with shifts 13, 17 and 5: fixed seeds give the same noise on every run, and
        // each channel has its own state.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return (double) (juce::int32) x / 2147483648.0;
    }

    double rate;
    PlaybackOptions::Signal kind;
    juce::int64 frame = 0;
    std::array<juce::uint32, 2> noiseState { 0x12345678u, 0x9abcdef1u };
};

std::unique_ptr<juce::AudioFormatWriter> createFloatWavWriter (const juce::File& file, double rate, int channels)
{
    // Deleted first so the new stream begins an empty file and does not follow an old file's
    // bytes.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return {};

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned int) channels, 32, {}, 0));
    // The writer owns the stream only once created; on failure the unique_ptr still holds it and
    // deletes it.
    if (writer != nullptr)
        stream.release();
    return writer;
}

bool channelsIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double rate, int blockSize,
                                                       juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    // The first description found is the one loaded.
    format.findAllTypesForFile (found, pluginFileToLoad (bundle).getFullPathName());

    if (found.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return {};
    }

    auto instance = format.createInstanceFromDescription (*found[0], rate, blockSize, error);
    if (instance != nullptr)
        std::cout << "Loaded " << found[0]->name << " " << found[0]->version << " from " << bundle.getFullPathName()
                  << "\n";
    return instance;
}
} // namespace

juce::File pluginFileToLoad (const juce::File& bundleOrModule)
{
#if JUCE_WINDOWS
    // On Windows a bundle directory is replaced by the module inside it,
    // Contents/x86_64-win/<bundle name>; every other path passes through unchanged.
    if (bundleOrModule.isDirectory())
        return bundleOrModule.getChildFile ("Contents/x86_64-win").getChildFile (bundleOrModule.getFileName());
#endif
    return bundleOrModule;
}

// Returns an empty string on success, or the message for the first problem met; options fields for
// options not given keep their values.
juce::String parsePlaybackOptions (const juce::ArgumentList& arguments, PlaybackOptions& options)
{
    static const juce::StringArray known { "--play",  "--input",    "--record-input", "--block-log", "--rate",
                                           "--block", "--channels", "--seconds",      "--signal" };
    juce::StringPairArray values;

    // Every option takes a value, given as "--name value" or "--name=value".
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& text = arguments[i].text;
        const auto name = text.upToFirstOccurrenceOf ("=", false, false);

        // Only the part before any '=' is matched, so "--rate=44100" and "--rate 44100" both name
        // --rate; a repeated option replaces the earlier value.
        if (!known.contains (name))
            return "unexpected argument " + text;

        if (text.containsChar ('='))
            values.set (name, text.fromFirstOccurrenceOf ("=", false, false));
        else if (i + 1 < arguments.size())
            values.set (name, arguments[++i].text);
        else
            return name + " needs a value";
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto file = [&] (const char* name)
    {
        const auto value = values[name];
        return value.isEmpty() ? juce::File() : cwd.getChildFile (value);
    };
    const auto number = [&] (const char* name, double& out, double min, double max) -> bool
    {
        if (!values.containsKey (name))
            return true;
        const auto text = values[name];
        out = text.getDoubleValue();
        // Only digits and dots pass, so -1, 1e3 and empty values are refused, and the parsed value
        // must lie within [min, max].
        return text.containsOnly ("0123456789.") && text.isNotEmpty() && out >= min && out <= max;
    };

    options.bundle = file ("--play");
    options.input = file ("--input");
    options.recordInput = file ("--record-input");
    options.blockLog = file ("--block-log");

    // Without --play the file is juce::File(), which is neither a directory nor a file, so --play
    // is required in effect.
    if (!options.bundle.isDirectory() && !options.bundle.existsAsFile())
        return "no such bundle: " + values["--play"];

    if (values["--signal"] == "marked-tone")
        options.signal = PlaybackOptions::Signal::markedTone;
    else if (values.containsKey ("--signal") && values["--signal"] != "noisy-tone")
        return "--signal must be noisy-tone or marked-tone";

    if (options.input != juce::File() && !options.input.existsAsFile())
        return "no such input file: " + options.input.getFullPathName();

    // channels starts at 0, so leaving --channels out stores 0 and lets playThroughPlugin choose;
    // block starts from the current blockSize.
    double block = options.blockSize, channels = 0.0;
    if (!number ("--rate", options.sampleRate, 8000.0, 768000.0))
        return "--rate must be between 8000 and 768000";
    if (!number ("--block", block, 16.0, 8192.0) || block != std::floor (block))
        return "--block must be a whole number of frames from 16 to 8192";
    if (!number ("--channels", channels, 1.0, 2.0) || channels != std::floor (channels))
        return "--channels must be 1 or 2";
    if (!number ("--seconds", options.seconds, 0.001, 24.0 * 3600.0))
        return "--seconds must be a positive number";

    options.blockSize = (int) block;
    options.channels = (int) channels;
    return {};
}

int playThroughPlugin (const PlaybackOptions& options, const std::atomic<bool>& stopRequested)
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (options.input != juce::File())
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        reader.reset (formats.createReaderFor (options.input));
        if (reader == nullptr || reader->numChannels < 1)
        {
            std::cerr << "sonvale-host: cannot read " << options.input.getFullPathName() << "\n";
            return 1;
        }
    }

    // A rate given on the command line wins, then the input file's, then 48000 Hz; the channel
    // count works likewise, taking at most two from a file.
    const auto rate =
        options.sampleRate > 0.0 ? options.sampleRate : (reader != nullptr ? reader->sampleRate : defaultRate);
    const auto channels = options.channels > 0
                              ? options.channels
                              : (reader != nullptr ? juce::jmin (2, (int) reader->numChannels) : defaultChannels);
    const auto block = options.blockSize;

    // Example: 5 s at 48000 Hz is 240000 frames; an input file caps this at its length, and plays
    // whole when no duration was given.
    auto totalFrames = (juce::int64) std::llround ((options.seconds > 0.0 ? options.seconds : defaultSeconds) * rate);
    if (reader != nullptr)
        totalFrames =
            options.seconds > 0.0 ? juce::jmin (totalFrames, reader->lengthInSamples) : reader->lengthInSamples;

    juce::String error;
    auto plugin = loadPlugin (options.bundle, rate, block, error);
    if (plugin == nullptr)
    {
        std::cerr << "sonvale-host: cannot load " << options.bundle.getFullPathName() << ": " << error << "\n";
        return 1;
    }

    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    if (!plugin->setBusesLayout (layout))
    {
        std::cerr << "sonvale-host: the plug-in refuses a " << set.getDescription() << " bus\n";
        return 1;
    }

    std::unique_ptr<juce::AudioFormatWriter> recorder;
    if (options.recordInput != juce::File())
    {
        recorder = createFloatWavWriter (options.recordInput, rate, channels);
        if (recorder == nullptr)
        {
            std::cerr << "sonvale-host: cannot write " << options.recordInput.getFullPathName() << "\n";
            return 1;
        }
    }

    TestSignal signal (rate, options.signal);
    juce::AudioBuffer<float> input (channels, block), work (channels, block);
    juce::MidiBuffer midi;
    std::vector<std::pair<juce::int64, double>> blockTimes;
    // Reserved up front so the timed loop does not reallocate: 240000 frames in 512-frame blocks
    // need 469 entries.
    blockTimes.reserve ((size_t) (totalFrames / block + 1));

    plugin->prepareToPlay (rate, block);

    std::cout << "Playing " << (reader != nullptr ? options.input.getFileName() : juce::String ("test signal"))
              << " through " << plugin->getName() << ": " << rate << " Hz, " << channels << " channel"
              << (channels == 1 ? "" : "s") << ", " << block << "-frame blocks, "
              << juce::String ((double) totalFrames / rate, 2) << " s" << std::endl;

    using Clock = std::chrono::steady_clock;
    const auto blockDuration = std::chrono::duration<double> ((double) block / rate);
    const auto start = Clock::now();
    juce::int64 frame = 0, blocks = 0, lateBlocks = 0, changedBlocks = 0;

    for (; frame < totalFrames && !stopRequested; ++blocks)
    {
        // Each block is due when the previous one has played out, as with an audio device.
        const auto due = start + std::chrono::duration_cast<Clock::duration> (blockDuration * (double) blocks);
        std::this_thread::sleep_until (due);
        if (Clock::now() - due > blockDuration)
            ++lateBlocks;

        // The last block may be shorter: 240000 frames in 512-frame blocks end with 240000 - 468 ×
        // 512 = 384.
        const auto frames = (int) juce::jmin ((juce::int64) block, totalFrames - frame);
        // The final true avoids reallocating when the size shrinks; old contents are not kept,
        // since each block is refilled below.
        input.setSize (channels, frames, false, false, true);
        work.setSize (channels, frames, false, false, true);

        if (reader != nullptr)
            reader->read (&input, 0, frames, frame, true, true);
        else
            signal.fill (input);

        // The plug-in processes work in place, so input keeps the sent samples for the comparison
        // and the recording.
        for (int c = 0; c < channels; ++c)
            work.copyFrom (c, 0, input, c, 0, frames);

        // Stamped just before processBlock, so the log holds when each block entered the plug-in.
        blockTimes.emplace_back (frame, juce::Time::getMillisecondCounterHiRes());
        plugin->processBlock (work, midi);

        if (!channelsIdentical (work, input))
            ++changedBlocks;

        if (recorder != nullptr)
            recorder->writeFromAudioSampleBuffer (input, 0, frames);

        frame += frames;
    }

    const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();
    plugin->releaseResources();
    plugin.reset();
    recorder.reset();

    if (options.blockLog != juce::File())
    {
        juce::String log;
        for (auto& [firstFrame, timeMs] : blockTimes)
            log << juce::String (firstFrame) << " " << juce::String (timeMs, 3) << "\n";
        options.blockLog.replaceWithText (log);
    }

    std::cout << "Played " << blocks << " blocks (" << frame << " frames) in " << juce::String (elapsed, 2) << " s, "
              << lateBlocks << " late; output identical to input: " << (changedBlocks == 0 ? "yes" : "no") << " ("
              << changedBlocks << " blocks changed)\n";

    // Returns 0 even when blocks changed; the changed count is only reported.
    return 0;
}
