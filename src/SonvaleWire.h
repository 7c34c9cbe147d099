#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

// The bytes that travel between the plug-in and the phone: building and parsing every control
// message and audio packet, with no socket, lock or clock involved. Every integer is
// little-endian; a text is one length byte followed by that many bytes of UTF-8.
namespace SonvaleWire
{
using Bytes = std::vector<char>;

constexpr int udpPort = 49320;
constexpr int receiveBufferSize = 256;
constexpr int protocol1HeaderSize = 24;
constexpr int protocol2HeaderSize = 64;
constexpr int maxTokenLength = 64;

enum ControlMessageType : juce::uint8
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

enum AudioQualityMode : juce::int32
{
    Low = 0,
    Normal = 1,
    Lossless = 2
};

enum AudioWireFormat : juce::uint8
{
    Float32Pcm = 0
};

enum ModeAckStatus : juce::uint8
{
    Accepted = 0,
    SessionMismatch = 1,
    TokenMismatch = 2,
    UnsupportedMode = 3,
    UnsupportedFormat = 4,
    NotPeer = 5
};

void appendUInt16LE (Bytes& bytes, juce::uint16 value);
void appendUInt32LE (Bytes& bytes, juce::uint32 value);
void appendUInt64LE (Bytes& bytes, juce::uint64 value);
void appendLengthPrefixedText (Bytes& bytes, const juce::String& text, int maxBytes);

juce::uint16 readUInt16LE (const char* bytes) noexcept;
juce::uint32 readUInt32LE (const char* bytes) noexcept;
juce::uint64 readUInt64LE (const char* bytes) noexcept;

// A token field: ASCII up to the first zero byte or the field's end.
juce::String readTokenField (const char* bytes, int fieldLength);

juce::uint32 crc32 (const void* data, size_t size) noexcept;

// Modes outside the known three are reported as Normal.
AudioQualityMode modeInForce (juce::int32 mode) noexcept;
const char* modeLabel (AudioQualityMode mode) noexcept;
const char* connectionStateName (int state) noexcept;
int packetFramesFor (AudioQualityMode mode, bool negotiated) noexcept;

struct PairRequestFields
{
    juce::uint16 sessionId = 0;
    juce::String token;
};

struct ModeChangeFields
{
    juce::uint16 sessionId = 0;
    juce::uint32 requestId = 0;
    juce::uint8 mode = 0;
    juce::uint8 format = 0;
    juce::String token;
};

struct ModeAckFields
{
    juce::uint16 sessionId = 0;
    juce::uint32 requestId = 0;
    bool accepted = false;
    juce::uint8 mode = 0;
    juce::uint32 sampleRate = 0;
    juce::uint8 channels = 0;
    juce::uint8 format = Float32Pcm;
    juce::uint8 status = 0;
};

struct DiscoverReplyFields
{
    juce::uint16 sessionId = 0;
    int port = 0;
    juce::String token;
    juce::String status;
    juce::int64 timeMs = 0;
    juce::String displayName;
    juce::String address;
};

struct KeepAliveReplyFields
{
    juce::uint16 sessionId = 0;
    int state = 0;
};

struct AudioPacketHeader
{
    int protocol = 1;
    juce::uint16 sessionId = 0;
    juce::uint16 modeCode = 0;
    juce::uint32 sequence = 0;
    juce::uint32 sampleRate = 0;
    int channels = 0;
    int frames = 0;
    juce::uint64 timestamp = 0;
    juce::uint32 payloadBytes = 0;
    juce::uint32 crc = 0;
};

struct ParsedAudioPacket
{
    AudioPacketHeader header;
    const char* payload = nullptr;
    bool crcMatches = true;
};

// Phone to plug-in. Parsers never read past the given size and return nothing for a message
// that is too short or malformed.
std::optional<PairRequestFields> parsePairRequest (const char* data, int size);
std::optional<ModeChangeFields> parseModeChange (const char* data, int size);

Bytes buildPairRequest (juce::uint16 sessionId, const juce::String& token);
Bytes buildModeChange (const ModeChangeFields& fields);

// Plug-in to phone.
Bytes buildPairReply (bool accepted);
Bytes buildKeepAliveReply (const KeepAliveReplyFields& fields);
Bytes buildDiscoverReply (const DiscoverReplyFields& fields);
Bytes buildModeAck (const ModeAckFields& fields);

std::optional<KeepAliveReplyFields> parseKeepAliveReply (const char* data, int size);
std::optional<DiscoverReplyFields> parseDiscoverReply (const char* data, int size);
std::optional<ModeAckFields> parseModeAck (const char* data, int size);

// Protocol 1 when header.protocol is 1 (always 128 frames), else protocol 2 with its CRC; the
// payload is channels × frames interleaved floats.
Bytes buildAudioPacket (const AudioPacketHeader& header, const float* samples);
std::optional<ParsedAudioPacket> parseAudioPacket (const char* data, int size);
} // namespace SonvaleWire
