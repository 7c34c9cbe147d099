#pragma once

#include "PluginProcessor.h"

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
    static CaptureRing& captureRing (SonvaleProcessor& p) { return p.captureRing; }
    static int numReady (const SonvaleProcessor& p) { return p.captureRing.getNumReady(); }
    static int freeSpace (const SonvaleProcessor& p) { return p.captureRing.getFreeSpace(); }
    static int numChannels (const SonvaleProcessor& p) { return p.numChannels; }
    static int blockSize (const SonvaleProcessor& p) { return p.blockSize; }
    static double sampleRate (const SonvaleProcessor& p) { return p.sampleRate; }
    static juce::uint64 samplesProcessed (const SonvaleProcessor& p) { return p.samplesProcessed; }
    static juce::uint16 sessionId (const SonvaleProcessor& p) { return p.sessionId; }
    static bool isFifoResetPending (const SonvaleProcessor& p) { return p.captureRing.isResetPending(); }
    static void applyRequestedFifoReset (SonvaleProcessor& p) { p.captureRing.applyRequestedReset(); }
    static SonvaleProcessor::NetworkThread& networkThread (SonvaleProcessor& p) { return p.networkThread; }
    static int activeQualityMode (const SonvaleProcessor& p) { return (int) p.activeQualityMode.load(); }
    static juce::uint32 packetSequence (const SonvaleProcessor& p) { return p.packetSequence; }
    static bool isNetworkThreadRunning (const SonvaleProcessor& p) { return p.networkThread.isThreadRunning(); }
    static const std::vector<float>& ring (const SonvaleProcessor& p) { return p.captureRing.audioRing; }

    // Takes everything buffered, in FIFO order, as the network thread's reader would; only for a
    // processor with no network thread.
    static std::vector<float> readAll (SonvaleProcessor& p)
    {
        std::vector<float> out ((size_t) p.captureRing.getNumReady());
        p.captureRing.read (out.data(), (int) out.size());
        return out;
    }

    // Moves both FIFO positions to the same place, so that the next write starts there.
    static void placeFifoPositionsAt (SonvaleProcessor& p, int position)
    {
        auto& fifo = p.captureRing.audioFifo;
        fifo.reset();
        fifo.finishedWrite (position);
        fifo.finishedRead (position);
    }
};

// Holds port 49320 so that a processor made after it runs no network thread: the test or benchmark
// is then the ring's only reader.
struct PortSquatter
{
    PortSquatter() { bound = socket.bindToPort (SonvaleProcessor::udpPort, "0.0.0.0"); }

    juce::DatagramSocket socket;
    bool bound = false;
};
