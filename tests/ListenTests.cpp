/*
 * Tests PairingUri parsing and StreamRecorder, which takes received audio packets, refuses bad
 * headers and payloads, puts packets back in sequence order, fills gaps with silence and writes
 * the result to a Sink. Packets are built with SonvaleWire::buildAudioPacket from samples that
 * encode their sequence number and position, and what the sink collects is compared with the
 * expected output built the same way. The Recording fixture sets up a recorder for session 4242,
 * protocol 2, Lossless, in stereo. Overdue gaps are released only through releaseOverdue or
 * finish, with arrival times supplied by the test.
 */
#include "PairingUri.h"
#include "StreamRecorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Used both in every built packet and in the recorder's configuration, so changing a packet's
// session makes it foreign.
constexpr juce::uint16 session = 4242;

// Collects what the recorder writes, in order, with the format it announced.
struct CollectingSink : StreamRecorder::Sink
{
    // begins counts the format announcements; the tests expect exactly one per recording.
    void begin (const StreamRecorder::Format& f) override
    {
        format = f;
        ++begins;
    }

    // Appends frames times channels floats, so begin must have set format.channels before the
    // first write.
    void write (const float* interleaved, int frames) override
    {
        samples.insert (samples.end(), interleaved, interleaved + frames * format.channels);
    }

    StreamRecorder::Format format;
    int begins = 0;
    std::vector<float> samples;
};

// Samples that name their packet and position, so that any misplaced or missing one shows.
std::vector<float> samplesFor (juce::uint32 sequence, int channels, int frames)
{
    // Value = sequence % 1000 + i / 4096 + 0.5. Example: sequence 71, index 2 gives 71.5 + 0.00049
    // ≈ 71.50049. For 512 samples i / 4096 stays below 0.125, so the whole part names the packet,
    // and the +0.5 keeps every value away from the zeros of silence.
    std::vector<float> samples ((size_t) (channels * frames));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (float) (sequence % 1000) + (float) i / 4096.0f + 0.5f;
    return samples;
}

SonvaleWire::Bytes packet (juce::uint32 sequence, int protocol = 2, int modeCode = SonvaleWire::Lossless,
                           int channels = 2)
{
    SonvaleWire::AudioPacketHeader header;
    header.protocol = protocol;
    header.sessionId = session;
    header.modeCode = (juce::uint16) modeCode;
    header.sequence = sequence;
    header.sampleRate = 48000;
    header.channels = channels;
    // Protocol 1 packets carry 128 frames; protocol 2 takes the count from packetFramesFor for the
    // mode, which the tests expect to be 256 for Lossless.
    header.frames = protocol == 1 ? 128 : SonvaleWire::packetFramesFor ((SonvaleWire::AudioQualityMode) modeCode, true);
    header.timestamp = 1000 + sequence;
    return SonvaleWire::buildAudioPacket (header, samplesFor (sequence, channels, header.frames).data());
}

// A recorder expecting the lossless layout of the session above, writing into a sink.
struct Recording : ::testing::Test
{
    CollectingSink sink;
    // Expects session 4242, protocol 2 and Lossless; the mode decides the frames per packet.
    StreamRecorder recorder { { session, 2, SonvaleWire::Lossless }, &sink };

    StreamRecorder::Verdict receive (const SonvaleWire::Bytes& bytes, double arrivalMs = 0.0)
    {
        // Arrival time defaults to 0 for tests that do not depend on timing.
        return recorder.handlePacket (bytes.data(), (int) bytes.size(), arrivalMs);
    }

    // What the sink should hold: each numbered packet's samples, or a packet's worth of silence.
    static std::vector<float> expected (std::initializer_list<std::optional<juce::uint32>> slots)
    {
        std::vector<float> out;
        for (auto& slot : slots)
        {
            // Each slot is one Lossless stereo packet, 2 channels by 256 frames; an empty slot
            // gives 512 zeros.
            auto samples = slot.has_value() ? samplesFor (*slot, 2, 256) : std::vector<float> (2 * 256, 0.0f);
            out.insert (out.end(), samples.begin(), samples.end());
        }
        return out;
    }
};
} // namespace

