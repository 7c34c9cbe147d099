#include "PluginProcessor.h"
#include "PluginEditor.h"

#if JUCE_WINDOWS
#    include <winsock2.h>
#else
#    include <sys/socket.h>
#endif

namespace
{
constexpr int noAddressScore = -1001;

// The framework marks its datagram sockets reusable, which on most systems lets a second instance
// bind the same port and silently take the phone's traffic; refusing that makes the second
// instance report the busy port instead.
void makeSocketExclusive (juce::DatagramSocket& socket)
{
    int reuse = 0;
    setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*> (&reuse),
                sizeof (reuse));
}
} // namespace

SonvaleProcessor::SonvaleProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    drawCredentials();
    bindAndChooseAddress();
}

SonvaleProcessor::~SonvaleProcessor()
{
    networkThread.triggerStop();
    networkThread.stopThread (2000);
    socket.shutdown();
}

void SonvaleProcessor::drawCredentials()
{
    auto& random = juce::Random::getSystemRandom();
    sessionId = (juce::uint16) random.nextInt (65535);

    juce::String token;
    for (int i = 0; i < 8; ++i)
        token += juce::String::toHexString (random.nextInt (16));

    pairingToken = token;
}

void SonvaleProcessor::bindAndChooseAddress()
{
    makeSocketExclusive (socket);

    if (!socket.bindToPort (udpPort, "0.0.0.0"))
    {
        localAddress = portInUseText;
        return;
    }

    juce::StringArray addressTexts;
    for (auto& address : juce::IPAddress::getAllAddresses (false))
        addressTexts.add (address.toString());

    auto choice = chooseLocalAddress (addressTexts, juce::IPAddress::getLocalAddress (true).toString());
    juce::Logger::writeToLog (choice.logLine);
    localAddress = choice.selected;

    networkThread.startThread();
}

int SonvaleProcessor::scoreLocalAddress (const juce::String& address)
{
    if (address.isEmpty() || address == "0.0.0.0" || address == "127.0.0.1" || address.contains (":"))
        return -1000;

    if (address.startsWith ("169.254."))
        return -200;

    if (address.startsWith ("192.168.43.") || address.startsWith ("192.168.137.") || address.startsWith ("172.20.10."))
        return 700;

    if (address.startsWith ("192.168."))
        return 600;

    if (address.startsWith ("172."))
    {
        auto fields = juce::StringArray::fromTokens (address, ".", "");
        if (fields.size() >= 2)
        {
            auto second = fields[1].getIntValue();
            if (second >= 16 && second <= 31)
                return 580;
        }
    }

    if (address.startsWith ("10."))
        return 560;

    if (address.startsWith ("100.64."))
        return 420;

    return 100;
}

SonvaleProcessor::LocalAddressChoice SonvaleProcessor::chooseLocalAddress (const juce::StringArray& addressTexts,
                                                                           const juce::String& fallbackAddress)
{
    juce::StringArray candidates;
    juce::String best;
    int bestScore = noAddressScore;

    for (auto& address : addressTexts)
    {
        auto score = scoreLocalAddress (address);
        candidates.add (address + " score=" + juce::String (score));

        if (score > bestScore)
        {
            bestScore = score;
            best = address;
        }
    }

    if (addressTexts.isEmpty() || bestScore < 0 || best.isEmpty())
        best = fallbackAddress;

    return { best, "Sonvale local IPv4 candidates: " + candidates.joinIntoString (", ") + " | selected=" + best
                       + " | hotspot hint: allow DAW/Sonvale through Windows Firewall on Private/Public networks if "
                         "pairing fails." };
}

const juce::String SonvaleProcessor::getName() const { return "Sonvale"; }

void SonvaleProcessor::prepareToPlay (double newSampleRate, int samplesPerBlock)
{
    sampleRate = newSampleRate;
    blockSize = samplesPerBlock;
    captureRing.requestReset();
}

void SonvaleProcessor::releaseResources() {}

void SonvaleProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    const auto channels = buffer.getNumChannels();
    const auto frames = buffer.getNumSamples();

    // Readers take the channel count on its own, with nothing else hanging on it: relaxed is enough.
    numChannels.store (channels, std::memory_order_relaxed);

    // Only this thread writes the count and readers need just its value: relaxed, and no locked add.
    samplesProcessed.store (samplesProcessed.load (std::memory_order_relaxed) + (juce::uint64) juce::jmax (0, frames),
                            std::memory_order_relaxed);

    // The flag only gates capture; the ring's positions publish what is written: relaxed is enough.
    if (streamingActive.load (std::memory_order_relaxed))
        captureRing.write (buffer.getArrayOfReadPointers(), channels, frames);
}

