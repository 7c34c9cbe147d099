/*
 * Builds and parses the control messages exchanged with the phone, on top of the little-endian
 * helpers of the core file. Each builder starts a Bytes vector with the type byte and, for most
 * messages, a version byte, then appends fixed-width integers and length-prefixed texts. Each
 * parser first refuses a datagram that is shorter than its fixed part or carries another type
 * byte. It then reads fields at fixed offsets, or through Reader where texts make the offsets
 * vary. Tokens are read through readTokenField and Reader's texts through Utf8Text, so received
 * bytes always become some text.
 */
#include "SonvaleWire.h"
#include "Utf8Text.h"

#include <cstring>

namespace SonvaleWire
{
namespace
{
// Casting through an unsigned byte keeps a byte above 127 from turning negative, as a plain char
// can.
juce::uint8 byteAt (const char* data, int offset) noexcept { return (juce::uint8) data[offset]; }

// Walks a received message front to back; every read checks the remaining length first.
struct Reader
{
    const char* data;
    int size;
    int position = 0;

    // The count is checked as well as the end, so a negative count is refused rather than moving
    // the position back.
    bool has (int count) const noexcept { return count >= 0 && position + count <= size; }

    bool readByte (juce::uint8& out) noexcept
    {
        if (!has (1))
            return false;
        out = byteAt (data, position++);
        return true;
    }

    // A text is one length byte, so at most 255 bytes follow; when fewer remain, the read fails
    // and the parse that called it gives up.
    bool readText (juce::String& out)
    {
        juce::uint8 length = 0;
        if (!readByte (length) || !has (length))
            return false;
        out = Utf8Text::fromUntrusted (data + position, length);
        position += length;
        return true;
    }

    bool readUInt16 (juce::uint16& out) noexcept
    {
        if (!has (2))
            return false;
        out = readUInt16LE (data + position);
        position += 2;
        return true;
    }

