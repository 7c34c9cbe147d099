/*
 * Implements the playout outputs and the wrapper around the C receive engine. Engine::create
 * checks the configuration first; the Engine then owns the handle and forwards push, render and
 * stats to it. VirtualOutput runs its own highest-priority thread that paces fixed-size callbacks
 * on the system clock scaled by the ppm offset. Each callback renders interleaved stereo, splits
 * it into a planar buffer and queues it to a WAV writer served by a separate disk thread.
 * DeviceOutput renders from a platform device's audio callback. openDevice searches the platform's
 * device types for the named or default device, and listDevices prints "TYPE: NAME" lines in the
 * form openDevice also accepts. start must be given an engine that outlives stop().
 */
#include "PlayoutOutput.h"

#include <array>
#include <thread>

#if JUCE_LINUX
#    include <dlfcn.h>
#endif

namespace Playout
{
namespace
{
// These rates are tried in this order. When the device offers neither, its first listed rate is
// used, or 48000 when it lists none.
constexpr std::array<double, 2> preferredRates { 48000.0, 44100.0 };

// Spreads an interleaved block over the output's channel buffers.
void deinterleave (const float* interleaved, int channels, float* const* outputs, int outputCount, int offset,
                   int frames) noexcept
{
    // Sample c of frame f sits at f * channels + c, so in stereo the right sample of frame 3 is at
    // index 7. Output channels beyond the source's are zeroed, null channel pointers are skipped,
    // and offset lets a callback fill its buffers piece by piece.
    for (int c = 0; c < outputCount; ++c)
    {
        if (outputs[c] == nullptr)
            continue;
        auto* destination = outputs[c] + offset;
        if (c >= channels)
        {
            juce::FloatVectorOperations::clear (destination, frames);
            continue;
        }
        for (int f = 0; f < frames; ++f)
            destination[f] = interleaved[f * channels + c];
    }
}

// Always stereo: channels is fixed at 2, and both the interleaved and the planar buffer are sized
// for two channels of callbackFrames.
class VirtualOutput final : public Output, private juce::Thread
{
public:
    VirtualOutput (std::unique_ptr<juce::AudioFormatWriter> writerToUse, const juce::File& file, double rate,
                   int frames, double ppm)
        : juce::Thread ("SonvaleVirtualOutput"), fileName (file.getFullPathName()), clockPpm (ppm),
          interleaved ((size_t) (frames * 2)), planar (2, frames)
    {
        sampleRate = rate;
        callbackFrames = frames;
        channels = 2;

        // The file is written on a thread of its own, as a sound card's callback never waits for a disk.
        diskThread.startThread();
        // The threaded writer takes over the raw writer. Its queue holds writeBufferSeconds of
        // audio, for example 4 × 48000 = 192000 frames at 48000 Hz. When the queue is full, write
        // returns false and run counts the frames in framesNotWritten.
        writer = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (writerToUse.release(), diskThread,
                                                                            (int) rate * writeBufferSeconds);
    }

    ~VirtualOutput() override { stop(); }

    bool start (Engine& engineToUse, juce::String&) override
    {
        engine = &engineToUse;
        // Returns whether the render thread started; error is left as it was.
        return startThread (juce::Thread::Priority::highest);
    }

    // The render thread is stopped first so nothing writes while the writer is destroyed.
    // Resetting the writer flushes its queue through the disk thread, which therefore has to stop
    // last.
    void stop() override
    {
        signalThreadShouldExit();
        stopThread (2000);
        writer.reset(); // writes what is still queued
        diskThread.stopThread (2000);
    }

