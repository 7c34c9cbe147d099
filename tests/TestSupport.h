#pragma once

#include "ProcessorAccess.h"

#include <gtest/gtest.h>

#include <vector>

// Holds port 49320 so that a processor made after it runs no network thread: the test itself is
// then the ring's only reader.
struct PortSquatter
{
    PortSquatter() { bound = socket.bindToPort (SonvaleProcessor::udpPort, "0.0.0.0"); }

    juce::DatagramSocket socket;
    bool bound = false;
};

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