double SonvaleProcessor::getTailLengthSeconds() const { return 0.0; }
bool SonvaleProcessor::acceptsMidi() const { return false; }
bool SonvaleProcessor::producesMidi() const { return false; }
bool SonvaleProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* SonvaleProcessor::createEditor() { return new SonvaleEditor (*this); }
bool SonvaleProcessor::hasEditor() const { return true; }
int SonvaleProcessor::getNumPrograms() { return 1; }
int SonvaleProcessor::getCurrentProgram() { return 0; }
void SonvaleProcessor::setCurrentProgram (int) {}
const juce::String SonvaleProcessor::getProgramName (int) { return {}; }
void SonvaleProcessor::changeProgramName (int, const juce::String&) {}
void SonvaleProcessor::getStateInformation (juce::MemoryBlock&) {}
void SonvaleProcessor::setStateInformation (const void*, int) {}

bool SonvaleProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

int SonvaleProcessor::getConnectionState() const { return (int) connectionState.load(); }

void SonvaleProcessor::setStreaming (bool shouldStream)
{
    // Holding the peer lock makes the test and the stores one step against the network thread's
    // handlers, so a Disconnect cannot slip in between and leave Streaming with no peer.
    const juce::ScopedLock sl (peerLock);

    if (connectionState == Waiting)
        return;

    // Asked for before the flags change, so the network thread never reads what was buffered
    // before this start.
    if (shouldStream)
        captureRing.requestReset();

    streamingActive = shouldStream;
    connectionState = shouldStream ? Streaming : Ready;
}

juce::String SonvaleProcessor::getLocalIpAddress() const { return localAddress; }
juce::String SonvaleProcessor::getPairingToken() const { return pairingToken; }

juce::String SonvaleProcessor::getQrPayload() const
{
    return "sonvale://pair?v=1&host=" + localAddress + "&port=49320&session=" + juce::String ((int) sessionId.load())
           + "&token=" + pairingToken;
}

SonvaleProcessor::NetworkThread::NetworkThread (SonvaleProcessor& processorToServe)
    : juce::Thread ("SonvaleNetworkThread"), owner (processorToServe)
{
}

SonvaleProcessor::NetworkThread::~NetworkThread() { stopThread (2000); }

void SonvaleProcessor::NetworkThread::triggerStop() { signalThreadShouldExit(); }

void SonvaleProcessor::NetworkThread::run()
{
    char buffer[SonvaleWire::receiveBufferSize];

    while (!threadShouldExit())
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        applyKeepAliveRule (now);

        if (owner.socket.waitUntilReady (true, 1) != 0)
        {
            juce::String senderAddress;
            int senderPort = 0;
            const auto length = owner.socket.read (buffer, (int) sizeof (buffer), false, senderAddress, senderPort);

            if (length > 0)
            {
                auto outcome = handleDatagram (buffer, length, senderAddress, senderPort, now);

                for (auto& reply : outcome.replies)
                    owner.socket.write (reply.host, reply.port, reply.bytes.data(), (int) reply.bytes.size());

                if (outcome.endsPass)
                    continue;
            }
        }

        if (owner.streamingActive && owner.connectionState == Streaming)
        {
            if (runStreamingStep (now))
                sleep (2);
        }
        else
        {
            owner.captureRing.applyRequestedReset();
            sleep (5);
        }
    }
}

bool SonvaleProcessor::NetworkThread::isPeer (const juce::String& address, int port) const
{
    return owner.peerAddress.isNotEmpty() && owner.peerPort > 0 && address == owner.peerAddress
           && port == owner.peerPort;
}

void SonvaleProcessor::NetworkThread::applyKeepAliveRule (double now)
{
    if (owner.connectionState != Streaming)
        return;

    const juce::ScopedLock sl (owner.peerLock);

    if (owner.peerAddress.isNotEmpty() && owner.peerPort > 0 && now - owner.lastPeerContactMs > peerSilenceTimeoutMs)
    {
        owner.connectionState = Ready;
        owner.streamingActive = false;
        owner.captureRing.discardBuffered();
    }
}

SonvaleProcessor::NetworkThread::DatagramOutcome
SonvaleProcessor::NetworkThread::handleDatagram (const char* data, int size, const juce::String& senderAddress,
                                                 int senderPort, double now)
{
    DatagramOutcome outcome;
    size = juce::jmin (size, SonvaleWire::receiveBufferSize);

    if (data == nullptr || size < 1)
        return outcome;

    switch ((juce::uint8) data[0])
    {
        case SonvaleWire::PairRequest:
            handlePairRequest (data, size, senderAddress, senderPort, now, outcome);
            break;
        case SonvaleWire::StartStream:
            handleStartStream (senderAddress, senderPort, now);
            break;
        case SonvaleWire::Disconnect:
            handleDisconnect (senderAddress, senderPort, now);
            break;
        case SonvaleWire::KeepAlive:
            handleKeepAlive (senderAddress, senderPort, now, outcome);
            break;
        case SonvaleWire::Discover:
            handleDiscover (senderAddress, senderPort, outcome);
            break;
        case SonvaleWire::ModeChange:
            handleModeChange (data, size, senderAddress, senderPort, outcome);
            break;
        default:
            break;
    }

    return outcome;
}

