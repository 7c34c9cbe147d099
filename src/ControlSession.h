#pragma once

#include "CaptureRing.h"
#include "Endpoint.h"
#include "SonvaleWire.h"
#include "StreamFormat.h"

#include <atomic>
#include <optional>
#include <vector>

// The phone's side of the plug-in's state: the peer, the connection state, the negotiated mode
// and the credentials. It turns (datagram, sender, time) into replies and state changes, and
// (time) into the keep-alive decision; it has no socket, thread or clock of its own, so every
// rule can be driven directly.
class ControlSession
{
public:
    enum ConnectionState : juce::int32
    {
        Waiting = 0,
        Ready = 1,
        Streaming = 2
    };

    using AudioQualityMode = SonvaleWire::AudioQualityMode;

    struct Reply
    {
        Endpoint destination;
        SonvaleWire::Bytes bytes;
    };

    using Replies = std::vector<Reply>;

    // What the packetiser needs to send one packet to the peer.
    struct PacketSlot
    {
        Endpoint peer;
        bool negotiated = false;
        juce::uint32 sequence = 0;
    };

    static constexpr double peerSilenceTimeoutMs = 5000.0;

    // Replies to anyone but the peer are rationed, so the plug-in cannot be used to bounce traffic
    // at a third party whose address a sender forged. A phone asking every 100 ms stays well inside.
    static constexpr double strangerRepliesPerSecond = 200.0;
    static constexpr double repliesPerStrangerPerSecond = 20.0;

    struct Credentials
    {
        juce::uint16 sessionId = 0;
        juce::String pairingToken;

        // A session number from 0 to 65534, then 8 lower-case hexadecimal digits.
        static Credentials draw();
    };

    ControlSession (CaptureRing& ringToReset, const StreamFormat& hostFormat, const Credentials& credentials,
                    const juce::String& computerName);

    // Network thread.
    void handleDatagram (const char* data, int size, const Endpoint& sender, double now, Replies& replies);
    void applyKeepAliveRule (double now);

    // When the keep-alive rule next has something to decide, or nothing when no stream can time out.
    std::optional<double> nextSilenceDeadline() const;

    bool shouldSendAudio() const noexcept;

    // Takes the next sequence number for a packet to the peer, or nothing when no peer is stored.
    std::optional<PacketSlot> takePacketSlot();

    // Any thread.
    int getConnectionState() const noexcept { return (int) connectionState.load(); }
    bool isStreamingActive() const noexcept { return streamingActive.load (std::memory_order_relaxed); }
    void setStreaming (bool shouldStream);

    juce::uint16 getSessionId() const noexcept { return sessionId; }
    const juce::String& getPairingToken() const noexcept { return pairingToken; }
    juce::String getLocalAddress() const;
    void setLocalAddress (const juce::String& address);

    AudioQualityMode getActiveQualityMode() const noexcept { return activeQualityMode.load(); }
    bool isModeNegotiated() const noexcept { return modeNegotiated.load(); }
    juce::uint32 getPacketSequence() const noexcept { return packetSequence.load(); }

    class StrangerReplyLimiter
    {
    public:
        bool allow (const Endpoint& sender, double now);

    private:
        struct Bucket
        {
            Endpoint sender;
            double tokens = 0.0;
            double lastRefillMs = 0.0;
        };

        static void refill (Bucket& bucket, double now, double perSecond);

        static constexpr int trackedSenders = 16;
        Bucket total { {}, strangerRepliesPerSecond, 0.0 };
        Bucket perSender[trackedSenders];
        int nextSlot = 0;
    };

private:
    bool isPeer (const Endpoint& sender) const;
    bool mayAnswerStranger (const Endpoint& sender, double now);

    void handlePairRequest (const char* data, int size, const Endpoint& sender, double now, Replies& replies);
    void handleStartStream (const Endpoint& sender, double now);
    void handleDisconnect (const Endpoint& sender, double now);
    void handleKeepAlive (const Endpoint& sender, double now, Replies& replies);
    void handleDiscover (const Endpoint& sender, double now, Replies& replies);
    void handleModeChange (const char* data, int size, const Endpoint& sender, double now, Replies& replies);
    void sendModeAck (const Endpoint& destination, juce::uint32 requestId, bool accepted, AudioQualityMode mode,
                      SonvaleWire::AudioWireFormat format, juce::uint8 status, Replies& replies);

    CaptureRing& ring;
    const StreamFormat& format;
    const juce::uint16 sessionId;
    const juce::String pairingToken;
    const juce::String displayName;

    std::atomic<ConnectionState> connectionState { Waiting };
    std::atomic<bool> streamingActive { false };
    Endpoint peer;
    double lastPeerContactMs = 0.0;
    juce::CriticalSection peerLock;

    juce::String localAddress;
    juce::SpinLock localAddressLock;

    std::atomic<AudioQualityMode> activeQualityMode { SonvaleWire::Normal };
    std::atomic<bool> modeNegotiated { false };
    std::atomic<juce::uint32> packetSequence { 0 };

    StrangerReplyLimiter strangerReplies;

    JUCE_DECLARE_NON_COPYABLE (ControlSession)
};
