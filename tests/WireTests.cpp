/*
 * Checks the SonvaleWire helpers from both ends: length-prefixed text is cut at a byte limit,
 * integers are written little-endian, audio packets survive a build-and-parse round trip with
 * their CRC checked, and the name read from a discover reply is always well-formed UTF-8 whatever
 * bytes arrive. The first and last tests run a table of cases in a loop and tag each failure with
 * the case's name.
 */
#include "SonvaleWire.h"
#include "Utf8Text.h"

#include <gtest/gtest.h>

#include <zlib.h>

using SonvaleWire::Bytes;

TEST (Wire, LengthPrefixedTextIsCutAtTheByteLimit)
{
    struct Case
    {
        const char* name;
        juce::String text;
        int limit;
        Bytes expected;
    };

    const auto seventyBytes = juce::String::repeatedString ("0123456789", 7);
    // The braces give a one-element buffer holding the length byte 64, as the other cases put
    // their prefix byte first; the 64 text bytes follow it.
    Bytes first64 { 64 };
    first64.insert (first64.end(), seventyBytes.toRawUTF8(), seventyBytes.toRawUTF8() + 64);

    // 63 ASCII bytes and then a two-byte character: the limit falls inside the character.
    const auto cutInside = juce::String::repeatedString ("a", 63) + juce::String::fromUTF8 ("\xc3\xa9");
    Bytes cutBytes { 64 };
    cutBytes.insert (cutBytes.end(), 63, 'a');
    // Only the lead byte of the two-byte character fits: the text is cut at the byte limit, not at
    // a character boundary.
    cutBytes.push_back ((char) 0xc3);

    const Case cases[] = {
        { "70 bytes at 64", seventyBytes, 64, first64 },
        { "multi-byte character cut", cutInside, 64, cutBytes },
        { "empty", {}, 120, { 0 } },
        { "shorter than the limit", "Ready", 120, { 5, 'R', 'e', 'a', 'd', 'y' } },
    };

    for (auto& c : cases)
    {
        // A non-empty buffer shows the text is appended after existing bytes; the expected bytes
        // get the same leading 'x'.
        Bytes bytes { 'x' };
        SonvaleWire::appendLengthPrefixedText (bytes, c.text, c.limit);
        auto expected = c.expected;
        expected.insert (expected.begin(), 'x');
        EXPECT_EQ (bytes, expected) << c.name;
    }
}

TEST (Wire, IntegersAreLittleEndian)
{
    Bytes bytes;
    SonvaleWire::appendUInt16LE (bytes, 0xC0A8);
    SonvaleWire::appendUInt32LE (bytes, 0x01020304);
    // Written back to back, so the 64-bit value starts at offset 2 + 4 = 6.
    SonvaleWire::appendUInt64LE (bytes, 0x1122334455667788ull);

    const Bytes expected {
        (char) 0xA8, (char) 0xC0, 4, 3, 2, 1, (char) 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11
    };
    EXPECT_EQ (bytes, expected);
    EXPECT_EQ (SonvaleWire::readUInt64LE (bytes.data() + 6), 0x1122334455667788ull);
}

