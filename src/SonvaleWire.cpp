#include "SonvaleWire.h"
#include "Utf8Text.h"

#include <zlib.h>

#include <cstring>

namespace SonvaleWire
{
namespace
{
constexpr juce::uint32 magicSNVL =
    (juce::uint32) 'S' | ((juce::uint32) 'N' << 8) | ((juce::uint32) 'V' << 16) | ((juce::uint32) 'L' << 24);

juce::uint8 byteAt (const char* data, int offset) noexcept { return (juce::uint8) data[offset]; }

// Walks a received message front to back; every read checks the remaining length first.
struct Reader
{
    const char* data;
    int size;
    int position = 0;

    bool has (int count) const noexcept { return count >= 0 && position + count <= size; }

    bool readByte (juce::uint8& out) noexcept
    {
        if (!has (1))
            return false;
        out = byteAt (data, position++);
        return true;
    }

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

void appendSamples (Bytes& bytes, const float* samples, size_t count)
{
    const auto offset = bytes.size();
    bytes.resize (offset + count * sizeof (float));
#if JUCE_LITTLE_ENDIAN
    std::memcpy (bytes.data() + offset, samples, count * sizeof (float));
#else
    for (size_t i = 0; i < count; ++i)
    {
        juce::uint32 bits;
        std::memcpy (&bits, samples + i, sizeof (bits));
        for (int b = 0; b < 4; ++b)
            bytes[offset + i * 4 + (size_t) b] = (char) ((bits >> (8 * b)) & 0xff);
    }
#endif
}
} // namespace

void appendUInt16LE (Bytes& bytes, juce::uint16 value)
{
    bytes.push_back ((char) (value & 0xff));
    bytes.push_back ((char) ((value >> 8) & 0xff));
}

void appendUInt32LE (Bytes& bytes, juce::uint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back ((char) ((value >> shift) & 0xff));
}

void appendUInt64LE (Bytes& bytes, juce::uint64 value)
{
    for (int shift = 0; shift < 64; shift += 8)
        bytes.push_back ((char) ((value >> shift) & 0xff));
}

void appendLengthPrefixedText (Bytes& bytes, const juce::String& text, int maxBytes)
{
    const auto utf8 = text.toRawUTF8();
    const auto length = (int) juce::jmin ((size_t) juce::jlimit (0, 255, maxBytes), std::strlen (utf8));
    bytes.push_back ((char) length);
    bytes.insert (bytes.end(), utf8, utf8 + length);
}

juce::uint16 readUInt16LE (const char* bytes) noexcept
{
    return (juce::uint16) (byteAt (bytes, 0) | (byteAt (bytes, 1) << 8));
}

juce::uint32 readUInt32LE (const char* bytes) noexcept
{
    return (juce::uint32) byteAt (bytes, 0) | ((juce::uint32) byteAt (bytes, 1) << 8)
           | ((juce::uint32) byteAt (bytes, 2) << 16) | ((juce::uint32) byteAt (bytes, 3) << 24);
}

juce::uint64 readUInt64LE (const char* bytes) noexcept
{
    return (juce::uint64) readUInt32LE (bytes) | ((juce::uint64) readUInt32LE (bytes + 4) << 32);
}

juce::String readTokenField (const char* bytes, int fieldLength)
{
    // Byte by byte, so that whatever arrives becomes some text and never an invalid string.
    juce::String text;
    for (int i = 0; i < fieldLength && bytes[i] != 0; ++i)
        text += juce::String::charToString ((juce::juce_wchar) (juce::uint8) bytes[i]);

    return text;
}

juce::uint32 crc32 (const void* data, size_t size) noexcept
{
    return (juce::uint32)::crc32 (::crc32 (0L, nullptr, 0), static_cast<const Bytef*> (data), (uInt) size);
}

AudioQualityMode modeInForce (juce::int32 mode) noexcept
{
    return mode == Low ? Low : (mode == Lossless ? Lossless : Normal);
}

const char* modeLabel (AudioQualityMode mode) noexcept
{
    return mode == Low ? "Low" : (mode == Lossless ? "Lossless" : "Normal");
}

const char* connectionStateName (int state) noexcept
{
    return state == 1 ? "Ready" : (state == 2 ? "Streaming" : "Waiting");
}

int packetFramesFor (AudioQualityMode mode, bool negotiated) noexcept
{
    return (mode == Low || !negotiated) ? 128 : 256;
}

std::optional<PairRequestFields> parsePairRequest (const char* data, int size)
{
    if (size < 5 || byteAt (data, 0) != PairRequest)
        return std::nullopt;

    const int skipped = byteAt (data, 3);
    if (size < skipped + 14)
        return std::nullopt;

    return PairRequestFields { readUInt16LE (data + 4 + skipped), readTokenField (data + 6 + skipped, 8) };
}

std::optional<ModeChangeFields> parseModeChange (const char* data, int size)
{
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
    if (size < 5 || byteAt (data, 0) != KeepAliveReply)
        return std::nullopt;

    return KeepAliveReplyFields { readUInt16LE (data + 2), byteAt (data, 4) };
}

std::optional<DiscoverReplyFields> parseDiscoverReply (const char* data, int size)
{
    if (size < 6 || byteAt (data, 0) != DiscoverReply)
        return std::nullopt;

    DiscoverReplyFields fields;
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
    if (size < 17 || byteAt (data, 0) != ModeAck)
        return std::nullopt;

    return ModeAckFields {
        readUInt16LE (data + 2),  readUInt32LE (data + 4), byteAt (data, 8) != 0, byteAt (data, 9),
        readUInt32LE (data + 10), byteAt (data, 14),       byteAt (data, 15),     byteAt (data, 16)
    };
}

Bytes buildAudioPacket (const AudioPacketHeader& header, const float* samples)
{
    const auto sampleCount = (size_t) (header.channels * header.frames);
    Bytes bytes;

    if (header.protocol == 1)
    {
        bytes.reserve ((size_t) protocol1HeaderSize + sampleCount * 4);
        bytes.push_back ((char) AudioPacket);
        bytes.push_back (1);
        appendUInt16LE (bytes, header.sessionId);
        appendUInt32LE (bytes, header.sequence);
        appendUInt32LE (bytes, header.sampleRate);
        bytes.push_back ((char) header.channels);
        appendUInt16LE (bytes, (juce::uint16) header.frames);
        bytes.push_back (0);
        appendUInt64LE (bytes, header.timestamp);
        appendSamples (bytes, samples, sampleCount);
        return bytes;
    }

    Bytes payload;
    payload.reserve (sampleCount * 4);
    appendSamples (payload, samples, sampleCount);

    bytes.reserve (payload.size() + (size_t) protocol2HeaderSize);
    appendUInt32LE (bytes, magicSNVL);
    for (char b : { (char) AudioPacket, (char) 2, (char) protocol2HeaderSize, (char) 1 })
        bytes.push_back (b);
    appendUInt16LE (bytes, header.sessionId);
    appendUInt16LE (bytes, 0);
    appendUInt16LE (bytes, header.modeCode);
    appendUInt16LE (bytes, (juce::uint16) header.channels);
    appendUInt32LE (bytes, header.sequence);
    appendUInt32LE (bytes, header.sampleRate);
    appendUInt32LE (bytes, (juce::uint32) header.frames);
    appendUInt64LE (bytes, header.timestamp);
    appendUInt32LE (bytes, (juce::uint32) payload.size());
    appendUInt32LE (bytes, crc32 (payload.data(), payload.size()));

    while (bytes.size() < (size_t) protocol2HeaderSize)
        appendUInt32LE (bytes, 0);

    bytes.insert (bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::optional<ParsedAudioPacket> parseAudioPacket (const char* data, int size)
{
    ParsedAudioPacket packet;
    auto& header = packet.header;

    if (size >= protocol2HeaderSize && readUInt32LE (data) == magicSNVL)
    {
        if (byteAt (data, 4) != AudioPacket || byteAt (data, 5) != 2 || byteAt (data, 6) != protocol2HeaderSize)
            return std::nullopt;

        header.protocol = 2;
        header.sessionId = readUInt16LE (data + 8);
        header.modeCode = readUInt16LE (data + 12);
        header.channels = readUInt16LE (data + 14);
        header.sequence = readUInt32LE (data + 16);
        header.sampleRate = readUInt32LE (data + 20);
        header.frames = (int) juce::jmin ((juce::uint32) 65536, readUInt32LE (data + 24));
        header.timestamp = readUInt64LE (data + 28);
        header.payloadBytes = readUInt32LE (data + 36);
        header.crc = readUInt32LE (data + 40);

        if ((juce::int64) header.payloadBytes != 4LL * header.channels * header.frames
            || (juce::int64) size != protocol2HeaderSize + (juce::int64) header.payloadBytes)
            return std::nullopt;

        packet.payload = data + protocol2HeaderSize;
        packet.crcMatches = crc32 (packet.payload, header.payloadBytes) == header.crc;
        return packet;
    }

    if (size < protocol1HeaderSize || byteAt (data, 0) != AudioPacket || byteAt (data, 1) != 1)
        return std::nullopt;

    header.protocol = 1;
    header.sessionId = readUInt16LE (data + 2);
    header.sequence = readUInt32LE (data + 4);
    header.sampleRate = readUInt32LE (data + 8);
    header.channels = byteAt (data, 12);
    header.frames = readUInt16LE (data + 13);
    header.timestamp = readUInt64LE (data + 16);
    header.payloadBytes = (juce::uint32) (4 * header.channels * header.frames);

    if (size != protocol1HeaderSize + (int) header.payloadBytes)
        return std::nullopt;

    packet.payload = data + protocol1HeaderSize;
    return packet;
}
} // namespace SonvaleWire
