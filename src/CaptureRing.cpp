#include "CaptureRing.h"

CaptureRing::CaptureRing() { audioRing.assign ((size_t) ringSize, 0.0f); }

bool CaptureRing::write (const float* const* source, int channels, int frames) noexcept
{
    const auto total = channels * frames;
    if (total <= 0)
        return true;

    if (audioFifo.getFreeSpace() < total)
    {
        droppedBlocks.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    int start1, size1, start2, size2;
    audioFifo.prepareToWrite (total, start1, size1, start2, size2);
    if (size1 + size2 != total)
    {
        droppedBlocks.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    auto* ring = audioRing.data();
    int i = 0;

    for (int frame = 0; frame < frames; ++frame)
        for (int channel = 0; channel < channels; ++channel, ++i)
            ring[i < size1 ? start1 + i : start2 + (i - size1)] = source[channel][frame];

    audioFifo.finishedWrite (total);
    return true;
}

bool CaptureRing::read (float* destination, int numSamples) noexcept
{
    int start1, size1, start2, size2;
    audioFifo.prepareToRead (numSamples, start1, size1, start2, size2);

    // Only whole reads count; a short one would leave stale samples in the destination.
    if (size1 + size2 < numSamples)
        return false;

    const auto* ring = audioRing.data();
    std::copy (ring + start1, ring + start1 + size1, destination);
    std::copy (ring + start2, ring + start2 + size2, destination + size1);
    audioFifo.finishedRead (size1 + size2);
    return true;
}

bool CaptureRing::applyRequestedReset() noexcept
{
    if (!resetRequested.exchange (false))
        return false;

    discardBuffered();
    return true;
}
