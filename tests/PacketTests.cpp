/*
 * Tests, over loopback, the audio packets and mode acknowledgements that a paired phone gets from
 * the processor. By default, packets use protocol 1. After an accepted mode change, they use
 * protocol 2. The tests also cover how sequence numbers and the ring react to mode changes and
 * restarts, what the header reports for other rates and channel counts, and the diagnostic line
 * logged when streaming starts. StreamingPhone's SetUp prepares at 48000 Hz with 128-frame blocks
 * and pairs the phone, so each test starts paired but not streaming, and start() must come before
 * any audio is expected. Expected payloads are rebuilt from makeNumberedBlock and compared byte
 * for byte.
 */
#include "PhoneFixture.h"

#include <zlib.h>

#include <cstring>

namespace
{
using Access = SonvaleProcessorTestAccess;
using SonvaleWire::Bytes;

// The cast to an unsigned byte lets a value such as 0x80 compare as 128; Bytes is built from char
// elsewhere in this file.
juce::uint8 byteAt (const Bytes& bytes, size_t index) { return (juce::uint8) bytes[index]; }

// Produces frame-major order with the channel index varying fastest, e.g. 2 channels give c0f0,
// c1f0, c0f1, c1f1, which is the payload layout both protocols are checked against.
std::vector<float> interleavedSamples (int channels, int frames, float base)
{
    auto block = makeNumberedBlock (channels, frames, base);
    std::vector<float> out;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out.push_back (block.getSample (c, f));
    return out;
}

// Copies channels × frames floats out of the packet so they can be compared with ==; 2 channels ×
// 256 frames copies 2048 bytes.
std::vector<float> payloadOf (const SonvaleWire::ParsedAudioPacket& packet)
{
    std::vector<float> samples ((size_t) (packet.header.channels * packet.header.frames));
    std::memcpy (samples.data(), packet.payload, samples.size() * sizeof (float));
    return samples;
}

struct StreamingPhone : LiveProcessor
{
    void SetUp() override
    {
        LiveProcessor::SetUp();
        // Pairing needs a prepared processor so the session and rate reported to the phone are the
        // 48000 Hz ones the tests check.
        prepare (48000.0, 128);
        pair (phone);
    }

    void start()
    {
        // A one-byte StartStream message; ASSERT_TRUE in this helper only returns from start()
        // itself, so a failure is recorded but the calling test keeps running.
        phone.send ({ SonvaleWire::StartStream });
        ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));
    }

    // The defaults of session 0 and an empty token are the combination ModeAckStatusTable shows is
    // accepted without the real credentials.
    Bytes modeChange (int mode, juce::uint32 requestId = 77, int format = 0, juce::uint16 session = 0,
                      const juce::String& token = {})
    {
        return SonvaleWire::buildModeChange ({ session, requestId, (juce::uint8) mode, (juce::uint8) format, token });
    }

    std::optional<SonvaleWire::ModeAckFields> requestMode (Phone& who, const Bytes& request)
    {
        who.send (request);
        if (auto ack = who.receiveType (SonvaleWire::ModeAck, 500))
        {
            // Every acknowledgement is expected to be 17 bytes long.
            EXPECT_EQ (ack->size(), 17u);
            return SonvaleWire::parseModeAck (ack->data(), (int) ack->size());
        }
        // An unanswered request comes back as nullopt, which is how ModeChangeValidity tells
        // ignored requests apart.
        return std::nullopt;
    }

    Bytes nextPacket()
    {
        Bytes storage;
        EXPECT_TRUE (phone.receiveAudio (storage).has_value());
        return storage;
    }
};
} // namespace

TEST_F (StreamingPhone, Protocol1PacketsFollowPairing)
{
    start();
    EXPECT_EQ (Access::activeQualityMode (processor), SonvaleWire::Normal);
    feed (2, 128, 0.0f);

    const auto bytes = nextPacket();
    // 1048 bytes is a 24-byte header plus 2 channels × 128 frames × 4 bytes.
    ASSERT_EQ (bytes.size(), 1048u);
    EXPECT_EQ (byteAt (bytes, 0), 4);
    EXPECT_EQ (byteAt (bytes, 1), 1);
    EXPECT_EQ (SonvaleWire::readUInt16LE (bytes.data() + 2), session());
    EXPECT_EQ (SonvaleWire::readUInt32LE (bytes.data() + 4), 0u);
    EXPECT_EQ (SonvaleWire::readUInt32LE (bytes.data() + 8), 48000u);
    EXPECT_EQ (byteAt (bytes, 12), 2);
    // Bytes 13 to 15 hold the frame count 128 (0x80) low byte first.
    EXPECT_EQ (byteAt (bytes, 13), 0x80);
    EXPECT_EQ (byteAt (bytes, 14), 0x00);
    EXPECT_EQ (byteAt (bytes, 15), 0x00);
    // The 64-bit field at offset 16 already reads 128 after the first 128-frame block.
    EXPECT_EQ (SonvaleWire::readUInt64LE (bytes.data() + 16), 128u);

    const auto expected = interleavedSamples (2, 128, 0.0f);
    EXPECT_EQ (0, std::memcmp (bytes.data() + 24, expected.data(), expected.size() * sizeof (float)));
}

