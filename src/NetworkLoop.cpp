#include "NetworkLoop.h"

NetworkLoop::NetworkLoop (ControlSession& sessionToServe, CaptureRing& ringToRead, const StreamFormat& hostFormat)
    // Linux keeps 15 characters of a thread's name; a longer one is not set at all.
    : juce::Thread ("SonvaleNetwork"), session (sessionToServe), ring (ringToRead), format (hostFormat)
{
    receiveBuffer.resize ((size_t) largestDatagram);
}

NetworkLoop::~NetworkLoop()
{
    portRetry.stopThread (2000);
    triggerStop();
    stopThread (2000);
}

bool NetworkLoop::startServing()
{
    if (serveIfPortFree())
        return true;

    portRetry.startThread();
    return false;
}

void NetworkLoop::stopServing()
{
    // The retry goes first, so that it cannot start the thread after the thread was stopped.
    portRetry.stopThread (2000);
    triggerStop();
    stopThread (2000);
    shutdownSocket();
}

bool NetworkLoop::serveIfPortFree()
{
    if (!bindToPort())
        return false;

    refreshLocalAddress();
    startThread();
    return true;
}

bool NetworkLoop::bindToPort()
{
    // Without exclusive use two instances could both take the port, so none is taken.
    if (!SocketPlatform::makeExclusive (socket.getRawSocketHandle(), setupFailures))
        return false;

    if (!socket.bindToPort (SonvaleWire::udpPort, "0.0.0.0"))
        return false;

    SocketPlatform::prepareBoundSocket (socket.getRawSocketHandle(), receiveBufferBytes, setupFailures);
    return true;
}

NetworkLoop::PortRetry::PortRetry (NetworkLoop& loopToStart) : juce::Thread ("SonvalePortWait"), loop (loopToStart) {}

NetworkLoop::PortRetry::~PortRetry() { stopThread (2000); }

void NetworkLoop::PortRetry::run()
{
    // stopThread() signals the thread's own event, so this wait ends at once for a stop.
    while (!threadShouldExit())
    {
        wait (bindRetryIntervalMs);

        if (threadShouldExit() || loop.serveIfPortFree())
            return;
    }
}

void NetworkLoop::shutdownSocket() { socket.shutdown(); }

void NetworkLoop::refreshLocalAddress()
{
    nextAddressCheckMs = juce::Time::getMillisecondCounterHiRes() + addressCheckIntervalMs;

    if (auto choice = addressTracker.update (LocalAddress::listCandidates(), LocalAddress::systemFallback))
    {
        juce::Logger::writeToLog (choice->logLine);
        session.setLocalAddress (choice->selected);
    }
}

void NetworkLoop::triggerStop()
{
    signalThreadShouldExit();
    waiter.wake();
}

void NetworkLoop::run()
{
    while (!threadShouldExit())
    {
        waiter.wait (socket.getRawSocketHandle(), nextWaitMs (juce::Time::getMillisecondCounterHiRes()));

        if (threadShouldExit())
            break;

        drainDatagrams();

        const auto now = juce::Time::getMillisecondCounterHiRes();
        session.applyKeepAliveRule (now);

        if (nextAddressCheckMs.has_value() && now >= *nextAddressCheckMs)
            refreshLocalAddress();

        const auto sending = session.shouldSendAudio();

        // A stream that has just started expects audio at once, whatever the host did before.
        if (sending && !wasSending)
            lastNewAudioMs = now;

        wasSending = sending;

        if (sending)
            runStreamingStep (now);
        else
            ring.applyRequestedReset();
    }
}

void NetworkLoop::drainDatagrams()
{
    const auto drainUntilMs = juce::Time::getMillisecondCounterHiRes() + maxDrainMs;

    // Bounded in count and time, so that a flood cannot keep the stream from its turn even where
    // each read is slow.
    for (int attempt = 0; attempt < maxDatagramsPerWake && !threadShouldExit(); ++attempt)
    {
        Endpoint sender;
        const auto length = SocketPlatform::receiveFrom (socket.getRawSocketHandle(), receiveBuffer.data(),
                                                         (int) receiveBuffer.size(), sender);
        if (length == 0)
            break;

        // A failed read (an ICMP error from a phone that went away, say) leaves the next one unaffected.
        if (length < 0)
            continue;

        const auto now = juce::Time::getMillisecondCounterHiRes();
        handleDatagram (receiveBuffer.data(), length, sender, now);

        if (now >= drainUntilMs)
            break;
    }
}

void NetworkLoop::handleDatagram (const char* data, int size, const Endpoint& sender, double now)
{
    replies.clear();
    session.handleDatagram (data, size, sender, now, replies);

    for (auto& reply : replies)
        send (reply.destination, reply.bytes.data(), (int) reply.bytes.size());
}

void NetworkLoop::send (const Endpoint& destination, const void* data, int size)
{
    if (!SocketPlatform::sendTo (socket.getRawSocketHandle(), data, size, destination))
        ++sendFailures;
}

int NetworkLoop::packetFramesNow() const
{
    return SonvaleWire::packetFramesFor (session.getActiveQualityMode(), session.isModeNegotiated());
}

