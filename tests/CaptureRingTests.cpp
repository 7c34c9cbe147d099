#include "CaptureRing.h"
#include "TestSupport.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace
{
constexpr int capacity = CaptureRing::ringSize - 1;

float floatWithBits (juce::uint32 bits)
{
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

juce::uint32 bitsOf (float value)
{
    juce::uint32 bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

// Index of the first sample whose bits differ, or -1 when both hold the same bits throughout.
long firstBitMismatch (const std::vector<float>& actual, const std::vector<float>& expected)
{
    if (actual.size() != expected.size())
        return (long) std::min (actual.size(), expected.size());

    for (size_t i = 0; i < actual.size(); ++i)
        if (bitsOf (actual[i]) != bitsOf (expected[i]))
            return (long) i;

    return -1;
}

bool write (CaptureRing& ring, const juce::AudioBuffer<float>& block)
{
    return ring.write (block.getArrayOfReadPointers(), block.getNumChannels(), block.getNumSamples());
}

std::vector<float> readAll (CaptureRing& ring)
{
    std::vector<float> out ((size_t) ring.getNumReady());
    EXPECT_TRUE (ring.read (out.data(), (int) out.size()));
    return out;
}

// A fresh ring whose positions both stand at the given offset, with every slot before it holding
// a value no block writes, so a sample that lands in the wrong place shows when read back.
std::unique_ptr<CaptureRing> makeRingPositionedAt (int offset)
{
    auto ring = std::make_unique<CaptureRing>();

    if (offset > 0)
    {
        juce::AudioBuffer<float> filler (1, offset);
        juce::FloatVectorOperations::fill (filler.getWritePointer (0), -12345.0f, offset);
        EXPECT_TRUE (write (*ring, filler));
        ring->discardBuffered();
    }

    return ring;
}
} // namespace

TEST (CaptureRing, BlocksWrittenAroundTheEndReadBackBitForBit)
{
    constexpr int frames = 16;
    constexpr int blocksBeforeTheEnd = 3;

    for (int channels : { 1, 2, 3 })
    {
        const auto first = makeAwkwardBlock (channels, frames);
        auto second = makeAwkwardBlock (channels, frames);
        second.reverse (0, frames);

        auto expected = interleave (first);
        const auto tail = interleave (second);
        expected.insert (expected.end(), tail.begin(), tail.end());

        const auto blockSamples = channels * frames;

        // Every offset from a few blocks before the end up to the last slot, so each split of a
        // block between the end and the start occurs, at frame boundaries and inside frames.
        for (int offset = CaptureRing::ringSize - blocksBeforeTheEnd * blockSamples; offset < CaptureRing::ringSize;
             ++offset)
        {
            SCOPED_TRACE (juce::String (channels) + " channels written at offset " + juce::String (offset));
            auto ring = makeRingPositionedAt (offset);

            ASSERT_TRUE (write (*ring, first));
            ASSERT_TRUE (write (*ring, second));
            ASSERT_EQ (ring->getNumReady(), 2 * blockSamples);

            EXPECT_EQ (firstBitMismatch (readAll (*ring), expected), -1);
            EXPECT_EQ (ring->getNumReady(), 0);
        }
    }
}

TEST (CaptureRing, BlockThatDoesNotFitIsDroppedWholeAndCounted)
{
    struct Case
    {
        const char* name;
        int freeBefore, channels, frames;
        bool written;
    };

    const Case cases[] = {
        { "stereo block filling the last slots", 128, 2, 64, true },
        { "stereo block one sample too big", 127, 2, 64, false },
        { "mono block one sample too big", 99, 1, 100, false },
        { "block larger than the whole ring, ring empty", capacity, 2, CaptureRing::ringSize, false },
        { "block of no frames", 10, 2, 0, false },
        { "block of no channels", 10, 0, 64, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CaptureRing ring;

        // What is already buffered, which a partial write must neither overwrite nor extend.
        const auto buffered = makeAwkwardBlock (1, capacity - c.freeBefore);
        if (buffered.getNumSamples() > 0)
        {
            ASSERT_TRUE (write (ring, buffered));
        }
        ASSERT_EQ (ring.getFreeSpace(), c.freeBefore);

        juce::AudioBuffer<float> block (juce::jmax (1, c.channels), c.frames);
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), 7.0f + (float) ch, c.frames);

        const auto isEmpty = c.channels == 0 || c.frames == 0;
        EXPECT_EQ (ring.write (block.getArrayOfReadPointers(), c.channels, c.frames), c.written);
        EXPECT_EQ (ring.getNumDroppedBlocks(), (c.written || isEmpty) ? 0u : 1u);

        auto expected = interleave (buffered);
        if (c.written)
        {
            const auto blockSamples = interleave (block);
            expected.insert (expected.end(), blockSamples.begin(), blockSamples.end());
        }

        EXPECT_EQ (ring.getNumReady(), (int) expected.size());
        EXPECT_EQ (firstBitMismatch (readAll (ring), expected), -1);
    }
}

TEST (CaptureRing, ABlockThatFitsAfterADroppedOneIsWrittenWhole)
{
    CaptureRing ring;
    ASSERT_TRUE (write (ring, makeNumberedBlock (1, capacity - 127)));
    ring.discardBuffered();
    ASSERT_TRUE (write (ring, makeNumberedBlock (1, capacity - 127, 1.0e6f)));

    EXPECT_FALSE (write (ring, makeNumberedBlock (2, 64)));
    const auto small = makeAwkwardBlock (2, 63);
    EXPECT_TRUE (write (ring, small));
    EXPECT_EQ (ring.getNumDroppedBlocks(), 1u);

    auto everything = readAll (ring);
    ASSERT_EQ (everything.size(), (size_t) capacity - 1);
    const std::vector<float> tail (everything.end() - 126, everything.end());
    EXPECT_EQ (firstBitMismatch (tail, interleave (small)), -1);
}

TEST (CaptureRing, ReadTakesExactlyWhatIsAskedOrNothing)
{
    CaptureRing ring;
    const auto block = makeNumberedBlock (2, 10);
    ASSERT_TRUE (write (ring, block));
    const auto expected = interleave (block);

    std::vector<float> destination (32, -1.0f);
    EXPECT_FALSE (ring.read (destination.data(), 21));
    EXPECT_EQ (ring.getNumReady(), 20);
    EXPECT_EQ (destination, std::vector<float> (32, -1.0f));

    EXPECT_TRUE (ring.read (destination.data(), 8));
    EXPECT_TRUE (ring.read (destination.data() + 8, 12));
    destination.resize (20);
    EXPECT_EQ (destination, expected);
    EXPECT_EQ (ring.getNumReady(), 0);
}

TEST (CaptureRing, ARequestedResetWaitsForTheReader)
{
    CaptureRing ring;
    ASSERT_TRUE (write (ring, makeNumberedBlock (2, 32)));

    ring.requestReset();
    EXPECT_TRUE (ring.isResetPending());
    EXPECT_EQ (ring.getNumReady(), 64) << "only the reader moves the read position";

    EXPECT_TRUE (ring.applyRequestedReset());
    EXPECT_FALSE (ring.isResetPending());
    EXPECT_EQ (ring.getNumReady(), 0);
    EXPECT_FALSE (ring.applyRequestedReset());

    const auto next = makeNumberedBlock (2, 5, 100.0f);
    ASSERT_TRUE (write (ring, next));
    EXPECT_EQ (readAll (ring), interleave (next));
}

// One thread writes blocks without pause while another reads in chunks of every size and resets
// the ring, asked for both by itself and by the writer's thread. Every sample carries its place
// in the stream, so the reader sees at once a sample that was never written for this stream: one
// left over from an earlier lap of the ring, from before a reset, or out of order.
TEST (CaptureRing, ResetsDuringWritesNeverLetStaleContentCountAsReady)
{
    // Stereo blocks alternate with mono blocks of odd length, which makes the write position odd at
    // times, so stereo blocks also split inside a frame at the end of the ring.
    constexpr int stereoFrames = 255, monoFrames = 127;
    constexpr juce::int64 stereoSamples = 2 * stereoFrames, samplesPerPair = stereoSamples + monoFrames;
    constexpr juce::int64 blocksToWrite = 2 * (std::numeric_limits<juce::uint32>::max() / samplesPerPair);

    // Block b's sample at interleaved position i holds, as its bit pattern, the number of samples in
    // all blocks before b, plus i.
    struct Place
    {
        juce::int64 block, offset, length;
    };
    auto placeOf = [] (juce::int64 value)
    {
        const auto pair = value / samplesPerPair, rest = value % samplesPerPair;
        return rest < stereoSamples ? Place { 2 * pair, rest, stereoSamples }
                                    : Place { 2 * pair + 1, rest - stereoSamples, monoFrames };
    };

    CaptureRing ring;
    std::atomic<juce::int64> blocksFinished { 0 };
    std::atomic<bool> stop { false };

    std::thread writer (
        [&]
        {
            juce::AudioBuffer<float> stereo (2, stereoFrames), mono (1, monoFrames);
            juce::uint32 value = 0;

            for (juce::int64 block = 0; block < blocksToWrite && !stop; ++block)
            {
                auto& buffer = (block % 2 == 0) ? stereo : mono;
                const auto channels = buffer.getNumChannels();
                for (int c = 0; c < channels; ++c)
                {
                    auto* samples = buffer.getWritePointer (c);
                    for (int f = 0; f < buffer.getNumSamples(); ++f)
                        samples[f] = floatWithBits (value + (juce::uint32) (f * channels + c));
                }
                value += (juce::uint32) (channels * buffer.getNumSamples());

                if (!write (ring, buffer))
                    std::this_thread::yield();
                blocksFinished.store (block + 1, std::memory_order_release);

                if (block % 997 == 0)
                    ring.requestReset();
            }
        });

    juce::Random random (42);
    std::vector<float> chunk (4096);
    Place last { -1, 0, 1 };
    auto atBlockStart = true;
    juce::int64 earliestAllowedBlock = 0;
    long resets = 0, samplesChecked = 0, faults = 0;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 1000.0;

    while (juce::Time::getMillisecondCounterHiRes() < deadline && blocksFinished.load() < blocksToWrite && faults == 0)
    {
        if (random.nextInt (8) == 0)
            ring.requestReset();

        const auto finishedBeforeReset = blocksFinished.load (std::memory_order_acquire);
        if (ring.applyRequestedReset())
        {
            // Every block finished before the reset is gone, and the rest of a block partly read.
            ++resets;
            atBlockStart = true;
            earliestAllowedBlock = juce::jmax (earliestAllowedBlock, finishedBeforeReset);
        }

        const auto wanted = 1 + random.nextInt (juce::jmin ((int) chunk.size(), juce::jmax (1, ring.getNumReady())));
        if (!ring.read (chunk.data(), wanted))
            continue;

        for (int i = 0; i < wanted && faults == 0; ++i, ++samplesChecked)
        {
            const auto place = placeOf (bitsOf (chunk[(size_t) i]));

            // Blocks that did not fit were dropped whole, so any later block may start next.
            const auto expected = atBlockStart ? (place.offset == 0 && place.block >= earliestAllowedBlock)
                                               : (place.block == last.block && place.offset == last.offset + 1);
            if (!expected)
            {
                ++faults;
                ADD_FAILURE() << "read block " << place.block << " sample " << place.offset << " after block "
                              << last.block << " sample " << last.offset << (atBlockStart ? ", at a block start" : "");
            }

            last = place;
            atBlockStart = place.offset + 1 == place.length;
            if (atBlockStart)
                earliestAllowedBlock = place.block + 1;
        }
    }

    stop = true;
    writer.join();

    EXPECT_GT (resets, 10);
    EXPECT_GT (samplesChecked, 10000);
}