    OutputReport report() const override
    {
        OutputReport report;
        report.name = "virtual: " + fileName;
        report.sampleRate = sampleRate;
        report.callbackFrames = callbackFrames;
        report.channels = channels;
        report.clockPpm = clockPpm;
        report.callbacks = callbacks.load();
        report.lateCallbacks = lateCallbacks.load();
        report.framesPlayed = framesPlayed.load();
        report.framesNotWritten = framesNotWritten.load();
        return report;
    }

private:
    void run() override
    {
        // The card's crystal runs clockPpm fast: it asks for its frames that much sooner.
        const auto interval = (double) callbackFrames / (sampleRate * (1.0 + clockPpm * 1.0e-6));
        const auto start = secondsNow();

        for (juce::int64 k = 0; !threadShouldExit(); ++k)
        {
            // Each due time comes from the start time plus k intervals rather than from the last
            // wake-up, so lateness never adds up into drift.
            const auto due = start + (double) k * interval;
            // With more than 2 ms to go, the thread waits in a way signalThreadShouldExit can cut
            // short, until about 1 ms before the due time. It then sleeps the rest: 4 ms ahead
            // means a 3 ms wait, then a sleep of about 1 ms.
            if (const auto ahead = due - secondsNow(); ahead > 0.002)
                wait ((int) ((ahead - 0.001) * 1000.0));
            if (const auto ahead = due - secondsNow(); ahead > 0.0)
                std::this_thread::sleep_for (std::chrono::duration<double> (ahead));

            if (threadShouldExit())
                break;

            // Late callbacks play on: the card's clock, not the thread's wake-up, sets the pace.
            const auto now = secondsNow();
            // A callback counts as late only when it wakes more than a whole interval past its due
            // time. None is skipped: k still advances, so the following callbacks run back to back
            // until they catch up.
            if (now - due > interval)
                ++lateCallbacks;

            // The engine is given the actual wake-up time, not the due time.
            engine->render (interleaved.data(), callbackFrames, now);
            deinterleave (interleaved.data(), channels, planar.getArrayOfWritePointers(), channels, 0, callbackFrames);
            if (!writer->write (planar.getArrayOfReadPointers(), callbackFrames))
                framesNotWritten += callbackFrames;

            ++callbacks;
            framesPlayed += callbackFrames;
        }
    }

    static constexpr int writeBufferSeconds = 4;

    juce::TimeSliceThread diskThread { "SonvaleWavWriter" };
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> writer;
    juce::String fileName;
    double clockPpm;
    Engine* engine = nullptr;
    std::vector<float> interleaved;
    juce::AudioBuffer<float> planar;
    std::atomic<juce::int64> callbacks { 0 }, lateCallbacks { 0 }, framesPlayed { 0 }, framesNotWritten { 0 };
};

class DeviceOutput final : public Output, private juce::AudioIODeviceCallback
{
public:
    DeviceOutput (std::unique_ptr<juce::AudioIODeviceType> typeToUse, std::unique_ptr<juce::AudioIODevice> opened)
        : type (std::move (typeToUse)), device (std::move (opened))
    {
        // The channel count is clamped to 1 or 2. On a device with eight active outputs the engine
        // renders stereo, and deinterleave zeroes the other six.
        sampleRate = device->getCurrentSampleRate();
        callbackFrames = device->getCurrentBufferSizeSamples();
        channels = juce::jlimit (1, 2, device->getActiveOutputChannels().countNumberOfSetBits());
        interleaved.resize ((size_t) (callbackFrames * channels));
    }

    ~DeviceOutput() override { stop(); }

    bool start (Engine& engineToUse, juce::String& error) override
    {
        engine = &engineToUse;
        // Success is judged by isPlaying after start, with the device's last error copied out for
        // the caller.
        device->start (this);
        error = device->getLastError();
        return device->isPlaying();
    }

    void stop() override
    {
        if (device != nullptr)
        {
            // The device is stopped before it is closed, so callbacks have ended before it is
            // released.
            device->stop();
            device->close();
        }
    }

    OutputReport report() const override
    {
        OutputReport report;
        report.name = type->getTypeName() + ": " + device->getName();
        report.sampleRate = sampleRate;
        report.callbackFrames = callbackFrames;
        report.channels = channels;
        report.callbacks = callbacks.load();
        report.framesPlayed = framesPlayed.load();
        return report;
    }

private:
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int outputCount, int frames,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        // The time is read once per callback, and each piece is stamped by its start: at 48000 Hz
        // the piece at offset 256 is stamped 5.333 ms later.
        const auto now = secondsNow();

