#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>
#include <vector>

// Checks a recording of a stream against the audio that was sent: where it starts in the sent
// audio, whether every received sample equals the sent one bit for bit, and how long samples took
// from entering the plug-in to arriving at the receiver.
namespace StreamComparison
{
// The sent frame at which the received audio begins: the first position from which its first
// probeFrames frames (or all of them, if fewer) equal the sent ones in every bit.
std::optional<juce::int64> findStart (const juce::AudioBuffer<float>& sent, const juce::AudioBuffer<float>& received,
                                      int probeFrames = 64);

struct Match
{
    juce::int64 framesCompared = 0;
    juce::int64 mismatchedFrames = 0; // including received frames beyond the end of the sent audio
    juce::int64 firstMismatch = -1;   // received frame index, -1 when all match

    bool isExact() const noexcept { return framesCompared > 0 && mismatchedFrames == 0; }
};

Match compareFrom (const juce::AudioBuffer<float>& sent, const juce::AudioBuffer<float>& received,
                   juce::int64 sentStart);

// When the host handed a block to processBlock, by the block's first frame.
struct BlockEntry
{
    juce::int64 firstFrame = 0;
    double timeMs = 0.0;
};

// When a packet reached the receiver, by its first frame in the recording.
struct PacketArrival
{
    juce::int64 firstFrame = 0;
    int frames = 0;
    double timeMs = 0.0;
};

std::vector<BlockEntry> parseBlockLog (const juce::String& text);
std::vector<PacketArrival> parsePacketLog (const juce::String& text);

struct Latencies
{
    std::vector<double> oldestSampleMs; // per packet, for its first sample: the one that waited longest
    std::vector<double> newestSampleMs; // per packet, for its last sample
};

// Packets whose samples fall outside the logged blocks are left out.
Latencies packetLatencies (const std::vector<BlockEntry>& blocks, const std::vector<PacketArrival>& packets,
                           juce::int64 sentStart);

struct Summary
{
    size_t count = 0;
    double median = 0.0, p99 = 0.0, max = 0.0;
};

Summary summarise (std::vector<double> values);
} // namespace StreamComparison