// Each case checks validity and that the error contains the expected fragment. Parameters may come
// in any order and unknown ones are ignored; port 0 and 65536, session 65536 and -1, an empty
// token and the nine-character token are all refused.
TEST (PairingUriParsing, AcceptsThePlugInsUriAndRefusesMalformedOnes)
{
    struct Case
    {
        const char* uri;
        bool valid;
        const char* errorContains;
    };

    const Case cases[] = {
        { "sonvale://pair?v=1&host=192.168.43.2&port=49320&session=0&token=00c0ffee", true, "" },
        { "sonvale://pair?v=1&host=h&port=49320&session=65535&token=a&extra=1", true, "" },
        { "sonvale://pair?token=abc&session=7&port=1&host=h&v=1", true, "" },
        { "http://pair?v=1&host=h&port=49320&session=1&token=abcd", false, "begin" },
        { "sonvale://pair?v=2&host=h&port=49320&session=1&token=abcd", false, "version" },
        { "sonvale://pair?v=1&port=49320&session=1&token=abcd", false, "missing host" },
        { "sonvale://pair?v=1&host=&port=49320&session=1&token=abcd", false, "host" },
        { "sonvale://pair?v=1&host=h&port=0&session=1&token=abcd", false, "port" },
        { "sonvale://pair?v=1&host=h&port=65536&session=1&token=abcd", false, "port" },
        { "sonvale://pair?v=1&host=h&port=49x20&session=1&token=abcd", false, "port" },
        { "sonvale://pair?v=1&host=h&port=49320&session=65536&token=abcd", false, "session" },
        { "sonvale://pair?v=1&host=h&port=49320&session=-1&token=abcd", false, "session" },
        { "sonvale://pair?v=1&host=h&port=49320&session=1&token=", false, "token" },
        { "sonvale://pair?v=1&host=h&port=49320&session=1&token=123456789", false, "token" },
        { "sonvale://pair?v=1&host=h&port=49320&session=1", false, "missing token" },
        { "sonvale://pair?v=1&host=h&port&session=1&token=abcd", false, "no value" },
    };

    for (auto& c : cases)
    {
        juce::String error;
        const auto uri = PairingUri::parse (c.uri, error);
        EXPECT_EQ (uri.has_value(), c.valid) << c.uri << ": " << error;
        EXPECT_TRUE (error.contains (c.errorContains)) << c.uri << ": " << error;
    }

    juce::String error;
    const auto uri =
        PairingUri::parse ("sonvale://pair?v=1&host=10.0.0.5&port=49320&session=513&token=00c0ffee", error);
    ASSERT_TRUE (uri.has_value());
    EXPECT_EQ (uri->host, "10.0.0.5");
    EXPECT_EQ (uri->port, 49320);
    EXPECT_EQ (uri->sessionId, 513);
    EXPECT_EQ (uri->token, "00c0ffee");
    // toString writes the fields back in the order v, host, port, session, token.
    EXPECT_EQ (uri->toString(), "sonvale://pair?v=1&host=10.0.0.5&port=49320&session=513&token=00c0ffee");
}

// Starting at 70 rather than 0 checks that the first packet received sets where counting begins.
// Four packets give 4 × 256 = 1024 frames.
TEST_F (Recording, PacketsInOrderAreWrittenBitExactFromTheFirstSequenceNumber)
{
    for (juce::uint32 s = 70; s < 74; ++s)
        EXPECT_EQ (receive (packet (s)), StreamRecorder::Verdict::accepted);

    EXPECT_EQ (sink.begins, 1);
    EXPECT_EQ (sink.format.sampleRate, 48000u);
    EXPECT_EQ (sink.format.channels, 2);
    EXPECT_EQ (sink.format.packetFrames, 256);
    EXPECT_EQ (sink.samples, expected ({ 70, 71, 72, 73 }));
    EXPECT_EQ (recorder.getCounters().packets, 4);
    EXPECT_EQ (recorder.getCounters().lost, 0);
    EXPECT_EQ (recorder.getCounters().framesWritten, 4 * 256);
}

