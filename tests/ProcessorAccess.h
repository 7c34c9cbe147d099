#pragma once

#include "PluginProcessor.h"

#include <vector>

// Reaches the parts a processor owns, for tests of the processor as a whole; the parts themselves
// are tested directly in their own files.
struct SonvaleProcessorTestAccess
{
    static CaptureRing& captureRing (SonvaleProcessor& p) { return p.captureRing; }

    static bool isStreamingActive (const SonvaleProcessor& p) { return p.session.isStreamingActive(); }
    static int numReady (const SonvaleProcessor& p) { return p.captureRing.getNumReady(); }
    static int freeSpace (const SonvaleProcessor& p) { return p.captureRing.getFreeSpace(); }
    static int numChannels (const SonvaleProcessor& p) { return p.streamFormat.numChannels; }
    static int blockSize (const SonvaleProcessor& p) { return p.streamFormat.blockSize; }
    static double sampleRate (const SonvaleProcessor& p) { return p.streamFormat.sampleRate; }
    static juce::uint64 samplesProcessed (const SonvaleProcessor& p) { return p.streamFormat.samplesProcessed; }
    static juce::uint16 sessionId (const SonvaleProcessor& p) { return p.session.getSessionId(); }
    static bool isFifoResetPending (const SonvaleProcessor& p) { return p.captureRing.isResetPending(); }
    static void applyRequestedFifoReset (SonvaleProcessor& p) { p.captureRing.applyRequestedReset(); }
    static int activeQualityMode (const SonvaleProcessor& p) { return (int) p.session.getActiveQualityMode(); }
    static juce::uint32 packetSequence (const SonvaleProcessor& p) { return p.session.getPacketSequence(); }
    static bool isNetworkThreadRunning (const SonvaleProcessor& p) { return p.networkThread.isThreadRunning(); }

    // Reaches a state the way a phone on 127.0.0.1 would, so that the session's rules still hold.
    static void setConnectionState (SonvaleProcessor& p, ControlSession::ConnectionState state)
    {
        const auto phone = Endpoint::fromText ("127.0.0.1", 9);
        const auto now = juce::Time::getMillisecondCounterHiRes();
        ControlSession::Replies replies;
        const auto send = [&] (const SonvaleWire::Bytes& bytes)
        { p.session.handleDatagram (bytes.data(), (int) bytes.size(), phone, now, replies); };

        send (SonvaleWire::buildPairRequest (0, ""));
        if (state == ControlSession::Waiting)
            send ({ SonvaleWire::Disconnect });
        else if (state == ControlSession::Streaming)
            send ({ SonvaleWire::StartStream });
    }

    static const float* ringStorage (SonvaleProcessor& p) { return p.captureRing.audioRing.data(); }

    // Moves both FIFO positions to the same place, so that the next write starts there.
    static void placeFifoPositionsAt (SonvaleProcessor& p, int position)
    {
        auto& fifo = p.captureRing.audioFifo;
        fifo.reset();
        fifo.finishedWrite (position);
        fifo.finishedRead (position);
    }

    // Stands in for the address chosen at construction.
    static void setLocalAddress (SonvaleProcessor& p, const juce::String& address)
    {
        p.session.setLocalAddress (address);
    }

    // Takes everything buffered, in ring order, as the network thread's reader would; only for a
    // processor with no network thread.
    static std::vector<float> readAll (SonvaleProcessor& p)
    {
        std::vector<float> out ((size_t) p.captureRing.getNumReady());
        p.captureRing.read (out.data(), (int) out.size());
        return out;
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
