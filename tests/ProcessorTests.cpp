/*
 * Tests the processor as a whole: its host-facing defaults, bit-exact pass-through, the capture of
 * interleaved samples into the ring, dropping whole blocks that do not fit, and the rules for
 * starting and stopping a stream. Most tests use PairedProcessor, which holds the UDP port so that
 * no network thread runs and the test reads the ring itself through Access::readAll. Because no
 * reader runs there, a FIFO reset that setStreaming or prepareToPlay asks for stays pending until
 * the test applies it with applyRequestedFifoReset. Tests that need the network thread build a
 * plain processor instead.
 */
#include "TestSupport.h"

#include <cstring>

namespace
{
using Access = SonvaleProcessorTestAccess;

// A processor whose phone counts as paired, so that setStreaming works, streaming into an empty
// ring that the test reads itself: no network thread runs to take the samples away.
struct PairedProcessor : ::testing::Test
{
    // Declared before the processor so that it is constructed first: the port is already taken
    // when the processor's constructor tries to bind it, which is what keeps the network thread
    // from starting.
    PortSquatter squatter;
    SonvaleProcessor processor;

    // The order matters: setStreaming only takes effect from Ready, and starting asks for a ring
    // reset that must be applied here so that every test begins with an empty ring.
    void SetUp() override
    {
        // If the port could not be held, a network thread would compete with the test for the
        // ring's samples.
        ASSERT_TRUE (squatter.bound);
        ASSERT_FALSE (Access::isNetworkThreadRunning (processor));
        Access::setConnectionState (processor, SonvaleProcessor::Ready);
        processor.setStreaming (true);
        Access::applyRequestedFifoReset (processor);
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
    }
};

// memcmp compares bit patterns, so values that are equal as floats but differ in their bits, such
// as 0.0 and -0.0, count as different here.
bool bitIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;

    return true;
}
} // namespace

TEST (Processor, HostFacingDefaults)
{
    SonvaleProcessor processor;

    EXPECT_EQ (processor.getName(), "Sonvale");
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "Default");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Waiting);
    EXPECT_EQ (Access::sampleRate (processor), 44100.0);
    EXPECT_EQ (Access::blockSize (processor), 0);
    EXPECT_EQ (Access::numChannels (processor), 2);
    // One slot of the FIFO always stays free, so an empty ring reports ringSize - 1.
    EXPECT_EQ (Access::freeSpace (processor), SonvaleProcessor::ringSize - 1);
    EXPECT_EQ (processor.getBusCount (true), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
}

// Runs every combination of one or two channels with streaming off and on; the state is set to
// Ready on each pass so that setStreaming is accepted, and the MIDI event must come through
// unchanged alongside the audio.
TEST (Processor, PassThroughIsBitExactWhetherStreamingOrNot)
{
    SonvaleProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    for (bool streaming : { false, true })
        for (int channels : { 1, 2 })
        {
            SCOPED_TRACE (juce::String (channels) + " channels, streaming " + (streaming ? "on" : "off"));
            Access::setConnectionState (processor, SonvaleProcessor::Ready);
            processor.setStreaming (streaming);

            auto block = makeAwkwardBlock (channels, 512);
            juce::AudioBuffer<float> original;
            original.makeCopyOf (block);
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 3);

            processor.processBlock (block, midi);

            EXPECT_TRUE (bitIdentical (block, original));
            EXPECT_EQ (midi.getNumEvents(), 1);
        }
}

// samplesProcessed counts frames: two mono blocks of 100 give 200. With no stream running, nothing
// is queued and the ring storage is not even touched, so its first slot still holds zero.
TEST (Processor, BlocksCountAndSetChannelsEvenWhenNotStreaming)
{
    SonvaleProcessor processor;
    auto block = makeNumberedBlock (1, 100);
    juce::MidiBuffer midi;

    processor.processBlock (block, midi);
    processor.processBlock (block, midi);

    EXPECT_EQ (Access::numChannels (processor), 1);
    EXPECT_EQ (Access::samplesProcessed (processor), 200u);
    EXPECT_EQ (Access::numReady (processor), 0);
    EXPECT_EQ (Access::ringStorage (processor)[0], 0.0f);
}