// Packet 2 is held until 1 arrives; the reorder counts once and nothing is lost.
TEST_F (Recording, OutOfOrderPacketIsPutBackInPlace)
{
    for (juce::uint32 s : { 0u, 2u, 1u, 3u })
        receive (packet (s));

    EXPECT_EQ (sink.samples, expected ({ 0, 1, 2, 3 }));
    EXPECT_EQ (recorder.getCounters().reordered, 1);
    EXPECT_EQ (recorder.getCounters().lost, 0);
}

// Packet 2 arrives at 1.0 ms and waits behind the gap. At half of maxHoldMs past that nothing is
// released; at twice maxHoldMs the gap becomes silence, followed by 2 and 3.
TEST_F (Recording, MissingPacketBecomesSilenceOnceOverdue)
{
    receive (packet (0), 0.0);
    receive (packet (2), 1.0);
    receive (packet (3), 2.0);
    EXPECT_EQ (sink.samples, expected ({ 0 })) << "packets after a gap wait for it";

    recorder.releaseOverdue (1.0 + StreamRecorder::maxHoldMs / 2);
    EXPECT_EQ (recorder.getCounters().lost, 0);

    recorder.releaseOverdue (1.0 + StreamRecorder::maxHoldMs * 2);
    EXPECT_EQ (sink.samples, expected ({ 0, std::nullopt, 2, 3 }));
    EXPECT_EQ (recorder.getCounters().lost, 1);

    // Both later packets are counted as late and written nowhere, so the sink stays at 4 × 2 × 256
    // = 2048 floats.
    EXPECT_EQ (receive (packet (1)), StreamRecorder::Verdict::late) << "its place has been filled";
    EXPECT_EQ (receive (packet (3)), StreamRecorder::Verdict::late) << "a duplicate";
    EXPECT_EQ (recorder.getCounters().late, 2);
    EXPECT_EQ (sink.samples.size(), 4u * 2 * 256);
}

// After packet 0, packets 2 through reorderWindowPackets + 2 arrive, one more than the window
// holds, so the gap at 1 is declared lost without any releaseOverdue call. packets counts 1 +
// (reorderWindowPackets + 1) accepted.
TEST_F (Recording, FullReorderWindowGivesUpOnTheGapWithoutWaiting)
{
    receive (packet (0));
    for (juce::uint32 s = 2; s < 2 + StreamRecorder::reorderWindowPackets + 1; ++s)
        receive (packet (s));

    EXPECT_EQ (recorder.getCounters().lost, 1);
    EXPECT_EQ (recorder.getCounters().packets, StreamRecorder::reorderWindowPackets + 2);
}

// finish fills the two slots for 6 and 7 with silence before writing 8.
TEST_F (Recording, GapsAtTheEndAreFilledByFinish)
{
    receive (packet (5));
    receive (packet (8));
    recorder.finish();

    EXPECT_EQ (sink.samples, expected ({ 5, std::nullopt, std::nullopt, 8 }));
    EXPECT_EQ (recorder.getCounters().lost, 2);
}

// 0xffffffff is followed by 0 as the next number rather than a jump back, so nothing is lost and
// no restart is counted.
TEST_F (Recording, SequenceCarriesOnAcrossTheWrap)
{
    for (juce::uint32 s : { 0xfffffffeu, 0xffffffffu, 0u, 1u })
        receive (packet (s));

    EXPECT_EQ (sink.samples, expected ({ 0xfffffffeu, 0xffffffffu, 0, 1 }));
    EXPECT_EQ (recorder.getCounters().lost, 0);
    EXPECT_EQ (recorder.getCounters().restarts, 0);
}

