#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The audio packet layouts and the byte helpers beneath every message, in plain C++ with no
// framework types, so that the plug-in and any receiver (the receive engine in a phone app) read
// and write the same bytes. Every integer is little-endian.
namespace SonvaleWire
{
using Bytes = std::vector<char>;

constexpr int udpPort = 49320;
constexpr int protocol1HeaderSize = 24;
constexpr int protocol2HeaderSize = 64;
constexpr int protocol1PacketFrames = 128;

enum ControlMessageType : std::uint8_t
{
    PairRequest = 1,
    PairReply = 2,
    StartStream = 3,
    AudioPacket = 4,
    Disconnect = 5,
    KeepAlive = 6,
    KeepAliveReply = 7,
    Discover = 8,
    DiscoverReply = 9,
    ModeChange = 10,
    ModeAck = 11
};

enum AudioQualityMode : std::int32_t
{
    Low = 0,
    Normal = 1,
    Lossless = 2
};

enum AudioWireFormat : std::uint8_t
{
    Float32Pcm = 0
};

void appendUInt16LE (Bytes& bytes, std::uint16_t value);
void appendUInt32LE (Bytes& bytes, std::uint32_t value);
void appendUInt64LE (Bytes& bytes, std::uint64_t value);

std::uint16_t readUInt16LE (const char* bytes) noexcept;
std::uint32_t readUInt32LE (const char* bytes) noexcept;
std::uint64_t readUInt64LE (const char* bytes) noexcept;

// The CRC-32 of zlib and IEEE 802.3 (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF).
std::uint32_t crc32 (const void* data, size_t size) noexcept;

// Modes outside the known three are reported as Normal.
AudioQualityMode modeInForce (std::int32_t mode) noexcept;
int packetFramesFor (AudioQualityMode mode, bool negotiated) noexcept;

struct AudioPacketHeader
{
    int protocol = 1;
    std::uint16_t sessionId = 0;
    std::uint16_t modeCode = 0;
    std::uint32_t sequence = 0;
    std::uint32_t sampleRate = 0;
    int channels = 0;
    int frames = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t payloadBytes = 0;
    std::uint32_t crc = 0;
};

struct ParsedAudioPacket
{
    AudioPacketHeader header;
    const char* payload = nullptr; // channels × frames little-endian floats, interleaved
    bool crcMatches = true;
};

// True when the datagram claims to be an audio packet of either layout (type byte or magic),
// whether or not the rest of it holds up.
bool looksLikeAudioPacket (const char* data, int size) noexcept;

// Protocol 1 when header.protocol is 1 (always 128 frames), else protocol 2 with its CRC; the
// payload is channels × frames interleaved floats.
Bytes buildAudioPacket (const AudioPacketHeader& header, const float* samples);

// Nothing for a datagram whose layout or sizes do not hold together; reads no byte past size and
// allocates nothing.
std::optional<ParsedAudioPacket> parseAudioPacket (const char* data, int size) noexcept;

// The fields each layout fixes (protocol 1: byte 15 zero and 128 frames; protocol 2: byte 7 one,
// the reserved fields zero, a known mode with its frame count) hold their values.
bool constantFieldsMatch (const ParsedAudioPacket& packet, const char* data) noexcept;

// The payload's sample k as a float, whatever the machine's byte order.
float payloadSample (const char* payload, size_t index) noexcept;
} // namespace SonvaleWire
