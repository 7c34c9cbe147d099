#include "ControlSession.h"

ControlSession::Credentials ControlSession::Credentials::draw()
{
    auto& random = juce::Random::getSystemRandom();
    Credentials credentials;
    credentials.sessionId = (juce::uint16) random.nextInt (65535);

    for (int i = 0; i < 8; ++i)
        credentials.pairingToken += juce::String::toHexString (random.nextInt (16));

    return credentials;
}

ControlSession::ControlSession (CaptureRing& ringToReset, const StreamFormat& hostFormat,
                                const Credentials& credentials, const juce::String& computerName)
    : ring (ringToReset), format (hostFormat), sessionId (credentials.sessionId),
      pairingToken (credentials.pairingToken),
      displayName (computerName.isEmpty() ? juce::String ("Sonvale") : "Sonvale - " + computerName)
{
}

void ControlSession::handleDatagram (const char* data, int size, const Endpoint& sender, double now, Replies& replies)
{
    // The protocol reads nothing past the first 256 bytes of a datagram.
    size = juce::jmin (size, SonvaleWire::receiveBufferSize);

    if (data == nullptr || size < 1)
        return;

    switch ((juce::uint8) data[0])
    {
        case SonvaleWire::PairRequest:
            handlePairRequest (data, size, sender, now, replies);
            break;
        case SonvaleWire::StartStream:
            handleStartStream (sender, now);
            break;
        case SonvaleWire::Disconnect:
            handleDisconnect (sender, now);
            break;
        case SonvaleWire::KeepAlive:
            handleKeepAlive (sender, now, replies);
            break;
        case SonvaleWire::Discover:
            handleDiscover (sender, now, replies);
            break;
        case SonvaleWire::ModeChange:
            handleModeChange (data, size, sender, now, replies);
            break;
        default:
            break;
    }
}

bool ControlSession::isPeer (const Endpoint& sender) const { return peer.isSet() && sender == peer; }

bool ControlSession::mayAnswerStranger (const Endpoint& sender, double now)
{
    {
        const juce::ScopedLock sl (peerLock);
        if (isPeer (sender))
            return true;
    }

    return strangerReplies.allow (sender, now);
}

void ControlSession::applyKeepAliveRule (double now)
{
    if (connectionState != Streaming)
        return;

    const juce::ScopedLock sl (peerLock);

    if (peer.isSet() && now - lastPeerContactMs > peerSilenceTimeoutMs)
    {
        connectionState = Ready;
        streamingActive = false;
        ring.discardBuffered();
    }
}

std::optional<double> ControlSession::nextSilenceDeadline() const
{
    if (connectionState != Streaming)
        return std::nullopt;

    const juce::ScopedLock sl (peerLock);

    if (!peer.isSet())
        return std::nullopt;

    return lastPeerContactMs + peerSilenceTimeoutMs;
}

bool ControlSession::shouldSendAudio() const noexcept { return streamingActive && connectionState == Streaming; }

std::optional<ControlSession::PacketSlot> ControlSession::takePacketSlot()
{
    const juce::ScopedLock sl (peerLock);

    if (!peer.isSet())
        return std::nullopt;

    return PacketSlot { peer, modeNegotiated.load(), packetSequence.fetch_add (1) };
}

void ControlSession::setStreaming (bool shouldStream)
{
    // Holding the peer lock makes the test and the stores one step against the network thread's
    // handlers, so a Disconnect cannot slip in between and leave Streaming with no peer.
    const juce::ScopedLock sl (peerLock);

    if (connectionState == Waiting)
        return;

    // Asked for before the flags change, so the reader never sends what was buffered before this start.
    if (shouldStream)
        ring.requestReset();

    streamingActive = shouldStream;
    connectionState = shouldStream ? Streaming : Ready;
}

juce::String ControlSession::getLocalAddress() const
{
    const juce::SpinLock::ScopedLockType sl (localAddressLock);
    return localAddress;
}

void ControlSession::setLocalAddress (const juce::String& address)
{
    const juce::SpinLock::ScopedLockType sl (localAddressLock);
    localAddress = address;
}

void ControlSession::handlePairRequest (const char* data, int size, const Endpoint& sender, double now,
                                        Replies& replies)
{
    if (!mayAnswerStranger (sender, now))
        return;

    const auto request = SonvaleWire::parsePairRequest (data, size);
    const auto accepted =
        request.has_value()
        && (request->sessionId == 0 || (request->sessionId == sessionId && request->token == pairingToken));

    if (!accepted)
    {
        replies.push_back ({ sender, SonvaleWire::buildPairReply (false) });
        return;
    }

    const juce::ScopedLock sl (peerLock);
    peer = sender;
    lastPeerContactMs = now;
    connectionState = Ready;

    // Nobody reads the ring until the next start, so capture stops too rather than filling it
    // with audio that the start would then send late.
    streamingActive = false;
    modeNegotiated = false;
    activeQualityMode = SonvaleWire::Normal;

    replies.push_back ({ sender, SonvaleWire::buildPairReply (true) });
}

