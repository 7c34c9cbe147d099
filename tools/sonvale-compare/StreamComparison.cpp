/*
 * Aligns a received recording with the sent audio, compares the two bit for bit, and turns the
 * host's block log and the receiver's packet log into per-packet latencies with a summary.
 * findStart yields the sent frame where the received audio begins; compareFrom and packetLatencies
 * take that offset to map received frames onto sent ones. Samples are compared with memcmp on
 * their float bits, so 0.0 and -0.0 count as different.
 */
#include "StreamComparison.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace StreamComparison
{
namespace
{
// Uses a's channel count for both buffers, so callers check sameShape first.
bool framesEqual (const juce::AudioBuffer<float>& a, juce::int64 frameA, const juce::AudioBuffer<float>& b,
                  juce::int64 frameB)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c) + frameA, b.getReadPointer (c) + frameB, sizeof (float)) != 0)
            return false;
    return true;
}

bool sameShape (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // A buffer with no channels never matches anything.
    return a.getNumChannels() == b.getNumChannels() && a.getNumChannels() > 0;
}
} // namespace

std::optional<juce::int64> findStart (const juce::AudioBuffer<float>& sent, const juce::AudioBuffer<float>& received,
                                      int probeFrames)
{
    if (!sameShape (sent, received) || received.getNumSamples() == 0)
        return std::nullopt;

    const auto probe = (juce::int64) juce::jmin (probeFrames, received.getNumSamples());

    // Tries each start in turn and returns the first that fits; a sent buffer shorter than the
    // probe gives none. Example: 1000 sent frames and a 64-frame probe try starts 0 to 936.
    for (juce::int64 start = 0; start + probe <= sent.getNumSamples(); ++start)
    {
        juce::int64 f = 0;
        while (f < probe && framesEqual (sent, start + f, received, f))
            ++f;

        if (f == probe)
            return start;
    }

    return std::nullopt;
}

Match compareFrom (const juce::AudioBuffer<float>& sent, const juce::AudioBuffer<float>& received,
                   juce::int64 sentStart)
{
    Match match;
    if (!sameShape (sent, received))
        return match;

    match.framesCompared = received.getNumSamples();

    for (juce::int64 f = 0; f < received.getNumSamples(); ++f)
    {
        const auto sentFrame = sentStart + f;
        // Frames mapped before sent frame 0, as with a negative sentStart, also count as
        // mismatches.
        if (sentFrame >= 0 && sentFrame < sent.getNumSamples() && framesEqual (sent, sentFrame, received, f))
            continue;

        ++match.mismatchedFrames;
        if (match.firstMismatch < 0)
            match.firstMismatch = f;
    }

    return match;
}

std::vector<BlockEntry> parseBlockLog (const juce::String& text)
{
    std::vector<BlockEntry> blocks;
    for (auto& line : juce::StringArray::fromLines (text))
    {
        // Each line splits on spaces into first frame and time in ms; lines with fewer than two
        // fields are skipped.
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        if (fields.size() >= 2)
            blocks.push_back ({ fields[0].getLargeIntValue(), fields[1].getDoubleValue() });
    }

    // Sorted because packetLatencies finds blocks by binary search.
    std::sort (blocks.begin(), blocks.end(), [] (auto& a, auto& b) { return a.firstFrame < b.firstFrame; });
    return blocks;
}

std::vector<PacketArrival> parsePacketLog (const juce::String& text)
{
    std::vector<PacketArrival> packets;
    for (auto& line : juce::StringArray::fromLines (text))
    {
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        // The first field is unused; the next three are first frame, frame count and arrival time.
        if (fields.size() >= 4)
            packets.push_back ({ fields[1].getLargeIntValue(), fields[2].getIntValue(), fields[3].getDoubleValue() });
    }
    return packets;
}

Latencies packetLatencies (const std::vector<BlockEntry>& blocks, const std::vector<PacketArrival>& packets,
                           juce::int64 sentStart)
{
    Latencies latencies;
    if (blocks.empty())
        return latencies;

    // The block holding a sent frame is the last one that begins at or before it.
    const auto entryTimeOf = [&blocks] (juce::int64 frame) -> std::optional<double>
    {
        auto next = std::upper_bound (blocks.begin(), blocks.end(), frame,
                                      [] (juce::int64 f, const BlockEntry& block) { return f < block.firstFrame; });
        if (next == blocks.begin())
            return std::nullopt;
        return std::prev (next)->timeMs;
    };

    // One past the logged audio, taking the last block's length from the gap before it, or 1 frame
    // for a single block. Example: blocks at 0, 512 and 1024 give 1536.
    const auto lastLoggedFrame =
        blocks.back().firstFrame
        + (blocks.size() > 1 ? blocks.back().firstFrame - blocks[blocks.size() - 2].firstFrame : 1);

    for (auto& packet : packets)
    {
        const auto first = sentStart + packet.firstFrame;
        const auto last = first + packet.frames - 1;
        if (first < 0 || last >= lastLoggedFrame)
            continue;

        const auto oldest = entryTimeOf (first);
        const auto newest = entryTimeOf (last);
        if (!oldest.has_value() || !newest.has_value())
            continue;

        latencies.oldestSampleMs.push_back (packet.timeMs - *oldest);
        latencies.newestSampleMs.push_back (packet.timeMs - *newest);
    }

    return latencies;
}

Summary summarise (std::vector<double> values)
{
    Summary summary;
    summary.count = values.size();
    if (values.empty())
        return summary;

    // values arrives by value, so sorting leaves the caller's vector untouched.
    std::sort (values.begin(), values.end());

    // Nearest rank: the smallest value with at least the given share of values at or below it.
    const auto rank = [&values] (double share)
    {
        // With 10 values the median index is ceil(5) - 1 = 4 and p99 is ceil(9.9) - 1 = 9, the
        // largest; the clamp covers shares rounding to 0 or past the end.
        const auto index = (size_t) std::ceil (share * (double) values.size());
        return values[juce::jlimit ((size_t) 0, values.size() - 1, index == 0 ? 0 : index - 1)];
    };

    summary.median = rank (0.5);
    summary.p99 = rank (0.99);
    summary.max = values.back();
    return summary;
}
} // namespace StreamComparison
