#pragma once

#include "sonvale_receiver.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

// Where the receive engine's sound goes: a real audio device, or a virtual one that keeps a sound
// card's time on the system clock and writes what it would have played to a file. Either way the
// network side pushes datagrams into the engine and the output's callback renders from it.
namespace Playout
{
double secondsNow();

// The engine, owned; its calls are safe from the network thread and the audio callback at once.
class Engine
{
public:
    // Nothing, with the reason in error, when the engine cannot serve the configuration.
    static std::unique_ptr<Engine> create (const sonvale_receiver_config& config, juce::String& error);
    ~Engine();

    void push (const void* datagram, size_t size, double arrivalSeconds) noexcept;
    void render (float* interleaved, int frames, double callbackSeconds) noexcept;
    sonvale_receiver_stats getStats() const noexcept;
    const sonvale_receiver_config& getConfig() const noexcept { return config; }

private:
    Engine (sonvale_receiver* engineToOwn, const sonvale_receiver_config& configUsed);

    sonvale_receiver* engine;
    sonvale_receiver_config config;
};

// What an output says about itself after a run.
struct OutputReport
{
    juce::String name;
    double sampleRate = 0.0;
    int callbackFrames = 0;
    int channels = 0;
    double clockPpm = 0.0;
    juce::int64 callbacks = 0;
    juce::int64 lateCallbacks = 0; // woken later than a whole callback after they were due
    juce::int64 framesPlayed = 0;
    juce::int64 framesNotWritten = 0; // a virtual output's file fell behind: it is not what was played
};

class Output
{
public:
    virtual ~Output() = default;

    double getSampleRate() const noexcept { return sampleRate; }
    int getCallbackFrames() const noexcept { return callbackFrames; }
    int getChannels() const noexcept { return channels; }

    // Starts the callbacks from this engine, which must outlive stop().
    virtual bool start (Engine& engine, juce::String& error) = 0;
    virtual void stop() = 0;
    virtual OutputReport report() const = 0;

protected:
    double sampleRate = 0.0;
    int callbackFrames = 0;
    int channels = 2;
};

// A virtual sound card: callbacks of a fixed size at the device rate on the system clock scaled
// by clockPpm, each rendered and appended to a 32-bit float WAV file.
std::unique_ptr<Output> openVirtualOutput (const juce::File& file, double sampleRate, int callbackFrames,
                                           double clockPpm, juce::String& error);

// The named output device of the platform's audio systems (ALSA or JACK on Linux, WASAPI or
// DirectSound on Windows), or the default one when the name is empty, at its own rate and buffer
// size. A name may be given as "TYPE: NAME", as listDevices() prints it.
std::unique_ptr<Output> openDevice (const juce::String& name, juce::String& error);

// One line per output device: "TYPE: NAME".
juce::StringArray listDevices();
} // namespace Playout