TEST_F (StreamingPhone, AcceptedModesSwitchToProtocol2)
{
    struct Case
    {
        int mode;
        int frames;
    };

    // Low packets carry 128 frames, Normal and Lossless 256, so feeding exactly that many frames
    // yields one full packet.
    for (auto c :
         { Case { SonvaleWire::Low, 128 }, Case { SonvaleWire::Normal, 256 }, Case { SonvaleWire::Lossless, 256 } })
    {
        SCOPED_TRACE ("mode " + juce::String (c.mode));
        // Each iteration is a real change of mode (Normal to Low, Low to Normal, Normal to
        // Lossless), so the sequence field at offset 10 is expected to restart at 0 every time.
        auto ack = requestMode (phone, modeChange (c.mode));
        ASSERT_TRUE (ack.has_value());
        ASSERT_EQ (ack->status, SonvaleWire::Accepted);
        start();
        // Discards anything queued before this iteration so nextPacket sees the packet built from
        // the block fed below.
        phone.drain();
        feed (2, c.frames, 100.0f);

        const auto bytes = nextPacket();
        // 64 header bytes plus 2 channels × 4 bytes per frame, e.g. 256 frames give 2112 bytes.
        ASSERT_EQ (bytes.size(), (size_t) (64 + 8 * c.frames));
        EXPECT_EQ (std::string (bytes.data(), 4), "SNVL");
        EXPECT_EQ (Bytes (bytes.begin() + 4, bytes.begin() + 8), Bytes ({ 4, 2, 64, 1 }));
        EXPECT_EQ (SonvaleWire::readUInt16LE (bytes.data() + 8), session());
        EXPECT_EQ (SonvaleWire::readUInt16LE (bytes.data() + 10), 0);
        EXPECT_EQ (SonvaleWire::readUInt16LE (bytes.data() + 12), c.mode);
        EXPECT_EQ (SonvaleWire::readUInt16LE (bytes.data() + 14), 2);
        EXPECT_EQ (SonvaleWire::readUInt32LE (bytes.data() + 20), 48000u);
        EXPECT_EQ (SonvaleWire::readUInt32LE (bytes.data() + 24), (juce::uint32) c.frames);
        EXPECT_EQ (SonvaleWire::readUInt32LE (bytes.data() + 36), (juce::uint32) (8 * c.frames));
        // The field at offset 40 must equal zlib's CRC-32, seeded with 0, over the payload that
        // follows the 64-byte header.
        EXPECT_EQ (
            SonvaleWire::readUInt32LE (bytes.data() + 40),
            (juce::uint32) crc32 (0, reinterpret_cast<const Bytef*> (bytes.data() + 64), (uInt) (bytes.size() - 64)));
        EXPECT_EQ (Bytes (bytes.begin() + 44, bytes.begin() + 64), Bytes (20, 0));

        const auto expected = interleavedSamples (2, c.frames, 100.0f);
        EXPECT_EQ (0, std::memcmp (bytes.data() + 64, expected.data(), expected.size() * sizeof (float)));
        // Stopping returns the processor to a state where the next iteration's start() can again
        // wait for Streaming.
        processor.setStreaming (false);
    }
}

TEST_F (StreamingPhone, OnlyAChangeOfModeRestartsTheSequenceAndEmptiesTheRing)
{
    start();
    // 256 frames in protocol 1 make two 128-frame packets, numbered 0 and 1.
    feed (2, 256, 0.0f);
    Bytes storage;
    ASSERT_EQ (phone.receiveAudio (storage)->header.sequence, 0u);
    ASSERT_EQ (phone.receiveAudio (storage)->header.sequence, 1u);

    // Normal is already the mode: the layout switches, the sequence and the ring stay.
    ASSERT_EQ (requestMode (phone, modeChange (SonvaleWire::Normal))->status, SonvaleWire::Accepted);
    feed (2, 256, 1000.0f);
    auto normal = phone.receiveAudio (storage);
    ASSERT_TRUE (normal.has_value());
    EXPECT_EQ (normal->header.protocol, 2);
    EXPECT_EQ (normal->header.sequence, 2u);

    // 100 frames are fewer than one 256-frame packet, so they stay in the ring when the mode
    // changes.
    feed (2, 100, 5000.0f);
    ASSERT_EQ (requestMode (phone, modeChange (SonvaleWire::Lossless))->status, SonvaleWire::Accepted);
    EXPECT_EQ (Access::packetSequence (processor), 0u);
    feed (2, 256, 9000.0f);

    auto lossless = phone.receiveAudio (storage);
    ASSERT_TRUE (lossless.has_value());
    EXPECT_EQ (lossless->header.sequence, 0u);
    EXPECT_EQ (lossless->header.modeCode, SonvaleWire::Lossless);
    // Had the ring kept the 100 frames, the payload would start with the 5000-based samples
    // instead.
    EXPECT_EQ (payloadOf (*lossless), interleavedSamples (2, 256, 9000.0f))
        << "the 100 frames before the change are gone";
}