        // A device may hand over more frames than it announced: render them in announced pieces.
        for (int offset = 0; offset < frames; offset += callbackFrames)
        {
            // For example, with 256 frames announced and 600 handed over, the pieces are 256, 256
            // and 88 frames.
            const auto piece = juce::jmin (callbackFrames, frames - offset);
            engine->render (interleaved.data(), piece, now + (double) offset / sampleRate);
            deinterleave (interleaved.data(), channels, outputs, outputCount, offset, piece);
        }

        ++callbacks;
        // framesPlayed counts the frames the device asked for, not the announced size.
        framesPlayed += frames;
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
    Engine* engine = nullptr;
    std::vector<float> interleaved;
    std::atomic<juce::int64> callbacks { 0 }, framesPlayed { 0 };
};

#if JUCE_LINUX
// libjack writes every failed attempt to reach a server to stderr, and on a desktop without JACK
// that is every scan; whether a JACK output exists shows in the device list instead.
void quietenJack()
{
    // Nothing is done when libjack is not installed. The library handle is left open so the silent
    // reporters stay in place; the capture-free lambda converts to the plain function pointer the
    // setters take.
    auto* jack = dlopen ("libjack.so.0", RTLD_LAZY);
    if (jack == nullptr)
        return;

    using Reporter = void (*) (const char*);
    using SetReporter = void (*) (Reporter);
    for (auto* name : { "jack_set_error_function", "jack_set_info_function" })
        if (auto set = reinterpret_cast<SetReporter> (dlsym (jack, name)))
            set ([] (const char*) {});
}
#endif

std::vector<std::unique_ptr<juce::AudioIODeviceType>> createDeviceTypes()
{
    std::vector<std::unique_ptr<juce::AudioIODeviceType>> types;
    // A null device type is dropped, so only the audio systems this build can create are searched.
    const auto add = [&types] (juce::AudioIODeviceType* type)
    {
        if (type != nullptr)
            types.emplace_back (type);
    };

#if JUCE_LINUX
    quietenJack();
    add (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
    add (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
#elif JUCE_WINDOWS
    add (juce::AudioIODeviceType::createAudioIODeviceType_WASAPI (juce::WASAPIDeviceMode::shared));
    add (juce::AudioIODeviceType::createAudioIODeviceType_DirectSound());
#elif JUCE_MAC
    add (juce::AudioIODeviceType::createAudioIODeviceType_CoreAudio());
#endif

    // Scanning fills each type's device list before getDeviceNames is asked for it.
    for (auto& type : types)
        type->scanForDevices();
    return types;
}
} // namespace

// The clock both outputs pass to render, in seconds.
double secondsNow() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }

std::unique_ptr<Engine> Engine::create (const sonvale_receiver_config& config, juce::String& error)
{
    // A non-null reason from the library means the configuration is rejected, and the reason
    // becomes the error.
    if (const auto* reason = sonvale_receiver_config_error (&config))
    {
        error = reason;
        return {};
    }

    auto* engine = sonvale_receiver_create (&config);
    if (engine == nullptr)
    {
        error = "the receive engine cannot be made";
        return {};
    }
    // new is used because the constructor is private and make_unique cannot reach it.
    return std::unique_ptr<Engine> (new Engine (engine, config));
}

Engine::Engine (sonvale_receiver* engineToOwn, const sonvale_receiver_config& configUsed)
    : engine (engineToOwn), config (configUsed)
{
}

Engine::~Engine() { sonvale_receiver_destroy (engine); }

void Engine::push (const void* datagram, size_t size, double arrivalSeconds) noexcept
{
    sonvale_receiver_push (engine, datagram, size, arrivalSeconds);
}

void Engine::render (float* interleaved, int frames, double callbackSeconds) noexcept
{
    sonvale_receiver_render (engine, interleaved, frames, callbackSeconds);
}

sonvale_receiver_stats Engine::getStats() const noexcept
{
    // The stats start zeroed before the library fills them in.
    sonvale_receiver_stats stats {};
    sonvale_receiver_get_stats (engine, &stats);
    return stats;
}

std::unique_ptr<Output> openVirtualOutput (const juce::File& file, double sampleRate, int callbackFrames,
                                           double clockPpm, juce::String& error)
{
    // An existing file is deleted first because a JUCE file output stream appends to the file it
    // opens, which would leave old bytes before the new WAV.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        error = "cannot write " + file.getFullPathName();
        return {};
    }