void SonvaleProcessor::NetworkThread::handlePairRequest (const char* data, int size, const juce::String& senderAddress,
                                                         int senderPort, double now, DatagramOutcome& outcome)
{
    const auto request = SonvaleWire::parsePairRequest (data, size);
    const auto accepted =
        request.has_value()
        && (request->sessionId == 0 || (request->sessionId == owner.sessionId && request->token == owner.pairingToken));

    if (!accepted)
    {
        outcome.replies.push_back ({ senderAddress, senderPort, SonvaleWire::buildPairReply (false) });
        outcome.endsPass = true;
        return;
    }

    const juce::ScopedLock sl (owner.peerLock);
    owner.peerAddress = senderAddress;
    owner.peerPort = senderPort;
    owner.lastPeerContactMs = now;
    owner.connectionState = Ready;

    // Nobody reads the ring until the next start, so capture stops too rather than filling it
    // with audio that the start would then send late.
    owner.streamingActive = false;
    owner.modeNegotiated = false;
    owner.activeQualityMode = SonvaleWire::Normal;

    outcome.replies.push_back ({ senderAddress, senderPort, SonvaleWire::buildPairReply (true) });
}

void SonvaleProcessor::NetworkThread::handleStartStream (const juce::String& senderAddress, int senderPort, double now)
{
    const juce::ScopedLock sl (owner.peerLock);

    if (!isPeer (senderAddress, senderPort))
        return;

    owner.lastPeerContactMs = now;

    if (!owner.streamingActive)
        owner.captureRing.discardBuffered();

    owner.connectionState = Streaming;
    owner.streamingActive = true;
}

void SonvaleProcessor::NetworkThread::handleDisconnect (const juce::String& senderAddress, int senderPort, double now)
{
    const juce::ScopedLock sl (owner.peerLock);

    if (!isPeer (senderAddress, senderPort))
        return;

    owner.lastPeerContactMs = now;
    owner.connectionState = Waiting;
    owner.streamingActive = false;
    owner.peerAddress = {};
    owner.peerPort = 0;
    owner.modeNegotiated = false;
    owner.captureRing.discardBuffered();
}

void SonvaleProcessor::NetworkThread::handleKeepAlive (const juce::String& senderAddress, int senderPort, double now,
                                                       DatagramOutcome& outcome)
{
    {
        const juce::ScopedLock sl (owner.peerLock);

        if (!isPeer (senderAddress, senderPort))
            return;

        owner.lastPeerContactMs = now;
    }

    outcome.replies.push_back (
        { senderAddress, senderPort,
          SonvaleWire::buildKeepAliveReply ({ owner.sessionId, (int) owner.connectionState.load() }) });
}

void SonvaleProcessor::NetworkThread::handleDiscover (const juce::String& senderAddress, int senderPort,
                                                      DatagramOutcome& outcome)
{
    const auto computerName = juce::SystemStats::getComputerName();

    SonvaleWire::DiscoverReplyFields reply;
    reply.sessionId = owner.sessionId;
    reply.port = udpPort;
    reply.token = owner.pairingToken;
    reply.status = SonvaleWire::connectionStateName (owner.connectionState.load());
    reply.timeMs = juce::Time::currentTimeMillis();
    reply.displayName = computerName.isEmpty() ? juce::String ("Sonvale") : "Sonvale - " + computerName;
    reply.address = owner.localAddress;

    outcome.replies.push_back ({ senderAddress, senderPort, SonvaleWire::buildDiscoverReply (reply) });
}

void SonvaleProcessor::NetworkThread::handleModeChange (const char* data, int size, const juce::String& senderAddress,
                                                        int senderPort, DatagramOutcome& outcome)
{
    const auto request = SonvaleWire::parseModeChange (data, size);
    if (!request.has_value())
        return;

    auto ackMode = SonvaleWire::modeInForce (owner.activeQualityMode.load());
    auto status = SonvaleWire::Accepted;

    {
        const juce::ScopedLock sl (owner.peerLock);

        const auto credentialsGiven = request->sessionId != 0 || request->token.isNotEmpty();

        if (!isPeer (senderAddress, senderPort))
            status = SonvaleWire::NotPeer;
        else if (request->mode > SonvaleWire::Lossless)
            status = SonvaleWire::UnsupportedMode;
        else if (request->format != SonvaleWire::Float32Pcm)
            status = SonvaleWire::UnsupportedFormat;
        else if (credentialsGiven && request->sessionId != owner.sessionId)
            status = SonvaleWire::SessionMismatch;
        else if (credentialsGiven && request->token != owner.pairingToken)
            status = SonvaleWire::TokenMismatch;

        if (status == SonvaleWire::Accepted)
        {
            const auto requested = (AudioQualityMode) request->mode;
            const auto previous = owner.activeQualityMode.exchange (requested);
            owner.modeNegotiated = true;
            owner.lastPeerContactMs = juce::Time::getMillisecondCounterHiRes();

            if (previous != requested)
            {
                owner.captureRing.discardBuffered();
                owner.packetSequence = 0;
            }

            ackMode = requested;
        }
    }

    sendModeAck (senderAddress, senderPort, request->requestId, status == SonvaleWire::Accepted, ackMode,
                 SonvaleWire::Float32Pcm, status, outcome);
}