// Two channels of 64 frames queue 128 samples. A new prepareToPlay keeps the stream running and
// keeps the frame count at 64; instead of emptying the ring directly, it asks the reader to do so.
TEST_F (PairedProcessor, PrepareToPlayStoresRateAndBlockSizeAndEmptiesTheRing)
{
    auto block = makeNumberedBlock (2, 64);
    process (block);
    ASSERT_EQ (Access::numReady (processor), 128);

    processor.prepareToPlay (96000.0, 256);
    EXPECT_EQ (Access::sampleRate (processor), 96000.0);
    EXPECT_EQ (Access::blockSize (processor), 256);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Streaming);
    EXPECT_EQ (Access::samplesProcessed (processor), 64u);

    // The reader carries the reset out before it next reads.
    EXPECT_TRUE (Access::isFifoResetPending (processor));
    Access::applyRequestedFifoReset (processor);
    EXPECT_EQ (Access::numReady (processor), 0);
}

// Here the port is free, so the network thread runs and is the one that must clear the pending
// reset; waitFor polls until that happens.
TEST (Processor, ResetsAskedForElsewhereAreCarriedOutByTheNetworkThread)
{
    SonvaleProcessor processor;
    ASSERT_TRUE (Access::isNetworkThreadRunning (processor));

    processor.prepareToPlay (48000.0, 128);
    EXPECT_TRUE (waitFor ([&] { return !Access::isFifoResetPending (processor); }));
}

// The offsets 0 and 1000 keep the two blocks' values apart, so the check shows both that each
// block is interleaved frame by frame and that the second follows the first.
TEST_F (PairedProcessor, StereoBlocksAreInterleavedFrameByFrame)
{
    auto first = makeNumberedBlock (2, 64, 0.0f);
    auto second = makeNumberedBlock (2, 32, 1000.0f);
    process (first);
    process (second);

    auto expected = interleave (first);
    auto tail = interleave (second);
    expected.insert (expected.end(), tail.begin(), tail.end());

    EXPECT_EQ (Access::readAll (processor), expected);
    EXPECT_EQ (Access::numChannels (processor), 2);
}

TEST_F (PairedProcessor, MonoBlocksFillTheRingWithChannelZero)
{
    auto block = makeNumberedBlock (1, 100);
    process (block);

    EXPECT_EQ (Access::numChannels (processor), 1);
    EXPECT_EQ (Access::readAll (processor), interleave (block));
}

// Seven slots before the end, 16 stereo frames give 32 samples: the first 7 go to the last slots
// and the other 25 wrap to slots 0 through 24. Both the storage, checked by position modulo
// ringSize, and the read order must match.
TEST_F (PairedProcessor, WriteAcrossTheRingEndIsSplitWithNothingLost)
{
    constexpr int startPosition = SonvaleProcessor::ringSize - 7;
    Access::placeFifoPositionsAt (processor, startPosition);

    auto block = makeNumberedBlock (2, 16);
    process (block);

    const auto expected = interleave (block);
    const auto* ring = Access::ringStorage (processor);

    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (ring[(size_t) ((startPosition + (int) i) % SonvaleProcessor::ringSize)], expected[i])
            << "sample " << i;

    EXPECT_EQ (Access::readAll (processor), expected);
}

TEST_F (PairedProcessor, BlockThatDoesNotFitIsDroppedWhole)
{
    // The FIFO keeps one slot free: after 1499 blocks of 128 samples, 127 slots remain.
    auto big = makeNumberedBlock (2, 64);
    // 1499 blocks of 128 samples are 191872, which leaves 127 free slots plus the one that always
    // stays free.
    for (int i = 0; i < 1499; ++i)
        process (big);

    ASSERT_EQ (Access::freeSpace (processor), 127);
    const auto readyBefore = Access::numReady (processor);

    // A 128-sample block needs one slot more than remains, so it is dropped entirely rather than
    // written in part.
    process (big);
    EXPECT_EQ (Access::numReady (processor), readyBefore);
    EXPECT_EQ (Access::freeSpace (processor), 127);

    // 63 stereo frames are 126 samples, which fit in the 127 free slots; they must be the last
    // samples read back.
    auto small = makeNumberedBlock (2, 63, 5000.0f);
    process (small);
    EXPECT_EQ (Access::numReady (processor), readyBefore + 126);

    auto everything = Access::readAll (processor);
    const auto smallSamples = interleave (small);
    ASSERT_GE (everything.size(), smallSamples.size());
    EXPECT_TRUE (std::equal (smallSamples.begin(), smallSamples.end(), everything.end() - (long) smallSamples.size()));
}

