#pragma once

#include "ProcessorAccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Captures every log line while it lives; make it before any processor and let it outlive them,
// since the framework's logger pointer is read by other threads without a lock.
struct CapturingLogger : juce::Logger
{
    CapturingLogger() { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);
        lines.add (message);
    }

    juce::StringArray linesStartingWith (const juce::String& prefix)
    {
        const juce::ScopedLock sl (lock);
        juce::StringArray matching;
        for (auto& line : lines)
            if (line.startsWith (prefix))
                matching.add (line);
        return matching;
    }

    juce::CriticalSection lock;
    juce::StringArray lines;
};

// Polls a condition for at most timeoutMs, for effects that another thread carries out.
template <typename Condition>
bool waitFor (Condition condition, int timeoutMs = 2000)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

// A stereo or mono block whose samples are all different, so that any misplaced sample shows.
inline juce::AudioBuffer<float> makeNumberedBlock (int channels, int frames, float base = 0.0f)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            buffer.setSample (c, f, base + (float) f + 0.25f * (float) c + 1.0f);
    return buffer;
}

// The block's samples in the ring's order: frame after frame, channel 0 first.
inline std::vector<float> interleave (const juce::AudioBuffer<float>& buffer)
{
    std::vector<float> out;
    for (int f = 0; f < buffer.getNumSamples(); ++f)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            out.push_back (buffer.getSample (c, f));
    return out;
}

// Bit patterns that arithmetic would disturb: denormals, negative zero, quiet and signalling NaN
// with payloads, infinity.
inline juce::AudioBuffer<float> makeAwkwardBlock (int channels, int frames)
{
    const juce::uint32 patterns[] = { 0x00000001, 0x80000000, 0x7fc01234, 0x7f800000,
                                      0x3f800001, 0x807fffff, 0x7f800001, 0xffa00005 };
    juce::AudioBuffer<float> buffer (channels, frames);
    juce::Random random (1234);

    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
        {
            juce::uint32 bits =
                (f % 3 == 0) ? patterns[(size_t) (f + c) % std::size (patterns)] : (juce::uint32) random.nextInt();
            float value;
            std::memcpy (&value, &bits, sizeof (value));
            buffer.getWritePointer (c)[f] = value;
        }

    return buffer;
}

// A PairRequest whose skipped field is skippedLength bytes long, cut or padded to totalLength.
inline SonvaleWire::Bytes pairRequestWithSkippedField (int skippedLength, juce::uint16 session,
                                                       const juce::String& token, int totalLength)
{
    SonvaleWire::Bytes bytes { 1, 7, 7, (char) skippedLength };
    bytes.resize ((size_t) (4 + skippedLength), 'x');
    SonvaleWire::appendUInt16LE (bytes, session);
    for (int i = 0; i < 8; ++i)
        bytes.push_back (i < token.length() ? (char) token[i] : 0);
    bytes.resize ((size_t) totalLength, 0);
    return bytes;
}
