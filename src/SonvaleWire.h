#pragma once

#include "SonvaleWireCore.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

// The bytes that travel between the plug-in and the phone: building and parsing every control
// message, with no socket, lock or clock involved; the audio packets and the byte helpers are in
// SonvaleWireCore, free of JUCE. Every integer is little-endian; a text is one length byte followed
// by that many bytes of UTF-8.
namespace SonvaleWire
{
constexpr int receiveBufferSize = 256;
constexpr int maxTokenLength = 64;

enum ModeAckStatus : juce::uint8
{
    Accepted = 0,
    SessionMismatch = 1,
    TokenMismatch = 2,
    UnsupportedMode = 3,
    UnsupportedFormat = 4,
    NotPeer = 5
};

void appendLengthPrefixedText (Bytes& bytes, const juce::String& text, int maxBytes);

// A token field: ASCII up to the first zero byte or the field's end.
juce::String readTokenField (const char* bytes, int fieldLength);

const char* modeLabel (AudioQualityMode mode) noexcept;
const char* connectionStateName (int state) noexcept;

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

} // namespace SonvaleWire