void NetworkLoop::runStreamingStep (double now)
{
    ring.applyRequestedReset();

    // Fixed before anything is read. The writer asks for a reset, then stores a new rate or
    // channel count, then writes the first block in the new format; so when a read is followed
    // by a pending reset or a changed value, it may hold samples that these do not describe.
    const auto rawChannels = format.numChannels.load();
    const auto rawSampleRate = format.sampleRate.load();
    const auto channels = StreamFormat::channelsInRingFor (rawChannels);
    const auto sampleRate = (juce::uint32) rawSampleRate;
    const auto readMatchesFormat = [&]
    {
        const auto resetPending = ring.applyRequestedReset();
        return !resetPending && format.numChannels.load() == rawChannels && format.sampleRate.load() == rawSampleRate;
    };

    const auto mode = session.getActiveQualityMode();
    const auto packetFrames = packetFramesNow();
    const auto samplesPerPacket = channels * packetFrames;

    packetSamples.resize ((size_t) samplesPerPacket);

    for (int packet = 0; packet < maxPacketsPerPass && !threadShouldExit(); ++packet)
    {
        if (!ring.read (packetSamples.data(), samplesPerPacket) || !readMatchesFormat())
            break;

        // With no peer stored the samples are taken and dropped, so the ring cannot fill up.
        auto slot = session.takePacketSlot();
        if (!slot.has_value())
            continue;

        SonvaleWire::AudioPacketHeader header;
        header.protocol = slot->negotiated ? 2 : 1;
        header.sessionId = session.getSessionId();
        header.modeCode = (juce::uint16) SonvaleWire::modeInForce (mode);
        header.sequence = slot->sequence;
        header.sampleRate = sampleRate;
        header.channels = channels;
        header.frames = packetFrames;
        header.timestamp = format.samplesProcessed.load();

        const auto bytes = SonvaleWire::buildAudioPacket (header, packetSamples.data());
        send (slot->peer, bytes.data(), (int) bytes.size());
        ++packetsSinceDiagnostics;
    }

    if (now - lastDiagnosticsMs >= diagnosticsIntervalMs)
    {
        lastDiagnosticsMs = now;
        juce::Logger::writeToLog (getDiagnosticsLine (channels, packetFrames));
        packetsSinceDiagnostics = 0;
    }
}

int NetworkLoop::nextWaitMs (double now)
{
    double wait = -1.0;
    const auto consider = [&wait] (double ms) { wait = wait < 0.0 ? ms : juce::jmin (wait, ms); };

    // Looked at on every wake, streaming or not, so that a stream starting after a pause does
    // not mistake the host for a quiet one.
    const auto processed = format.samplesProcessed.load();
    const auto audioArrived = processed != processedAtLastLook;
    const auto framesArrived = processed - processedAtLastLook;

    if (audioArrived)
    {
        processedAtLastLook = processed;
        lastNewAudioMs = now;
    }

    if (nextAddressCheckMs.has_value())
        consider (*nextAddressCheckMs - now);

    // The rule drops a stream only once strictly more than the time-out has passed.
    if (const auto deadline = session.nextSilenceDeadline())
        consider (*deadline - now + 1.0);

    if (session.shouldSendAudio())
    {
        consider (lastDiagnosticsMs + diagnosticsIntervalMs - now);

        const auto channels = format.channelsInRing();
        const auto missingFrames = packetFramesNow() - ring.getNumReady() / channels;
        if (missingFrames <= 0)
            consider (0.0);
        else if (now - lastNewAudioMs > quietHostAfterMs)
            consider (quietHostPollMs); // transport stopped or bounce finished: no audio to wait for
        else if (audioArrived)
        {
            // Audio comes a host block at a time, so neither the packet nor the next block can be
            // ready sooner than these. The look comes some time after the block arrived, so waking
            // a little early and then polling keeps each packet from drifting later than the last.
            const auto msPerFrame = 1000.0 / juce::jmax (1.0, format.sampleRate.load());
            const auto untilPacketMs = missingFrames * msPerFrame;
            const auto announcedBlock = format.blockSize.load();
            const auto blockFrames =
                announcedBlock > 0 ? juce::jmin ((juce::uint64) announcedBlock, framesArrived) : framesArrived;
            const auto untilNextBlockMs = juce::jmin (quietHostPollMs, (double) blockFrames * msPerFrame);
            consider (juce::jmax (awaitingBlockPollMs,
                                  std::floor (juce::jmax (untilPacketMs, untilNextBlockMs)) - awaitingBlockPollMs));
        }
        else
            consider (awaitingBlockPollMs); // the host hands audio over in blocks, a little late or early
    }

    if (wait < 0.0)
        return -1;

    return (int) std::ceil (juce::jlimit (0.0, 60000.0, wait));
}

juce::String NetworkLoop::getDiagnosticsLine (int channels, int packetFrames) const
{
    const auto mode = SonvaleWire::modeInForce (session.getActiveQualityMode());

    return "Sonvale stream diag sampleRate=" + juce::String (format.sampleRate.load(), 1)
           + " mode=" + SonvaleWire::modeLabel (mode) + " format=Float32 PCM"
           + " protocol=" + juce::String (session.isModeNegotiated() ? 2 : 1)
           + " blockSize=" + juce::String (format.blockSize.load()) + " packetFrames=" + juce::String (packetFrames)
           + " ringFrames=" + juce::String (ring.getNumReady() / channels)
           + " packetsPerSec=" + juce::String (packetsSinceDiagnostics * 0.5, 1)
           + " sequence=" + juce::String (session.getPacketSequence()) + " sendFailures=" + juce::String (sendFailures)
           + " droppedBlocks=" + juce::String (ring.getNumDroppedBlocks());
}