TEST_F (StreamingPhone, SequenceContinuesAcrossAStopAndARestart)
{
    start();
    feed (2, 256, 0.0f);
    Bytes storage;
    ASSERT_EQ (phone.receiveAudio (storage)->header.sequence, 0u);
    ASSERT_EQ (phone.receiveAudio (storage)->header.sequence, 1u);

    processor.setStreaming (false);
    // After stopping, a keep-alive reports Ready rather than a lost pairing, so start() can resume
    // with the same session.
    EXPECT_EQ (keepAlive (phone)->state, SonvaleProcessor::Ready);
    start();
    feed (2, 128, 0.0f);

    auto next = phone.receiveAudio (storage);
    ASSERT_TRUE (next.has_value());
    EXPECT_EQ (next->header.sequence, 2u);
    // 384 is the 256 frames before the stop plus the 128 frames after it.
    EXPECT_GE (next->header.timestamp, 384u) << "time stamps count every frame processed";
}

TEST_F (StreamingPhone, MonoHostsAndSampleRatesInTheHeader)
{
    struct Case
    {
        double rate;
        juce::uint32 headerRate;
        int channels;
    };

    // 47999.9 Hz checks that the header keeps only the whole part, 47999.
    for (auto c : { Case { 44100.0, 44100, 1 }, Case { 47999.9, 47999, 2 }, Case { 96000.0, 96000, 1 } })
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, " + juce::String (c.channels) + " channels");
        processor.setStreaming (false);
        prepare (c.rate, 128);
        // Processing a block is what sets the channel count the processor reports (compare the
        // mono check closing ModeAckStatusTable), so this happens before start().
        feed (c.channels, 16, 0.0f);
        start();
        phone.drain();
        feed (c.channels, 128, 0.0f);

        Bytes storage;
        auto packet = phone.receiveAudio (storage);
        ASSERT_TRUE (packet.has_value());
        EXPECT_EQ (packet->header.channels, c.channels);
        EXPECT_EQ (packet->header.sampleRate, c.headerRate);
        // No mode change is made here, so the packet keeps the 24-byte protocol 1 layout: 1
        // channel gives 536 bytes.
        EXPECT_EQ (storage.size(), (size_t) (24 + 4 * c.channels * 128));
        EXPECT_EQ (payloadOf (*packet), interleavedSamples (c.channels, 128, 0.0f));
    }
}

TEST_F (StreamingPhone, ModeChangeValidity)
{
    auto withToken = [] (int tokenLength, int totalLength, int version = 2)
    {
        // Byte 0 is the request type, byte 1 the version, then session 0, request id 0x04030201,
        // mode 1, format 0 and the token length at byte 10, with the token itself from byte 11.
        Bytes bytes { 10, (char) version, 0, 0, 1, 2, 3, 4, 1, 0, (char) tokenLength };
        bytes.resize ((size_t) totalLength, 0);
        return bytes;
    };

    struct Case
    {
        const char* name;
        Bytes request;
        bool answered;
    };

    // From these cases, a request needs at least 11 bytes, must hold its whole token (11 + 64 =
    // 75), may carry at most 64 token bytes and must use version 2; anything else gets no answer
    // at all.
    const Case cases[] = {
        { "10 bytes", withToken (0, 10), false },
        { "11 bytes with no token", withToken (0, 11), true },
        { "token of 64 in 75 bytes", withToken (64, 75), true },
        { "token of 64 in 74 bytes", withToken (64, 74), false },
        { "token of 65", withToken (65, 200), false },
        { "version byte 1", withToken (0, 11, 1), false },
    };

    for (auto& c : cases)
        EXPECT_EQ (requestMode (phone, c.request).has_value(), c.answered) << c.name;
}

