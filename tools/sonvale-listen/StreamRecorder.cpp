/*
 * Rebuilds an in-order recording from audio datagrams. handlePacket parses and checks each packet,
 * turns its 32-bit wire number into a 64-bit sequence, and holds it in an ordered map until every
 * earlier number has been placed or given up. The first accepted packet fixes the format and sizes
 * a silence buffer, and later packets must match that format. Missing numbers become one packet of
 * silence each when the window overflows, when releaseOverdue finds a held packet too old, or on
 * finish. The sink and onPacketPlaced see packets in sequence order.
 */
#include "StreamRecorder.h"

StreamRecorder::StreamRecorder (Expectation expectationToUse, Sink* sinkToUse)
    : expectation (expectationToUse), sink (sinkToUse)
{
}

bool StreamRecorder::headerIsExpected (const SonvaleWire::ParsedAudioPacket& packet, const char* data) const
{
    const auto& header = packet.header;

    // Wrong session or protocol, no channels, or a zero rate rejects the packet before any deeper
    // check, so a zero rate can never become the recording's format.
    if (header.sessionId != expectation.sessionId || header.protocol != expectation.protocol || header.channels < 1
        || header.sampleRate == 0)
        return false;

    if (!SonvaleWire::constantFieldsMatch (packet, data))
        return false;

    // The mode is compared only for protocol 2 and only when a mode was agreed; an expectation
    // with modeCode -1 accepts any mode.
    if (header.protocol == 2 && expectation.modeCode >= 0 && header.modeCode != expectation.modeCode)
        return false;

    // A recording has one rate, channel count and packet size; a packet that differs cannot join it.
    return !hasFormat()
           || (header.sampleRate == format.sampleRate && header.channels == format.channels
               && header.frames == format.packetFrames && header.protocol == format.protocol);
}

juce::int64 StreamRecorder::extendSequence (juce::uint32 sequence) const noexcept
{
    // Read relative to the next expected number, so the count carries on across the 32-bit wrap.
    return nextSequence + (juce::int32) (sequence - (juce::uint32) nextSequence);
}

StreamRecorder::Verdict StreamRecorder::handlePacket (const char* data, int size, double arrivalMs)
{
    const auto packet = SonvaleWire::parseAudioPacket (data, size);

    if (!packet.has_value())
    {
        ++counters.headerErrors;
        return Verdict::headerError;
    }

    if (!packet->crcMatches)
    {
        ++counters.crcErrors;
        return Verdict::crcError;
    }

    if (!headerIsExpected (*packet, data))
    {
        ++counters.headerErrors;
        return Verdict::headerError;
    }

    const auto& header = packet->header;

    // The first packet that passes fixes the format. highestSequence starts one below it so that
    // this packet is not counted as reordered.
    if (!hasFormat())
    {
        format = { header.sampleRate, header.channels, header.protocol, header.modeCode, header.frames };
        silence.assign ((size_t) (format.channels * format.packetFrames), 0.0f);
        nextSequence = header.sequence;
        highestSequence = nextSequence - 1;

        if (sink != nullptr)
            sink->begin (format);
    }

    auto sequence = extendSequence (header.sequence);

    // With nextSequence 1000, number 960 or number 70000 triggers a restart: 960 is below 1000 -
    // 32 = 968, and 70000 is above 1000 + 65536 = 66536.
    if (sequence < nextSequence - reorderWindowPackets || sequence > nextSequence + maxGapPackets)
    {
        // Too far from where the stream stands to be reordering or loss: the plug-in began
        // counting again, so what is held is placed and the count follows the new numbers.
        finish();
        ++counters.restarts;
        nextSequence = sequence = header.sequence;
        highestSequence = nextSequence - 1;
    }

    // A number that is already held is a duplicate and is counted with the late packets rather
    // than replacing the held one.
    if (sequence < nextSequence || held.count (sequence) != 0)
    {
        ++counters.late;
        return Verdict::late;
    }

    if (sequence < highestSequence)
        ++counters.reordered;
    highestSequence = juce::jmax (highestSequence, sequence);

    auto& entry = held[sequence];
    entry.header = header;
    entry.arrivalMs = arrivalMs;
    entry.samples.resize ((size_t) (header.channels * header.frames));
    for (size_t i = 0; i < entry.samples.size(); ++i)
        entry.samples[i] = SonvaleWire::payloadSample (packet->payload, i);

    placeReadyPackets();

    // When more than 32 packets wait, the lowest held number is forced out by giving up on the
    // numbers before it.
    while (held.size() > (size_t) reorderWindowPackets)
        fillGapUpTo (held.begin()->first);

    return Verdict::accepted;
}

void StreamRecorder::releaseOverdue (double nowMs)
{
    while (!held.empty() && nowMs - held.begin()->second.arrivalMs > maxHoldMs)
        fillGapUpTo (held.begin()->first);
}

void StreamRecorder::finish()
{
    while (!held.empty())
        fillGapUpTo (held.begin()->first);
}

void StreamRecorder::placeReadyPackets()
{
    // erase returns the next entry, so the loop places one contiguous run starting at nextSequence
    // and stops at the first gap.
    for (auto it = held.begin(); it != held.end() && it->first == nextSequence; it = held.erase (it))
    {
        place (it->second, (juce::uint32) it->first);
        ++nextSequence;
    }
}

void StreamRecorder::fillGapUpTo (juce::int64 sequence)
{
    for (; nextSequence < sequence; ++nextSequence)
    {
        ++counters.lost;
        writeSilence (format.packetFrames);
    }

    placeReadyPackets();
}

void StreamRecorder::place (const HeldPacket& packet, juce::uint32 sequence)
{
    // firstFrame is read before framesWritten grows, so it is where this packet starts in the
    // recording.
    PlacedPacket placed { sequence, counters.framesWritten, packet.header.frames, packet.arrivalMs,
                          packet.header.timestamp };

    if (sink != nullptr)
        sink->write (packet.samples.data(), packet.header.frames);

    counters.framesWritten += packet.header.frames;
    ++counters.packets;

    if (onPacketPlaced)
        onPacketPlaced (placed);
}

void StreamRecorder::writeSilence (int frames)
{
    if (sink != nullptr)
        sink->write (silence.data(), frames);

    counters.framesWritten += frames;
}