TEST_F (Recording, CorruptedPayloadIsCountedAndItsPlaceLost)
{
    receive (packet (0));
    auto corrupted = packet (1);
    // Flipping one bit of the last byte breaks the payload check, so the packet is refused with
    // crcError.
    corrupted.back() ^= 0x01;
    EXPECT_EQ (receive (corrupted), StreamRecorder::Verdict::crcError);
    receive (packet (2));
    // finish turns the empty slot 1 into silence, counting it as lost.
    recorder.finish();

    EXPECT_EQ (recorder.getCounters().crcErrors, 1);
    EXPECT_EQ (recorder.getCounters().lost, 1);
    EXPECT_EQ (sink.samples, expected ({ 0, std::nullopt, 2 }));
}

// Each copy of packet 1 breaks one rule. All are refused, each is counted as a header error, and
// the sink keeps only packet 0.
TEST_F (Recording, PacketsWithUnexpectedHeadersAreRefused)
{
    receive (packet (0));

    struct Case
    {
        const char* name;
        SonvaleWire::Bytes bytes;
    };

    auto wrongSession = packet (1);
    wrongSession[8] ^= 0x01;
    auto reservedByteSet = packet (1);
    reservedByteSet[50] = 1;
    auto constantByteChanged = packet (1);
    constantByteChanged[7] = 0;
    auto zeroFieldSet = packet (1);
    zeroFieldSet[10] = 1;
    auto truncated = packet (1);
    truncated.pop_back();

    // Low's code with Lossless's 256 frames: the frame count does not fit the mode.
    auto framesNotOfTheMode = packet (1);
    framesNotOfTheMode[12] = SonvaleWire::Low;

    const Case cases[] = {
        { "wrong session", wrongSession },
        { "reserved byte set", reservedByteSet },
        { "byte 7 not 1", constantByteChanged },
        { "bytes 10-11 not 0", zeroFieldSet },
        { "one byte short", truncated },
        { "frames not of the mode", framesNotOfTheMode },
        { "another mode", packet (1, 2, SonvaleWire::Normal) },
        { "protocol 1", packet (1, 1) },
        { "channel count changed", packet (1, 2, SonvaleWire::Lossless, 1) },
    };

    for (auto& c : cases)
        EXPECT_EQ (receive (c.bytes), StreamRecorder::Verdict::headerError) << c.name;

    EXPECT_EQ (recorder.getCounters().headerErrors, (juce::int64) std::size (cases));
    EXPECT_EQ (sink.samples, expected ({ 0 }));
}

// A protocol 1 recorder with mode -1 accepts mono 128-frame packets. Setting byte 15 of a later
// packet makes it a header error, so only packet 9's samples reach the sink.
TEST (ProtocolOneRecording, ChecksItsLayoutAndRecordsMono)
{
    CollectingSink sink;
    StreamRecorder recorder ({ session, 1, -1 }, &sink);

    auto first = packet (9, 1, 0, 1);
    auto padded = packet (10, 1, 0, 1);
    padded[15] = 1;

    EXPECT_EQ (recorder.handlePacket (first.data(), (int) first.size(), 0.0), StreamRecorder::Verdict::accepted);
    EXPECT_EQ (recorder.handlePacket (padded.data(), (int) padded.size(), 0.0), StreamRecorder::Verdict::headerError);

    EXPECT_EQ (sink.format.protocol, 1);
    EXPECT_EQ (sink.format.channels, 1);
    EXPECT_EQ (sink.format.packetFrames, 128);
    EXPECT_EQ (sink.samples, samplesFor (9, 1, 128));
}

// Sequence 0 lies far behind 502, outside the reorder window, so it counts as a restart rather
// than late, and 0 and 1 are written straight after 502.
TEST_F (Recording, SequenceJumpBackBeyondTheWindowStartsCountingAgain)
{
    for (juce::uint32 s = 500; s < 503; ++s)
        receive (packet (s));
    for (juce::uint32 s = 0; s < 2; ++s)
        receive (packet (s));

    EXPECT_EQ (recorder.getCounters().restarts, 1);
    EXPECT_EQ (recorder.getCounters().late, 0);
    EXPECT_EQ (sink.samples, expected ({ 500, 501, 502, 0, 1 }));
}
