#pragma once

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <vector>

// Reads and sets the processor's private stream state, which the network thread reaches directly
// and the tests must see to check what it would send.
struct SonvaleProcessorTestAccess
{
    static void setConnectionState (SonvaleProcessor& p, SonvaleProcessor::ConnectionState state)
    {
        p.connectionState = state;
    }
    // Stands in for the address chosen at construction; only while no other thread reads it.
    static void setLocalAddress (SonvaleProcessor& p, const juce::String& address) { p.localAddress = address; }
    static bool isStreamingActive (const SonvaleProcessor& p) { return p.streamingActive; }
    static int numReady (const SonvaleProcessor& p) { return p.audioFifo.getNumReady(); }
    static int freeSpace (const SonvaleProcessor& p) { return p.audioFifo.getFreeSpace(); }
    static int numChannels (const SonvaleProcessor& p) { return p.numChannels; }
    static int blockSize (const SonvaleProcessor& p) { return p.blockSize; }
    static double sampleRate (const SonvaleProcessor& p) { return p.sampleRate; }
    static juce::uint64 samplesProcessed (const SonvaleProcessor& p) { return p.samplesProcessed; }
    static juce::uint16 sessionId (const SonvaleProcessor& p) { return p.sessionId; }
    static bool isFifoResetPending (const SonvaleProcessor& p) { return p.fifoResetRequested; }
    static bool isNetworkThreadRunning (const SonvaleProcessor& p) { return p.networkThread.isThreadRunning(); }
    static const std::vector<float>& ring (const SonvaleProcessor& p) { return p.audioRing; }

    // Takes everything buffered, in FIFO order, as the network thread's reader would.
    static std::vector<float> readAll (SonvaleProcessor& p)
    {
        std::vector<float> out;
        const auto ready = p.audioFifo.getNumReady();
        int start1, size1, start2, size2;
        p.audioFifo.prepareToRead (ready, start1, size1, start2, size2);
        out.insert (out.end(), p.audioRing.begin() + start1, p.audioRing.begin() + start1 + size1);
        out.insert (out.end(), p.audioRing.begin() + start2, p.audioRing.begin() + start2 + size2);
        p.audioFifo.finishedRead (size1 + size2);
        return out;
    }

    // Moves both FIFO positions to the same place, so that the next write starts there.
    static void placeFifoPositionsAt (SonvaleProcessor& p, int position)
    {
        p.audioFifo.reset();
        p.audioFifo.finishedWrite (position);
        p.audioFifo.finishedRead (position);
    }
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
