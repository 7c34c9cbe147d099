#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

// The lock-free ring between the audio thread (the only writer) and the network thread (the only
// reader). Blocks go in interleaved frame by frame, channel 0 first, each one whole or not at all.
// Only the reader moves the read position: a reset asked for on any other thread is a request
// that the reader carries out before it next reads, by skipping up to the writer's position.
class CaptureRing
{
public:
    static constexpr int ringSize = 192000;

    CaptureRing();

    // Audio thread. Interleaves the block into the ring if all of it fits; a block that does not
    // fit is dropped whole and counted. Returns whether the block was written; an empty block
    // writes nothing and is not counted as dropped.
    bool write (const float* const* channels, int numChannels, int numFrames) noexcept;

    // Reader. Samples that are ready to read.
    int getNumReady() const noexcept;

    // Reader. Copies exactly numSamples samples into destination and frees them, or, when fewer
    // are ready, copies nothing and returns false.
    bool read (float* destination, int numSamples) noexcept;

    // Reader. Empties the ring at once: the read position moves up to the writer's. A block being
    // written at that moment lands after the skip, whole.
    void discardBuffered() noexcept;

    // Any thread. The reader empties the ring the next time it calls applyRequestedReset.
    void requestReset() noexcept;
    bool isResetPending() const noexcept;

    // Reader. Carries out a requested reset, if there is one; true when it did.
    bool applyRequestedReset() noexcept;

    // Any thread. Free room for samples, and blocks dropped since construction because they did
    // not fit.
    int getFreeSpace() const noexcept;
    juce::uint64 getNumDroppedBlocks() const noexcept;

private:
    friend struct SonvaleProcessorTestAccess;

    juce::AbstractFifo audioFifo { ringSize };
    std::vector<float> audioRing;
    std::atomic<bool> resetRequested { false };
    std::atomic<juce::uint64> droppedBlocks { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CaptureRing)
};