    juce::WavAudioFormat wav;
    // Two channels at 32 bits, which WavAudioFormat writes as float samples.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 32, {}, 0));
    if (writer == nullptr)
    {
        error = "cannot write a WAV file at " + juce::String (sampleRate) + " Hz";
        return {};
    }
    // The stream is released only once the writer exists and owns it; when the writer cannot be
    // made, the stream still belongs to the unique_ptr and is freed.
    stream.release();

    return std::make_unique<VirtualOutput> (std::move (writer), file, sampleRate, callbackFrames, clockPpm);
}

std::unique_ptr<Output> openDevice (const juce::String& name, juce::String& error)
{
    error.clear();
    auto types = createDeviceTypes();

    // "ALSA: hw:0" splits into type "ALSA" and device "hw:0". A name without ": " gives a
    // whole-name type and an empty device name, so only the plain-name match can pick it.
    const auto typeName = name.upToFirstOccurrenceOf (": ", false, false);
    const auto deviceName = name.fromFirstOccurrenceOf (": ", false, false);

    for (auto& type : types)
    {
        const auto names = type->getDeviceNames (false);
        juce::String chosen;

        // Within each type, an empty name takes that type's default, with an index of -1 clamped
        // to 0; an empty list yields an empty name and the type is skipped. A plain name matches
        // any type that lists it, and "TYPE: NAME" matches only that type. Types are tried in
        // createDeviceTypes order, and the first one that opens wins.
        if (name.isEmpty())
            chosen = names[juce::jmax (0, type->getDefaultDeviceIndex (false))];
        else if (names.contains (name))
            chosen = name;
        else if (typeName == type->getTypeName() && names.contains (deviceName))
            chosen = deviceName;

        if (chosen.isEmpty())
            continue;

        std::unique_ptr<juce::AudioIODevice> device (type->createDevice (chosen, {}));
        if (device == nullptr)
            continue;

        // The first one or two outputs are opened; a device that lists no output names is still
        // asked for channel 0.
        const auto rates = device->getAvailableSampleRates();
        auto rate = rates.isEmpty() ? preferredRates[0] : rates[0];
        for (auto preferred : preferredRates)
            if (rates.contains (preferred))
            {
                rate = preferred;
                break;
            }

        juce::BigInteger outputs;
        outputs.setRange (0, juce::jlimit (1, 2, device->getOutputChannelNames().size()), true);

        const auto failure = device->open ({}, outputs, rate, device->getDefaultBufferSize());
        if (failure.isNotEmpty())
        {
            // The default of one audio system may be unusable while another's works.
            error = type->getTypeName() + ": " + chosen + ": " + failure;
            // A named device that fails ends the search with its error. For the default device the
            // next type is tried, and the last failure stays in error in case none opens.
            if (name.isEmpty())
                continue;
            return {};
        }

        return std::make_unique<DeviceOutput> (std::move (type), std::move (device));
    }

    // error is still empty only when no type produced a device at all; otherwise the last open
    // failure is kept.
    if (error.isEmpty())
        error = name.isEmpty() ? juce::String ("no audio output device found")
                               : "no output device named \"" + name + "\" (--list-devices shows them)";
    return {};
}

juce::StringArray listDevices()
{
    juce::StringArray lines;
    // These lines use the same "TYPE: NAME" form that openDevice splits on ": ".
    for (auto& type : createDeviceTypes())
        for (auto& name : type->getDeviceNames (false))
            lines.add (type->getTypeName() + ": " + name);
    return lines;
}
} // namespace Playout