TEST_F (StreamingPhone, ModeAckStatusTable)
{
    // One stereo block so every acknowledgement below reports 2 channels.
    feed (2, 16, 0.0f);
    const auto rightToken = token();
    // Any value that differs from the real session.
    const auto wrongSession = (juce::uint16) (session() == 1 ? 2 : 1);

    struct Case
    {
        const char* name;
        Bytes request;
        int status;
        int mode;
    };

    // Cases run in order against one processor, so an accepted change carries over: refusals
    // report Normal until case 5 switches to Low and case 6 to Lossless. Mode 3 with format 1
    // yields UnsupportedMode, so mode is checked before format, and session before token.
    const Case cases[] = {
        { "mode 3 and format 1", modeChange (3, 1, 1), SonvaleWire::UnsupportedMode, SonvaleWire::Normal },
        { "format 1", modeChange (0, 2, 1), SonvaleWire::UnsupportedFormat, SonvaleWire::Normal },
        { "wrong session", modeChange (0, 3, 0, wrongSession, rightToken), SonvaleWire::SessionMismatch,
          SonvaleWire::Normal },
        { "right session, no token", modeChange (0, 4, 0, session()), SonvaleWire::TokenMismatch, SonvaleWire::Normal },
        { "right session and token", modeChange (0, 5, 0, session(), rightToken), SonvaleWire::Accepted,
          SonvaleWire::Low },
        { "session 0 and no token", modeChange (2, 6), SonvaleWire::Accepted, SonvaleWire::Lossless },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto ack = requestMode (phone, c.request);
        ASSERT_TRUE (ack.has_value());
        EXPECT_EQ (ack->status, c.status);
        EXPECT_EQ (ack->accepted, c.status == SonvaleWire::Accepted);
        EXPECT_EQ (ack->mode, c.mode);
        EXPECT_EQ (ack->sessionId, session());
        EXPECT_EQ (ack->requestId, SonvaleWire::readUInt32LE (c.request.data() + 4));
        EXPECT_EQ (ack->sampleRate, 48000u);
        EXPECT_EQ (ack->channels, 2);
        EXPECT_EQ (ack->format, 0);
    }

    // When the real session is 0, this request would carry the right session and the check would
    // say nothing.
    if (session() != 0)
    {
        EXPECT_EQ (requestMode (phone, modeChange (1, 7, 0, 0, rightToken))->status, SonvaleWire::SessionMismatch)
            << "session 0 passes only with an empty token";
    }

    // A second loopback address is not the paired peer, so even a well-formed request is refused
    // with NotPeer.
    Phone stranger ("127.0.0.2");
    auto ack = requestMode (stranger, modeChange (SonvaleWire::Low, 0xA1B2C3D4));
    ASSERT_TRUE (ack.has_value());
    EXPECT_EQ (ack->status, SonvaleWire::NotPeer);
    EXPECT_FALSE (ack->accepted);
    EXPECT_EQ (ack->mode, SonvaleWire::Lossless) << "a refusal reports the mode in force";
    EXPECT_EQ (ack->requestId, 0xA1B2C3D4u);

    // A mono block changes the channel count the next acknowledgement reports.
    feed (1, 16, 0.0f);
    EXPECT_EQ (requestMode (phone, modeChange (SonvaleWire::Lossless))->channels, 1);
}

TEST (Diagnostics, LineIsWrittenWhenStreamingStarts)
{
    CapturingLogger capture;
    juce::String line;

    {
        // A bare processor, without the fixture, so the log line is captured from construction
        // through the first stream start.
        SonvaleProcessor processor;
        ASSERT_TRUE (SonvaleProcessorTestAccess::isNetworkThreadRunning (processor));
        processor.prepareToPlay (48000.0, 128);

        Phone phone;
        // Session 0 with an empty token is enough to pair here.
        phone.send (SonvaleWire::buildPairRequest (0, ""));
        ASSERT_TRUE (phone.receiveType (SonvaleWire::PairReply).has_value());
        phone.send ({ SonvaleWire::StartStream });

        ASSERT_TRUE (waitFor ([&] { return capture.linesStartingWith ("Sonvale stream diag").size() > 0; }));
        line = capture.linesStartingWith ("Sonvale stream diag")[0];
    }

    // Only the start and end are fixed; the ring size in the middle is not asserted.
    EXPECT_TRUE (line.startsWith ("Sonvale stream diag sampleRate=48000.0 mode=Normal format=Float32 PCM "
                                  "protocol=1 blockSize=128 packetFrames=128 ringFrames="))
        << line;
    EXPECT_TRUE (line.endsWith (" packetsPerSec=0.0 sequence=0 sendFailures=0 droppedBlocks=0")) << line;
}