TEST (Wire, AudioPacketsRoundTripAndACorruptedPayloadFailsTheCrc)
{
    std::vector<float> samples (2 * 256);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (float) i * 0.001f - 0.25f;

    for (int protocol : { 1, 2 })
    {
        SonvaleWire::AudioPacketHeader header;
        header.protocol = protocol;
        header.sessionId = 4242;
        header.modeCode = 2;
        // Near the 32-bit maximum, with a timestamp above 32 bits, so a field stored too narrow
        // fails the checks below.
        header.sequence = 0xfffffffe;
        header.sampleRate = 96000;
        header.channels = 2;
        header.frames = protocol == 1 ? 128 : 256;
        header.timestamp = 1ull << 40;

        auto bytes = SonvaleWire::buildAudioPacket (header, samples.data());
        auto parsed = SonvaleWire::parseAudioPacket (bytes.data(), (int) bytes.size());
        ASSERT_TRUE (parsed.has_value()) << protocol;
        EXPECT_EQ (parsed->header.sequence, header.sequence);
        EXPECT_EQ (parsed->header.timestamp, header.timestamp);
        EXPECT_EQ (parsed->header.frames, header.frames);
        EXPECT_TRUE (parsed->crcMatches);
        // Frames times 2 channels times 4 bytes per float: 1024 bytes for protocol 1, 2048 for
        // protocol 2.
        EXPECT_EQ (0, std::memcmp (parsed->payload, samples.data(), (size_t) (header.frames * 2 * 4)));

        EXPECT_FALSE (SonvaleWire::parseAudioPacket (bytes.data(), (int) bytes.size() - 1).has_value());

        if (protocol == 2)
        {
            // The 32-bit value at offset 40 equals zlib's crc32 over everything from offset 64 to
            // the end.
            EXPECT_EQ (SonvaleWire::readUInt32LE (bytes.data() + 40),
                       (juce::uint32) crc32 (0, reinterpret_cast<const Bytef*> (bytes.data() + 64),
                                             (uInt) (bytes.size() - 64)));
            // One bit flipped inside the checksummed range: the packet still parses, but
            // crcMatches turns false.
            bytes[100] ^= 1;
            EXPECT_FALSE (SonvaleWire::parseAudioPacket (bytes.data(), (int) bytes.size())->crcMatches);
        }
    }
}

// Texts in received messages are whatever bytes the sender chose, or a text cut at its byte limit
// inside a character: every malformed byte becomes U+FFFD, and the text is always well-formed.
TEST (Wire, ReceivedTextIsAlwaysWellFormedUtf8)
{
    struct Case
    {
        const char* name;
        std::string received;
        std::string expected;
    };

    const std::string replacement = "\xef\xbf\xbd";

    const Case cases[] = {
        { "plain", "Studio Mac", "Studio Mac" },
        { "two- and four-byte characters", "caf\xc3\xa9 \xf0\x9f\x8e\xa7", "caf\xc3\xa9 \xf0\x9f\x8e\xa7" },
        { "cut inside a character", "Caf\xc3", "Caf" + replacement },
        { "lone continuation byte", "a\x80z", "a" + replacement + "z" },
        { "overlong slash", "\xc0\xaf", replacement + replacement },
        { "surrogate", "\xed\xa0\x80", replacement + replacement + replacement },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement },
        { "five-byte lead before the end", "\xfbO`", replacement + "O`" },
        { "lead byte at the very end", "name\xf0", "name" + replacement },
        { "zero byte ends the text", std::string ("ab\0cd", 5), "ab" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        Bytes reply { SonvaleWire::DiscoverReply, 0 };
        SonvaleWire::appendUInt16LE (reply, 7);
        SonvaleWire::appendUInt16LE (reply, 49320);
        SonvaleWire::appendLengthPrefixedText (reply, "abcd1234", 64);
        SonvaleWire::appendLengthPrefixedText (reply, "Ready", 64);
        SonvaleWire::appendUInt64LE (reply, 1);
        // Written raw rather than through appendLengthPrefixedText, which takes a juce::String, so
        // malformed bytes reach the parser unchanged; every case is under 256 bytes, so one length
        // byte holds the size.
        reply.push_back ((char) c.received.size());
        reply.insert (reply.end(), c.received.begin(), c.received.end());
        SonvaleWire::appendLengthPrefixedText (reply, "127.0.0.1", 64);

        const auto parsed = SonvaleWire::parseDiscoverReply (reply.data(), (int) reply.size());
        ASSERT_TRUE (parsed.has_value());

        // Read through the raw pointer: a malformed string would make the framework's own length
        // functions run past its end.
        const std::string name (parsed->displayName.toRawUTF8());
        EXPECT_EQ (name, c.expected);
        EXPECT_TRUE (Utf8Text::isWellFormed (name.data(), name.size()));
        // The address after the name parses in every case, even where a zero byte ends the name
        // early: the parser skips the whole length-prefixed field.
        EXPECT_EQ (parsed->address, "127.0.0.1");
    }
}
