/*
 * Handles the control datagrams of one pairing session and turns each into state changes and
 * replies that the caller sends. A sender becomes the peer by pairing with the session's id and
 * token, or with session id 0. Only the peer's StartStream, Disconnect and KeepAlive count, and
 * only its ModeChange can be accepted. connectionState moves between Waiting, Ready and Streaming;
 * peerLock keeps the peer, its last contact time and these changes consistent with setStreaming
 * and takePacketSlot. Replies to other senders are rationed by StrangerReplyLimiter, a shared
 * allowance plus a small table per address.
 */
#include "ControlSession.h"

ControlSession::Credentials ControlSession::Credentials::draw()
{
    auto& random = juce::Random::getSystemRandom();
    Credentials credentials;
    // nextInt (65535) gives 0 to 65534, so the id never reaches 65535.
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

    // The first byte picks the handler; unknown types get no reply.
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

// Every caller in this file holds peerLock around this test.
bool ControlSession::isPeer (const Endpoint& sender) const { return peer.isSet() && sender == peer; }

// The peer is always answered; any other sender spends from the limiter, which is used without
// peerLock.
bool ControlSession::mayAnswerStranger (const Endpoint& sender, double now)
{
    {
        const juce::ScopedLock sl (peerLock);
        if (isPeer (sender))
            return true;
    }

    return strangerReplies.allow (sender.address, now);
}

// A silent peer drops the session to Ready, not Waiting: the peer stays paired, and a later
// StartStream from it streams again.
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

// When applyKeepAliveRule would next find the peer silent, or nothing while not streaming or
// without a peer.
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

// Taken under peerLock, as the packetSequence reset in handleModeChange is, so every slot is
// numbered after any reset made before it and goes to the current peer.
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

    // Waiting means there is no peer, so the host cannot start or stop streaming then.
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
    const auto request = SonvaleWire::parsePairRequest (data, size);
    // Session id 0 is accepted without a token; any other id must match together with the token.
    const auto accepted =
        request.has_value()
        && (request->sessionId == 0 || (request->sessionId == sessionId && request->token == pairingToken));

    // The credentials are looked at before the ration: a request that carries them is always
    // answered (two bytes, nothing to amplify), so a crowd of strangers cannot keep a phone from pairing.
    if (!accepted)
    {
        if (mayAnswerStranger (sender, now))
            replies.push_back ({ sender, SonvaleWire::buildPairReply (false) });
        return;
    }

    // A new pairing replaces any earlier peer at once.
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

    // Only a start from a stopped state drops buffered audio; a repeated start keeps what is
    // queued.
    if (!streamingActive)
        ring.discardBuffered();

    connectionState = Streaming;
    streamingActive = true;
}

void ControlSession::handleDisconnect (const Endpoint& sender, double now)
{
    const juce::ScopedLock sl (peerLock);

    // Only the peer can end the session; the sender's address must match.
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

    // The reply is built after the lock is released.
    replies.push_back ({ sender, SonvaleWire::buildKeepAliveReply ({ sessionId, getConnectionState() }) });
}

