#pragma once

#include "CaptureRing.h"
#include "LocalAddress.h"
#include "ControlSession.h"
#include "SocketPlatform.h"
#include "StreamFormat.h"

#include <juce_core/juce_core.h>

// The plug-in's one network actor: it owns the UDP socket on port 49320, waits for whatever is
// due next (a datagram, the next whole packet in the ring, the silence deadline, a stop or a
// wake from the window), hands every datagram to the control session, sends what it returns, and
// packetises the ring's audio for the peer.
class NetworkLoop : public juce::Thread
{
public:
    static constexpr int maxPacketsPerPass = 4;
    static constexpr int maxDatagramsPerWake = 256;
    static constexpr double maxDrainMs = 2.0;
    static constexpr int receiveBufferBytes = 4 * 1024 * 1024;
    static constexpr int largestDatagram = 65536;
    static constexpr double diagnosticsIntervalMs = 2000.0;
    static constexpr double quietHostAfterMs = 50.0;
    static constexpr double quietHostPollMs = 20.0;
    static constexpr double awaitingBlockPollMs = 1.0;
    static constexpr double addressCheckIntervalMs = 3000.0;
    static constexpr int bindRetryIntervalMs = 2000;

    NetworkLoop (ControlSession& sessionToServe, CaptureRing& ringToRead, const StreamFormat& hostFormat);
    ~NetworkLoop() override;

    // Binds the port, chooses the pairing address and starts the thread. When the port is taken
    // (another instance holds it) a small thread tries again every bindRetryIntervalMs until it
    // gets it or stopServing() is called; false until then. The session's credentials stay as drawn.
    bool startServing();

    // Ends the retries and the thread, each with a bounded wait, then shuts the socket down.
    void stopServing();

    // Binds 0.0.0.0:49320 so that no other socket can share it; false when the port is taken.
    bool bindToPort();
    void shutdownSocket();

    // Chooses the pairing address again when the machine's interfaces changed (a hotspot turned
    // on, another network joined): logs the candidates and hands the new address to the session.
    // The session number and code stay, so a paired phone keeps streaming.
    void refreshLocalAddress();

    void run() override;
    void triggerStop();

    // Cuts the current wait short, so that a change made on another thread is acted on at once.
    void wake() noexcept { waiter.wake(); }

    // The steps of one pass, reachable without a running thread for tests and the fuzzer.
    void handleDatagram (const char* data, int size, const Endpoint& sender, double now);
    void drainDatagrams();
    void runStreamingStep (double now);
    int nextWaitMs (double now);

    juce::String getDiagnosticsLine (int channels, int packetFrames) const;

private:
    // Sleeps on its own event between tries, so it costs nothing while it waits and a stop ends it at once.
    class PortRetry : public juce::Thread
    {
    public:
        explicit PortRetry (NetworkLoop& loopToStart);
        ~PortRetry() override;
        void run() override;

    private:
        NetworkLoop& loop;
    };

    bool serveIfPortFree();
    void send (const Endpoint& destination, const void* data, int size);
    int packetFramesNow() const;

    ControlSession& session;
    CaptureRing& ring;
    const StreamFormat& format;

    SocketPlatform::SetupFailures setupFailures;
    juce::DatagramSocket socket { true };
    SocketPlatform::Waiter waiter { setupFailures };

    std::vector<char> receiveBuffer;
    ControlSession::Replies replies;
    std::vector<float> packetSamples;

    juce::uint64 sendFailures = 0;
    int packetsSinceDiagnostics = 0;
    double lastDiagnosticsMs = 0.0;
    LocalAddress::Tracker addressTracker;
    std::optional<double> nextAddressCheckMs; // set once the loop follows the address
    juce::uint64 processedAtLastLook = 0;
    double lastNewAudioMs = 0.0;
    bool wasSending = false;

    // Declared last: it starts this thread, so it is stopped before anything else goes.
    PortRetry portRetry { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NetworkLoop)
};
