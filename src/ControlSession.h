#pragma once

#include "CaptureRing.h"
#include "Endpoint.h"
#include "SonvaleWire.h"
#include "StreamFormat.h"

#include <atomic>
#include <limits>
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

    // Replies to anyone but the peer (refusals and DiscoverReplies) are rationed, so the plug-in
    // cannot be used to bounce traffic at a third party whose address a sender forged. A phone
    // asking every 100 ms stays well inside. A PairRequest carrying the credentials is always answered.
    static constexpr double strangerRepliesPerSecond = 200.0;
    static constexpr double repliesPerStrangerPerSecond = 20.0;

    // Once half of the shared allowance is spent, an address must have gone unanswered for longer
    // to spend the rest, up to this long when none is left: a phone that was never answered goes
    // before a crowd of addresses that were.
    static constexpr double answeredLatelyMs = 10000.0;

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
        StrangerReplyLimiter();

        // Spends one reply from the sender address's own allowance and from the shared one, or
        // says no. Keyed by address alone: one host has as many ports as it likes.
        bool allow (juce::uint32 senderAddress, double now);

    private:
        // An address's own allowance as it stood when the address was last answered.
        struct Sender
        {
            juce::uint32 address = 0;
            float allowance = 0.0f;
            double lastAnsweredMs = std::numeric_limits<double>::lowest(); // lowest: the slot is free
        };

        // Room for a few thousand addresses, made once, so a flood allocates nothing. Each address
        // has a set of a few slots; a full set gives up the one answered longest ago.
        static constexpr int slotsPerSet = 4;
        static constexpr int setBits = 10;

        Sender* findSet (juce::uint32 address);

        std::vector<Sender> senders;
        const juce::uint32 hashKey; // drawn, so that nobody can aim many addresses at one set
        double shared = strangerRepliesPerSecond;
        double sharedRefilledMs = 0.0;
    };

private:
    bool isPeer (const Endpoint& sender) const;
    bool mayAnswerStranger (const Endpoint& sender, double now);
    bool carriesCredentials (const char* data, int size) const;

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