// Stopping keeps what is already queued and captures nothing more, while starting again asks for a
// reset, so a new stream never carries audio from before its start.
TEST_F (PairedProcessor, StartingAgainEmptiesTheRingAndStoppingKeepsIt)
{
    auto block = makeNumberedBlock (2, 64);
    process (block);

    processor.setStreaming (false);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Ready);
    EXPECT_FALSE (Access::isStreamingActive (processor));
    EXPECT_EQ (Access::numReady (processor), 128);

    process (block);
    EXPECT_EQ (Access::numReady (processor), 128) << "nothing is captured while stopped";

    processor.setStreaming (true);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Streaming);
    Access::applyRequestedFifoReset (processor);
    EXPECT_EQ (Access::numReady (processor), 0);

    process (block);
    EXPECT_EQ (Access::readAll (processor), interleave (block)) << "nothing from before the start is left";
}

// While Waiting, with no phone paired, setStreaming is ignored in both directions and processBlock
// queues nothing.
TEST (Processor, SetStreamingWhileWaitingChangesNothing)
{
    SonvaleProcessor processor;

    for (bool shouldStream : { true, false })
    {
        processor.setStreaming (shouldStream);
        EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Waiting);
        EXPECT_FALSE (Access::isStreamingActive (processor));
    }

    auto block = makeNumberedBlock (2, 64);
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
    EXPECT_EQ (Access::numReady (processor), 0);
}

// Only matching mono or stereo on input and output is accepted; disabled buses, mismatched sets
// and every other layout, even one that matches, are refused.
TEST (Processor, BusLayouts)
{
    using Set = juce::AudioChannelSet;

    struct Case
    {
        const char* name;
        Set input, output;
        bool accepted;
    };

    const Case cases[] = {
        { "mono to mono", Set::mono(), Set::mono(), true },
        { "stereo to stereo", Set::stereo(), Set::stereo(), true },
        { "stereo to mono", Set::stereo(), Set::mono(), false },
        { "mono to stereo", Set::mono(), Set::stereo(), false },
        { "disabled input to stereo", Set::disabled(), Set::stereo(), false },
        { "disabled input to mono", Set::disabled(), Set::mono(), false },
        { "disabled both", Set::disabled(), Set::disabled(), false },
        { "LCR to LCR", Set::createLCR(), Set::createLCR(), false },
        { "quadraphonic", Set::quadraphonic(), Set::quadraphonic(), false },
        { "5.1", Set::create5point1(), Set::create5point1(), false },
        { "two discrete", Set::discreteChannels (2), Set::discreteChannels (2), false },
    };

    SonvaleProcessor processor;

    for (auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted) << c.name;
    }
}

// getStateInformation leaves the block it is given untouched, neither clearing nor appending to
// it, and setStateInformation ignores pairing-shaped text as well as a null pointer with size
// zero: the QR payload and the state both stay as they were.
TEST (Processor, StateIsNeitherSavedNorRestored)
{
    SonvaleProcessor processor;
    const auto payload = processor.getQrPayload();

    juce::MemoryBlock state ("keep", 4);
    processor.getStateInformation (state);
    EXPECT_EQ (state, juce::MemoryBlock ("keep", 4));

    juce::MemoryBlock empty;
    processor.getStateInformation (empty);
    EXPECT_EQ (empty.getSize(), 0u);

    const char garbage[] = "sonvale://pair?v=1&host=1.2.3.4&port=1&session=7&token=00000000";
    processor.setStateInformation (garbage, (int) sizeof (garbage));
    processor.setStateInformation (nullptr, 0);

    EXPECT_EQ (processor.getQrPayload(), payload);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Waiting);
}