void ControlSession::handleDiscover (const Endpoint& sender, double now, Replies& replies)
{
    // The peer is never rationed here; any other sender is answered only while the limiter allows.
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
    // A malformed request gets no ack, and neither does a stranger over its ration.
    if (!request.has_value() || !mayAnswerStranger (sender, now))
        return;

    // Unless the request is accepted, the ack reports the mode in force.
    auto ackMode = SonvaleWire::modeInForce (activeQualityMode.load());
    auto status = SonvaleWire::Accepted;

    {
        const juce::ScopedLock sl (peerLock);

        // Credentials are optional in a mode change, but any that are given must match.
        const auto credentialsGiven = request->sessionId != 0 || request->token.isNotEmpty();

        // The first failed check sets the status, in this order.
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

            // Changing mode drops buffered audio and restarts packet numbers at 0; asking again
            // for the mode in force only marks it negotiated.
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
    // No ack goes to an unset endpoint or to address 0.
    if (!destination.isSet() || destination.address == 0)
        return;

    SonvaleWire::ModeAckFields ack;
    ack.sessionId = sessionId;
    ack.requestId = requestId;
    ack.accepted = accepted;
    ack.mode = (juce::uint8) mode;
    ack.sampleRate = (juce::uint32) format.sampleRate.load();
    // Reported as 1 or 2 channels.
    ack.channels = (juce::uint8) (format.numChannels >= 2 ? 2 : 1);
    ack.format = wireFormat;
    ack.status = status;

    replies.push_back ({ destination, SonvaleWire::buildModeAck (ack) });
}

// The table has slotsPerSet slots for each of the 1 << setBits sets. A random hashKey for each
// limiter makes which addresses share a set different in each process.
ControlSession::StrangerReplyLimiter::StrangerReplyLimiter()
    : senders ((size_t) (slotsPerSet << setBits)), hashKey ((juce::uint32) juce::Random::getSystemRandom().nextInt())
{
}

ControlSession::StrangerReplyLimiter::Sender* ControlSession::StrangerReplyLimiter::findSet (juce::uint32 address)
{
    // The address mixed with the key is multiplied, and its top setBits bits choose the set,
    // always below 1 << setBits.
    const auto set = ((address ^ hashKey) * 2654435761u) >> (32 - setBits);
    return senders.data() + (size_t) set * slotsPerSet;
}

bool ControlSession::StrangerReplyLimiter::allow (juce::uint32 address, double now)
{
    // Refills by elapsed time up to one second's worth; e.g. after 250 ms an empty allowance has
    // gained a quarter of strangerRepliesPerSecond. jmax keeps a clock that stepped back from
    // draining it.
    shared = juce::jmin (strangerRepliesPerSecond,
                         shared + juce::jmax (0.0, now - sharedRefilledMs) * strangerRepliesPerSecond / 1000.0);
    sharedRefilledMs = now;

    // At least one whole reply must be left in the shared allowance.
    if (shared < 1.0)
        return false;

    auto* set = findSet (address);
    Sender* known = nullptr;
    Sender* oldest = set;

    for (auto* slot = set; slot != set + slotsPerSet; ++slot)
    {
        // A slot whose lastAnsweredMs is the lowest double has never been used, so it matches no
        // address.
        if (slot->lastAnsweredMs > std::numeric_limits<double>::lowest() && slot->address == address)
            known = slot;
        // The least recently answered slot, an unused one first, is the one a new address takes.
        if (slot->lastAnsweredMs < oldest->lastAnsweredMs)
            oldest = slot;
    }

    // An address not in the table was never answered, or so long ago that its slot went to another.
    auto allowance = repliesPerStrangerPerSecond;
    auto sinceAnsweredMs = std::numeric_limits<double>::infinity();

    if (known != nullptr)
    {
        sinceAnsweredMs = now - known->lastAnsweredMs;
        // An address's own allowance refills the same way as the shared one, up to
        // repliesPerStrangerPerSecond.
        allowance = juce::jmin (repliesPerStrangerPerSecond,
                                (double) known->allowance
                                    + juce::jmax (0.0, sinceAnsweredMs) * repliesPerStrangerPerSecond / 1000.0);
    }

    if (allowance < 1.0)
        return false;

    // While at least half of the shared allowance is left everyone spends it alike; below that, the
    // less is left, the longer an address must have gone unanswered to be given a share.
    const auto half = strangerRepliesPerSecond / 2.0;
    // E.g. with shared at a quarter of the rate, shared / half is 0.5 and the address must have
    // been quiet for half of answeredLatelyMs. An address not in the table has an infinite quiet
    // time and always passes.
    const auto requiredQuietMs = shared >= half ? 0.0 : answeredLatelyMs * (1.0 - shared / half);

    if (sinceAnsweredMs < requiredQuietMs)
        return false;

    shared -= 1.0;
    auto& slot = known != nullptr ? *known : *oldest;
    // A known address keeps its slot; a new one takes the oldest, and the slot holds the allowance
    // left after this reply.
    slot = { address, (float) (allowance - 1.0), now };
    return true;
}