    bool readUInt64 (juce::uint64& out) noexcept
    {
        if (!has (8))
            return false;
        out = readUInt64LE (data + position);
        position += 8;
        return true;
    }
};

} // namespace

void appendLengthPrefixedText (Bytes& bytes, const juce::String& text, int maxBytes)
{
    const auto utf8 = text.toRawUTF8();
    // The cap is held to 0..255 because the length must fit one byte, and the text is cut by
    // bytes, not characters: with maxBytes 64, a 70-byte text writes the length 64 and its first
    // 64 bytes.
    const auto length = (int) juce::jmin ((size_t) juce::jlimit (0, 255, maxBytes), std::strlen (utf8));
    bytes.push_back ((char) length);
    bytes.insert (bytes.end(), utf8, utf8 + length);
}

juce::String readTokenField (const char* bytes, int fieldLength)
{
    // Byte by byte, so that whatever arrives becomes some text and never an invalid string.
    juce::String text;
    for (int i = 0; i < fieldLength && bytes[i] != 0; ++i)
        text += juce::String::charToString ((juce::juce_wchar) (juce::uint8) bytes[i]);

    return text;
}

const char* modeLabel (AudioQualityMode mode) noexcept
{
    // Any mode other than Low and Lossless is labelled Normal, as modeInForce treats it.
    return mode == Low ? "Low" : (mode == Lossless ? "Lossless" : "Normal");
}

const char* connectionStateName (int state) noexcept
{
    // States other than 1 and 2 read as Waiting.
    return state == 1 ? "Ready" : (state == 2 ? "Streaming" : "Waiting");
}

std::optional<PairRequestFields> parsePairRequest (const char* data, int size)
{
    if (size < 5 || byteAt (data, 0) != PairRequest)
        return std::nullopt;

    // Byte 3 counts extra bytes to skip before the session, and buildPairRequest writes 0 there.
    // With nothing skipped the message is 14 bytes: type, two unread bytes, that count, a two-byte
    // session and an eight-byte token field.
    const int skipped = byteAt (data, 3);
    if (size < skipped + 14)
        return std::nullopt;

    return PairRequestFields { readUInt16LE (data + 4 + skipped), readTokenField (data + 6 + skipped, 8) };
}

std::optional<ModeChangeFields> parseModeChange (const char* data, int size)
{
    // Layout: type, version 2, session at 2, request id at 4, mode at 8, format at 9, token length
    // at 10 and the token from 11. A length above 64 is refused even when that many bytes are
    // present.
    if (size < 11 || byteAt (data, 0) != ModeChange || byteAt (data, 1) != 2)
        return std::nullopt;

    const int tokenLength = byteAt (data, 10);
    if (tokenLength > maxTokenLength || 11 + tokenLength > size)
        return std::nullopt;

    return ModeChangeFields { readUInt16LE (data + 2), readUInt32LE (data + 4), byteAt (data, 8), byteAt (data, 9),
                              readTokenField (data + 11, tokenLength) };
}

Bytes buildPairRequest (juce::uint16 sessionId, const juce::String& token)
{
    // Byte 3 is zero so that parsePairRequest skips nothing; the token is padded with zeros or cut
    // to exactly eight bytes.
    Bytes bytes { (char) PairRequest, 0, 0, 0 };
    appendUInt16LE (bytes, sessionId);
    const auto utf8 = token.toRawUTF8();
    for (size_t i = 0; i < 8; ++i)
        bytes.push_back (i < std::strlen (utf8) ? utf8[i] : 0);
    return bytes;
}

Bytes buildModeChange (const ModeChangeFields& fields)
{
    Bytes bytes { (char) ModeChange, 2 };
    appendUInt16LE (bytes, fields.sessionId);
    appendUInt32LE (bytes, fields.requestId);
    bytes.push_back ((char) fields.mode);
    bytes.push_back ((char) fields.format);
    appendLengthPrefixedText (bytes, fields.token, maxTokenLength);
    return bytes;
}

Bytes buildPairReply (bool accepted) { return { (char) PairReply, (char) (accepted ? 1 : 0) }; }

Bytes buildKeepAliveReply (const KeepAliveReplyFields& fields)
{
    Bytes bytes { (char) KeepAliveReply, 1 };
    appendUInt16LE (bytes, fields.sessionId);
    bytes.push_back ((char) fields.state);
    return bytes;
}

Bytes buildDiscoverReply (const DiscoverReplyFields& fields)
{
    Bytes bytes { (char) DiscoverReply, 1 };
    appendUInt16LE (bytes, fields.sessionId);
    appendUInt16LE (bytes, (juce::uint16) fields.port);
    appendLengthPrefixedText (bytes, fields.token, 64);
    appendLengthPrefixedText (bytes, fields.status, 120);
    appendUInt64LE (bytes, (juce::uint64) fields.timeMs);
    appendLengthPrefixedText (bytes, fields.displayName, 120);
    appendLengthPrefixedText (bytes, fields.address, 120);
    return bytes;
}

Bytes buildModeAck (const ModeAckFields& fields)
{
    Bytes bytes { (char) ModeAck, 2 };
    appendUInt16LE (bytes, fields.sessionId);
    appendUInt32LE (bytes, fields.requestId);
    bytes.push_back ((char) (fields.accepted ? 1 : 0));
    bytes.push_back ((char) fields.mode);
    appendUInt32LE (bytes, fields.sampleRate);
    bytes.push_back ((char) fields.channels);
    bytes.push_back ((char) fields.format);
    bytes.push_back ((char) fields.status);
    return bytes;
}

std::optional<KeepAliveReplyFields> parseKeepAliveReply (const char* data, int size)
{
    // The version byte at offset 1 is not checked; the five bytes are type, version, a two-byte
    // session and the state.
    if (size < 5 || byteAt (data, 0) != KeepAliveReply)
        return std::nullopt;

    return KeepAliveReplyFields { readUInt16LE (data + 2), byteAt (data, 4) };
}

std::optional<DiscoverReplyFields> parseDiscoverReply (const char* data, int size)
{
    if (size < 6 || byteAt (data, 0) != DiscoverReply)
        return std::nullopt;

    DiscoverReplyFields fields;
    // Starts at 2 to pass the type and version bytes. Every later field goes through Reader, so a
    // text length that runs past the end yields nothing.
    Reader reader { data, size, 2 };
    juce::uint16 port = 0;
    juce::uint64 time = 0;

    if (!(reader.readUInt16 (fields.sessionId) && reader.readUInt16 (port) && reader.readText (fields.token)
          && reader.readText (fields.status) && reader.readUInt64 (time) && reader.readText (fields.displayName)
          && reader.readText (fields.address)))
        return std::nullopt;

    fields.port = port;
    fields.timeMs = (juce::int64) time;
    return fields;
}

std::optional<ModeAckFields> parseModeAck (const char* data, int size)
{
    // 17 bytes: type, version, session at 2, request id at 4, accepted at 8, mode at 9, sample
    // rate at 10, then channels, format and status at 14, 15 and 16.
    if (size < 17 || byteAt (data, 0) != ModeAck)
        return std::nullopt;

    return ModeAckFields {
        readUInt16LE (data + 2),  readUInt32LE (data + 4), byteAt (data, 8) != 0, byteAt (data, 9),
        readUInt32LE (data + 10), byteAt (data, 14),       byteAt (data, 15),     byteAt (data, 16)
    };
}
} // namespace SonvaleWire
