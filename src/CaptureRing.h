#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

// The lock-free ring between the audio thread (the one writer) and the network thread (the one
// reader): samples interleaved frame by frame, whole blocks or nothing.
class CaptureRing
{
public:
    static constexpr int ringSize = 192000;

    CaptureRing();

    // Audio thread. False when the block did not fit and was dropped whole.
    bool write (const float* const* channels, int numChannels, int numFrames) noexcept;

    // Reader. Copies exactly numSamples in ring order, or nothing when fewer are ready.
    bool read (float* destination, int numSamples) noexcept;
    int getNumReady() const noexcept { return audioFifo.getNumReady(); }
    int getFreeSpace() const noexcept { return audioFifo.getFreeSpace(); }

    // Only the reader moves the read position, so a reset asked for on another thread is
    // carried out by the reader before it next reads. True when a reset was carried out.
    void requestReset() noexcept { resetRequested = true; }
    bool applyRequestedReset() noexcept;
    bool isResetPending() const noexcept { return resetRequested; }

    // Reader: skips the read position up to the writer's. A write in progress simply lands after it.
    void discardBuffered() noexcept { audioFifo.finishedRead (audioFifo.getNumReady()); }

    juce::uint64 getDroppedBlocks() const noexcept { return droppedBlocks.load (std::memory_order_relaxed); }

private:
    friend struct CaptureRingTestAccess;

    juce::AbstractFifo audioFifo { ringSize };
    std::vector<float> audioRing;
    std::atomic<bool> resetRequested { false };
    std::atomic<juce::uint64> droppedBlocks { 0 };

    JUCE_DECLARE_NON_COPYABLE (CaptureRing)
};