void ControlSession::handleStartStream (const Endpoint& sender, double now)
{
    const juce::ScopedLock sl (peerLock);

    if (!isPeer (sender))
        return;

    lastPeerContactMs = now;

    if (!streamingActive)
        ring.discardBuffered();

    connectionState = Streaming;
    streamingActive = true;
}

void ControlSession::handleDisconnect (const Endpoint& sender, double now)
{
    const juce::ScopedLock sl (peerLock);

    if (!isPeer (sender))
        return;

    lastPeerContactMs = now;
    connectionState = Waiting;
    streamingActive = false;
    peer = {};
    modeNegotiated = false;
    ring.discardBuffered();
}

void ControlSession::handleKeepAlive (const Endpoint& sender, double now, Replies& replies)
{
    {
        const juce::ScopedLock sl (peerLock);

        if (!isPeer (sender))
            return;

        lastPeerContactMs = now;
    }

    replies.push_back ({ sender, SonvaleWire::buildKeepAliveReply ({ sessionId, getConnectionState() }) });
}

void ControlSession::handleDiscover (const Endpoint& sender, double now, Replies& replies)
{
    if (!mayAnswerStranger (sender, now))
        return;

    SonvaleWire::DiscoverReplyFields reply;
    reply.sessionId = sessionId;
    reply.port = SonvaleWire::udpPort;
    reply.token = pairingToken;
    reply.status = SonvaleWire::connectionStateName (connectionState.load());
    reply.timeMs = juce::Time::currentTimeMillis();
    reply.displayName = displayName;
    reply.address = getLocalAddress();

    replies.push_back ({ sender, SonvaleWire::buildDiscoverReply (reply) });
}

void ControlSession::handleModeChange (const char* data, int size, const Endpoint& sender, double now, Replies& replies)
{
    const auto request = SonvaleWire::parseModeChange (data, size);
    if (!request.has_value() || !mayAnswerStranger (sender, now))
        return;

    auto ackMode = SonvaleWire::modeInForce (activeQualityMode.load());
    auto status = SonvaleWire::Accepted;

    {
        const juce::ScopedLock sl (peerLock);

        const auto credentialsGiven = request->sessionId != 0 || request->token.isNotEmpty();

        if (!isPeer (sender))
            status = SonvaleWire::NotPeer;
        else if (request->mode > SonvaleWire::Lossless)
            status = SonvaleWire::UnsupportedMode;
        else if (request->format != SonvaleWire::Float32Pcm)
            status = SonvaleWire::UnsupportedFormat;
        else if (credentialsGiven && request->sessionId != sessionId)
            status = SonvaleWire::SessionMismatch;
        else if (credentialsGiven && request->token != pairingToken)
            status = SonvaleWire::TokenMismatch;

        if (status == SonvaleWire::Accepted)
        {
            const auto requested = (AudioQualityMode) request->mode;
            const auto previous = activeQualityMode.exchange (requested);
            modeNegotiated = true;
            lastPeerContactMs = now;

            if (previous != requested)
            {
                ring.discardBuffered();
                packetSequence = 0;
            }

            ackMode = requested;
        }
    }

    sendModeAck (sender, request->requestId, status == SonvaleWire::Accepted, ackMode, SonvaleWire::Float32Pcm, status,
                 replies);
}

void ControlSession::sendModeAck (const Endpoint& destination, juce::uint32 requestId, bool accepted,
                                  AudioQualityMode mode, SonvaleWire::AudioWireFormat wireFormat, juce::uint8 status,
                                  Replies& replies)
{
    if (!destination.isSet() || destination.address == 0)
        return;

    SonvaleWire::ModeAckFields ack;
    ack.sessionId = sessionId;
    ack.requestId = requestId;
    ack.accepted = accepted;
    ack.mode = (juce::uint8) mode;
    ack.sampleRate = (juce::uint32) format.sampleRate.load();
    ack.channels = (juce::uint8) (format.numChannels >= 2 ? 2 : 1);
    ack.format = wireFormat;
    ack.status = status;

    replies.push_back ({ destination, SonvaleWire::buildModeAck (ack) });
}

void ControlSession::StrangerReplyLimiter::refill (Bucket& bucket, double now, double perSecond)
{
    const auto elapsed = juce::jmax (0.0, now - bucket.lastRefillMs);
    bucket.tokens = juce::jmin (perSecond, bucket.tokens + elapsed * perSecond / 1000.0);
    bucket.lastRefillMs = now;
}

bool ControlSession::StrangerReplyLimiter::allow (const Endpoint& sender, double now)
{
    // One stranger flooding spends only its own allowance, so a phone discovering at the same
    // time is still answered; many strangers together are held to the total.
    Bucket* bucket = nullptr;
    for (auto& candidate : perSender)
        if (candidate.sender == sender)
            bucket = &candidate;

    if (bucket == nullptr)
    {
        bucket = &perSender[nextSlot];
        nextSlot = (nextSlot + 1) % trackedSenders;
        *bucket = { sender, repliesPerStrangerPerSecond, now };
    }

    refill (*bucket, now, repliesPerStrangerPerSecond);
    refill (total, now, strangerRepliesPerSecond);

    if (bucket->tokens < 1.0 || total.tokens < 1.0)
        return false;

    bucket->tokens -= 1.0;
    total.tokens -= 1.0;
    return true;
}
