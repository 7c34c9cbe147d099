/*
 * Holds the byte-level encoding shared by every message and by both audio packet layouts. Integers
 * are written and read one byte at a time, low byte first, so the host's byte order never changes
 * the bytes on the wire. buildAudioPacket and parseAudioPacket mirror each other: protocol 1 has a
 * 24-byte header that starts with the type byte, and protocol 2 has a 64-byte header that starts
 * with the magic and carries the payload's CRC. Parsing checks only sizes and versions;
 * constantFieldsMatch then checks the fixed bytes again on the same datagram.
 */
#include "SonvaleWireCore.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace SonvaleWire
{
namespace
{
// The letters sit low byte first, so appendUInt32LE puts them on the wire in the order S, N, V, L.
constexpr std::uint32_t magicSNVL =
    (std::uint32_t) 'S' | ((std::uint32_t) 'N' << 8) | ((std::uint32_t) 'V' << 16) | ((std::uint32_t) 'L' << 24);

std::uint8_t byteAt (const char* data, int offset) noexcept { return (std::uint8_t) data[offset]; }

// Each entry is the CRC register after byte value n has gone through eight shift steps, so crc32
// needs one lookup per byte; the table is built at compile time.
constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table {};
    for (std::uint32_t n = 0; n < 256; ++n)
    {
        auto c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto crcTable = makeCrcTable();

bool allZero (const char* data, int from, int to) noexcept
{
    return std::all_of (data + from, data + to, [] (char c) { return c == 0; });
}

// The host is taken as little-endian unless the compiler's macros say it is big-endian.
constexpr bool hostIsLittleEndian()
{
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return false;
#else
    return true;
#endif
}

// Grows the vector once, then fills four bytes per sample in place. On a big-endian host each
// float's bit pattern is written low byte first, which gives the same bytes as the direct copy
// does on a little-endian host.
void appendSamples (Bytes& bytes, const float* samples, size_t count)
{
    const auto offset = bytes.size();
    bytes.resize (offset + count * sizeof (float));
    if constexpr (hostIsLittleEndian())
    {
        std::memcpy (bytes.data() + offset, samples, count * sizeof (float));
    }
    else
    {
        for (size_t i = 0; i < count; ++i)
        {
            std::uint32_t bits;
            std::memcpy (&bits, samples + i, sizeof (bits));
            for (int b = 0; b < 4; ++b)
                bytes[offset + i * 4 + (size_t) b] = (char) ((bits >> (8 * b)) & 0xff);
        }
    }
}
} // namespace

void appendUInt16LE (Bytes& bytes, std::uint16_t value)
{
    bytes.push_back ((char) (value & 0xff));
    bytes.push_back ((char) ((value >> 8) & 0xff));
}

void appendUInt32LE (Bytes& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back ((char) ((value >> shift) & 0xff));
}

void appendUInt64LE (Bytes& bytes, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        bytes.push_back ((char) ((value >> shift) & 0xff));
}

std::uint16_t readUInt16LE (const char* bytes) noexcept
{
    return (std::uint16_t) (byteAt (bytes, 0) | (byteAt (bytes, 1) << 8));
}

std::uint32_t readUInt32LE (const char* bytes) noexcept
{
    return (std::uint32_t) byteAt (bytes, 0) | ((std::uint32_t) byteAt (bytes, 1) << 8)
           | ((std::uint32_t) byteAt (bytes, 2) << 16) | ((std::uint32_t) byteAt (bytes, 3) << 24);
}

std::uint64_t readUInt64LE (const char* bytes) noexcept
{
    return (std::uint64_t) readUInt32LE (bytes) | ((std::uint64_t) readUInt32LE (bytes + 4) << 32);
}

std::uint32_t crc32 (const void* data, size_t size) noexcept
{
    auto crc = 0xFFFFFFFFu;
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    for (size_t i = 0; i < size; ++i)
        crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

AudioQualityMode modeInForce (std::int32_t mode) noexcept
{
    return mode == Low ? Low : (mode == Lossless ? Lossless : Normal);
}

int packetFramesFor (AudioQualityMode mode, bool negotiated) noexcept
{
    // Low, or any stream whose mode is not yet negotiated, sends 128 frames per packet; Normal and
    // Lossless send 256.
    return (mode == Low || !negotiated) ? protocol1PacketFrames : 256;
}

bool looksLikeAudioPacket (const char* data, int size) noexcept
{
    return (size >= 1 && byteAt (data, 0) == AudioPacket) || (size >= 4 && readUInt32LE (data) == magicSNVL);
}

Bytes buildAudioPacket (const AudioPacketHeader& header, const float* samples)
{
    // Example: 2 channels of 128 frames give 256 samples, so protocol 1 makes 24 + 1024 = 1048
    // bytes.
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
        appendUInt16LE (bytes, (std::uint16_t) header.frames);
        // Byte 15 is reserved as zero; constantFieldsMatch requires it.
        bytes.push_back (0);
        appendUInt64LE (bytes, header.timestamp);
        appendSamples (bytes, samples, sampleCount);
        return bytes;
    }

    // The payload is built first because its size and CRC go into the header that precedes it.
    Bytes payload;
    payload.reserve (sampleCount * 4);
    appendSamples (payload, samples, sampleCount);

    bytes.reserve (payload.size() + (size_t) protocol2HeaderSize);
    appendUInt32LE (bytes, magicSNVL);
    for (char b : { (char) AudioPacket, (char) 2, (char) protocol2HeaderSize, (char) 1 })
        bytes.push_back (b);
    appendUInt16LE (bytes, header.sessionId);
    // Bytes 10 and 11 are reserved and must stay zero for constantFieldsMatch.
    appendUInt16LE (bytes, 0);
    appendUInt16LE (bytes, header.modeCode);
    appendUInt16LE (bytes, (std::uint16_t) header.channels);
    appendUInt32LE (bytes, header.sequence);
    appendUInt32LE (bytes, header.sampleRate);
    appendUInt32LE (bytes, (std::uint32_t) header.frames);
    appendUInt64LE (bytes, header.timestamp);
    appendUInt32LE (bytes, (std::uint32_t) payload.size());
    appendUInt32LE (bytes, crc32 (payload.data(), payload.size()));

    // The fields end at byte 44, so five zero words pad the header to 64. Example: 2 channels of
    // 256 frames give a 2048-byte payload and a 2112-byte packet.
    while (bytes.size() < (size_t) protocol2HeaderSize)
        appendUInt32LE (bytes, 0);

    bytes.insert (bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::optional<ParsedAudioPacket> parseAudioPacket (const char* data, int size) noexcept
{
    ParsedAudioPacket packet;
    auto& header = packet.header;

    // Protocol 2 is tried first. A short datagram carrying the magic falls through to the protocol
    // 1 test, where its first byte 'S' is not the type byte, so it is refused.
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
        // Frames are capped at 65536 so that 4 × channels × frames stays far inside 64 bits: 4 ×
        // 65535 × 65536 is about 1.7 × 10^10.
        header.frames = (int) std::min ((std::uint32_t) 65536, readUInt32LE (data + 24));
        header.timestamp = readUInt64LE (data + 28);
        header.payloadBytes = readUInt32LE (data + 36);
        header.crc = readUInt32LE (data + 40);

        // The declared payload size must match the header's channels and frames, and the datagram
        // must end exactly after the payload. Bytes 7, 10–11 and 44–63 are left to
        // constantFieldsMatch.
        if ((std::int64_t) header.payloadBytes != 4LL * header.channels * header.frames
            || (std::int64_t) size != protocol2HeaderSize + (std::int64_t) header.payloadBytes)
            return std::nullopt;

        packet.payload = data + protocol2HeaderSize;
        // A wrong CRC still returns the packet with the flag cleared, so the caller decides
        // whether to drop it.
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
    // The largest value is 4 × 255 × 65535 = 66,845,700, so the product fits in an int.
    header.payloadBytes = (std::uint32_t) (4 * header.channels * header.frames);

    if (size != protocol1HeaderSize + (int) header.payloadBytes)
        return std::nullopt;

    packet.payload = data + protocol1HeaderSize;
    return packet;
}

bool constantFieldsMatch (const ParsedAudioPacket& packet, const char* data) noexcept
{
    // data must be the datagram that packet was parsed from, because the fixed bytes are read from
    // it again. Example: a protocol 2 packet in mode Low needs 128 frames, and one in Normal or
    // Lossless needs 256.
    const auto& header = packet.header;

    if (header.protocol == 1)
        return header.frames == protocol1PacketFrames && data[15] == 0;

    return data[7] == 1 && readUInt16LE (data + 10) == 0 && allZero (data, 44, protocol2HeaderSize)
           && header.modeCode <= Lossless
           && header.frames == packetFramesFor ((AudioQualityMode) header.modeCode, true);
}

float payloadSample (const char* payload, size_t index) noexcept
{
    // Read byte by byte, so the payload needs no float alignment, and the bits are copied into the
    // float rather than cast.
    const auto bits = readUInt32LE (payload + 4 * index);
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}
} // namespace SonvaleWire