void SonvaleProcessor::NetworkThread::sendModeAck (const juce::String& host, int port, juce::uint32 requestId,
                                                   bool accepted, AudioQualityMode mode,
                                                   SonvaleWire::AudioWireFormat format, juce::uint8 status,
                                                   DatagramOutcome& outcome)
{
    if (port <= 0 || host.isEmpty())
        return;

    SonvaleWire::ModeAckFields ack;
    ack.sessionId = owner.sessionId;
    ack.requestId = requestId;
    ack.accepted = accepted;
    ack.mode = (juce::uint8) mode;
    ack.sampleRate = (juce::uint32) owner.sampleRate.load();
    ack.channels = (juce::uint8) (owner.numChannels >= 2 ? 2 : 1);
    ack.format = format;
    ack.status = status;

    outcome.replies.push_back ({ host, port, SonvaleWire::buildModeAck (ack) });
}

bool SonvaleProcessor::NetworkThread::runStreamingStep (double now)
{
    owner.captureRing.applyRequestedReset();

    const auto channelsInRing = owner.numChannels.load();
    const auto channels = channelsInRing > 0 ? channelsInRing : 2;
    const auto mode = owner.activeQualityMode.load();
    const auto packetFrames = SonvaleWire::packetFramesFor (mode, owner.modeNegotiated);
    const auto samplesPerPacket = channels * packetFrames;
    auto readyFrames = owner.captureRing.getNumReady() / channels;

    packetSamples.resize ((size_t) samplesPerPacket);

    for (int packet = 0; packet < maxPacketsPerPass && readyFrames >= packetFrames; ++packet)
    {
        if (threadShouldExit())
            break;

        // Only a whole packet is ever sent; a short read would fill the rest with stale samples.
        if (!owner.captureRing.read (packetSamples.data(), samplesPerPacket))
            break;

        readyFrames -= packetFrames;

        const juce::ScopedLock sl (owner.peerLock);

        if (owner.peerAddress.isEmpty() || owner.peerPort <= 0)
            continue;

        SonvaleWire::AudioPacketHeader header;
        header.protocol = owner.modeNegotiated ? 2 : 1;
        header.sessionId = owner.sessionId;
        header.modeCode = (juce::uint16) SonvaleWire::modeInForce (mode);
        header.sequence = owner.packetSequence.fetch_add (1);
        header.sampleRate = (juce::uint32) owner.sampleRate.load();
        header.channels = channels;
        header.frames = packetFrames;
        header.timestamp = owner.samplesProcessed.load();

        const auto bytes = SonvaleWire::buildAudioPacket (header, packetSamples.data());
        owner.socket.write (owner.peerAddress, owner.peerPort, bytes.data(), (int) bytes.size());
        ++owner.packetsSinceDiagnostics;
    }

    if (now - owner.lastDiagnosticsMs >= diagnosticsIntervalMs)
    {
        owner.lastDiagnosticsMs = now;
        writeDiagnosticsLine (mode, channels, packetFrames);
        owner.packetsSinceDiagnostics = 0;
    }

    return readyFrames < packetFrames;
}

void SonvaleProcessor::NetworkThread::writeDiagnosticsLine (AudioQualityMode mode, int channels, int packetFrames)
{
    juce::Logger::writeToLog ("Sonvale stream diag sampleRate=" + juce::String (owner.sampleRate.load(), 1) + " mode="
                              + SonvaleWire::modeLabel (SonvaleWire::modeInForce (mode)) + " format=Float32 PCM"
                              + " protocol=" + juce::String (owner.modeNegotiated ? 2 : 1) + " blockSize="
                              + juce::String (owner.blockSize.load()) + " packetFrames=" + juce::String (packetFrames)
                              + " ringFrames=" + juce::String (owner.captureRing.getNumReady() / channels)
                              + " packetsPerSec=" + juce::String (owner.packetsSinceDiagnostics * 0.5, 1)
                              + " sequence=" + juce::String (owner.packetSequence.load()));
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new SonvaleProcessor(); }
