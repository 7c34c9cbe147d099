/*
 * Checks StreamComparison on recordings built from a seeded noise buffer: the sent stream is the
 * noise, an excerpt of it is the recording, and single-bit flips or cleared spans make the
 * differences. findStart must locate the excerpt's offset, and compareFrom then counts differing
 * frames from there. The log parsers, packetLatencies and summarise get small hand-made inputs
 * whose results are traced by hand in the tests' own comments and values.
 */
#include "StreamComparison.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Seeded, so every call with the same arguments gives the same samples, each in [-0.5, 0.5)
// because nextFloat returns values in [0, 1).
juce::AudioBuffer<float> noise (int channels, int frames, int seed = 7)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            buffer.setSample (c, f, random.nextFloat() - 0.5f);
    return buffer;
}

// Copies frames start to start + frames - 1 of every channel, so the excerpt begins at a known
// offset of the source.
juce::AudioBuffer<float> excerpt (const juce::AudioBuffer<float>& source, int start, int frames)
{
    juce::AudioBuffer<float> out (source.getNumChannels(), frames);
    for (int c = 0; c < source.getNumChannels(); ++c)
        out.copyFrom (c, 0, source, c, start, frames);
    return out;
}

// Flips the lowest mantissa bit through the float's bit pattern. This is the smallest change a
// sample can take, so only an exact comparison sees it.
void flipLowestBit (juce::AudioBuffer<float>& buffer, int channel, int frame)
{
    auto* sample = buffer.getWritePointer (channel) + frame;
    juce::uint32 bits;
    std::memcpy (&bits, sample, sizeof (bits));
    bits ^= 1u;
    std::memcpy (sample, &bits, sizeof (bits));
}
} // namespace

TEST (StreamComparison, FindsWhereTheRecordingStartsAndConfirmsEveryBit)
{
    const auto sent = noise (2, 4000);
    const auto received = excerpt (sent, 1234, 2000);

    const auto start = StreamComparison::findStart (sent, received);
    ASSERT_TRUE (start.has_value());
    EXPECT_EQ (*start, 1234);

    const auto match = StreamComparison::compareFrom (sent, received, *start);
    EXPECT_TRUE (match.isExact());
    EXPECT_EQ (match.framesCompared, 2000);
}

TEST (StreamComparison, OneFlippedBitAnywhereIsADifference)
{
    const auto sent = noise (2, 4000);

    // Frames 0 and 63 lie in the first 64 frames, the probe findStart matches on; 64 and 1999, the
    // excerpt's last frame, lie after it.
    for (int frame : { 0, 63, 64, 1999 })
    {
        auto received = excerpt (sent, 100, 2000);
        flipLowestBit (received, 1, frame);

        const auto start = StreamComparison::findStart (sent, received);
        if (frame < 64)
        {
            EXPECT_FALSE (start.has_value()) << "a flip inside the probe hides the start, frame " << frame;
            continue;
        }

        ASSERT_TRUE (start.has_value());
        const auto match = StreamComparison::compareFrom (sent, received, *start);
        EXPECT_FALSE (match.isExact());
        EXPECT_EQ (match.mismatchedFrames, 1);
        EXPECT_EQ (match.firstMismatch, frame);
    }
}

TEST (StreamComparison, SilenceForLostAudioAndFramesPastTheEndAreDifferences)
{
    const auto sent = noise (1, 1000);

    auto withGap = excerpt (sent, 200, 600);
    // Zeroes 128 frames from received frame 300, so frames 300 to 427 differ and the first
    // mismatch is reported as a received frame.
    withGap.clear (0, 300, 128);
    auto match = StreamComparison::compareFrom (sent, withGap, 200);
    EXPECT_EQ (match.mismatchedFrames, 128);
    EXPECT_EQ (match.firstMismatch, 300);

    // With start 600 the 600 received frames face sent frames 600 to 1199. The first 400 are other
    // noise and the last 200 lie past the sent buffer's 1000 frames, so all 600 count.
    match = StreamComparison::compareFrom (sent, excerpt (sent, 200, 600), 600);
    EXPECT_EQ (match.mismatchedFrames, 600) << "compared against the wrong stretch and past the end";

    EXPECT_FALSE (StreamComparison::findStart (noise (2, 1000), excerpt (sent, 0, 100)).has_value())
        << "channel counts differ";
}

TEST (StreamComparison, LatencyRunsFromTheBlockThatCarriedEachSampleToThePacketsArrival)
{
    // Blocks of 128 frames every 10 ms; the recording starts at sent frame 256.
    const auto blocks = StreamComparison::parseBlockLog ("0 1000.0\n128 1010.0\n256 1020.0\n384 1030.0\n512 1040.0\n"
                                                         "640 1050.0\n");
    // 256-frame packets: the first spans the blocks at 256 and 384, the second those at 512 and 640.
    const auto packets = StreamComparison::parsePacketLog ("7 0 256 1033.5\n8 256 256 1052.0\n9 512 256 1070.0\n");

    // Packet 7 holds recorded frames 0 to 255, which are sent frames 256 to 511, from the blocks
    // logged at 1020.0 and 1030.0. It arrived at 1033.5, giving 13.5 ms for its oldest sample and
    // 3.5 ms for its newest. Packet 8 gives 1052 - 1040 = 12.0 and 1052 - 1050 = 2.0.
    const auto latencies = StreamComparison::packetLatencies (blocks, packets, 256);

    EXPECT_EQ (latencies.oldestSampleMs, (std::vector<double> { 13.5, 12.0 }))
        << "the third packet lies beyond the logged blocks";
    EXPECT_EQ (latencies.newestSampleMs, (std::vector<double> { 3.5, 2.0 }));
}

TEST (StreamComparison, SummaryUsesNearestRankPercentiles)
{
    std::vector<double> values;
    // Pushed from 100 down to 1, so summarise has to order the values itself.
    for (int i = 100; i >= 1; --i)
        values.push_back (i);

    const auto summary = StreamComparison::summarise (values);
    EXPECT_EQ (summary.count, 100u);
    // Nearest rank: the median is the 50th of the 100 sorted values (0.5 × 100), which is 50, and
    // p99 the 99th, which is 99.
    EXPECT_EQ (summary.median, 50.0);
    EXPECT_EQ (summary.p99, 99.0);
    EXPECT_EQ (summary.max, 100.0);

    EXPECT_EQ (StreamComparison::summarise ({ 4.0 }).p99, 4.0);
    EXPECT_EQ (StreamComparison::summarise ({}).count, 0u);
}
