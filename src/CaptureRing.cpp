/*
 * Carries audio blocks from the audio thread into a fixed float ring whose positions a
 * juce::AbstractFifo keeps, interleaving planar channels as it writes, and lets the single reader
 * copy out exact sample counts. write asks the FIFO for room for the whole block. The one or two
 * regions it gets may split the block inside a frame, so each is filled from its offset in the
 * block's interleaved sequence. Mono and stereo use loops with the channel count fixed at compile
 * time; other counts use a strided loop per channel. A reset is a flag that only the reader turns
 * into a discard.
 */
#include "CaptureRing.h"

#include <algorithm>

namespace
{
// The host's buffers never overlap the ring, which lets the compiler vectorise these loops
// without run-time overlap checks.
void copyMono (float* __restrict destination, const float* __restrict source, int frames) noexcept
{
    for (int f = 0; f < frames; ++f)
        destination[f] = source[f];
}

void interleaveStereo (float* __restrict destination, const float* __restrict left, const float* __restrict right,
                       int frames) noexcept
{
    for (int f = 0; f < frames; ++f)
    {
        destination[2 * f] = left[f];
        destination[2 * f + 1] = right[f];
    }
}

void interleaveChannel (float* __restrict destination, const float* __restrict source, int stride, int frames) noexcept
{
    for (int f = 0; f < frames; ++f)
        destination[f * stride] = source[f];
}

// Whole frames from firstFrame on; fixedChannels is 1 or 2 for the vectorised paths, or 0 when
// the count is known only at run time.
template <int fixedChannels>
void interleaveFrames (float* destination, const float* const* source, int channels, int firstFrame,
                       int frames) noexcept
{
    if constexpr (fixedChannels == 1)
        copyMono (destination, source[0] + firstFrame, frames);
    else if constexpr (fixedChannels == 2)
        interleaveStereo (destination, source[0] + firstFrame, source[1] + firstFrame, frames);
    else
        for (int c = 0; c < channels; ++c)
            interleaveChannel (destination + c, source[c] + firstFrame, channels, frames);
}

// Samples [first, first + count) of the block's interleaved sequence, written to destination. A
// segment that the FIFO hands out may begin or end inside a frame, since the ring's positions need
// not be multiples of the channel count.
template <int fixedChannels>
void interleaveSegment (float* destination, const float* const* source, int runtimeChannels, int first,
                        int count) noexcept
{
    // Fixing the count at compile time turns the divisions and remainders below into constants for
    // mono and stereo.
    const int channels = fixedChannels > 0 ? fixedChannels : runtimeChannels;
    auto frame = first / channels;

    // A segment starting inside a frame first finishes that frame; e.g. stereo with first = 5
    // writes source[1][2] and continues at frame 3.
    if (const auto firstChannel = first % channels; firstChannel != 0)
    {
        const auto partial = std::min (channels - firstChannel, count);
        for (int c = 0; c < partial; ++c)
            destination[c] = source[firstChannel + c][frame];

        destination += partial;
        count -= partial;
        ++frame;
    }

    // Whole frames in the middle go through the vectorisable loops.
    const auto wholeFrames = count / channels;
    interleaveFrames<fixedChannels> (destination, source, channels, frame, wholeFrames);
    destination += wholeFrames * channels;
    frame += wholeFrames;

    // The rest is the start of one more frame, always from channel 0; e.g. 3 channels and 7
    // samples left give 2 whole frames and then source[0][frame].
    for (int c = 0; c < count - wholeFrames * channels; ++c)
        destination[c] = source[c][frame];
}

template <int fixedChannels>
void interleaveBlock (float* ring, int start1, int size1, int start2, int size2, const float* const* source,
                      int channels) noexcept
{
    // The first region holds the block from sample 0, and the second goes on at sample size1 of
    // the same sequence.
    interleaveSegment<fixedChannels> (ring + start1, source, channels, 0, size1);

    if (size2 > 0)
        interleaveSegment<fixedChannels> (ring + start2, source, channels, size1, size2);
}
} // namespace

// The ring is filled with zeros once; its size never changes, so the pointers taken in write and
// read stay valid.
CaptureRing::CaptureRing() { audioRing.assign ((size_t) ringSize, 0.0f); }

bool CaptureRing::write (const float* const* channels, int numChannels, int numFrames) noexcept
{
    if (numChannels <= 0 || numFrames <= 0)
        return false;

    const auto total = (juce::int64) numChannels * numFrames;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;

    // The product is taken in 64 bits so a huge block cannot overflow int. A block of ringSize
    // samples or more is never asked for, which leaves both sizes 0 and drops it below.
    if (total < ringSize)
        audioFifo.prepareToWrite ((int) total, start1, size1, start2, size2);

    // The FIFO grants less than asked when free space is short, and then nothing of the block is
    // written.
    if (size1 + size2 != total)
    {
        // Only this thread counts, so a relaxed load and store do without a locked add.
        droppedBlocks.store (droppedBlocks.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return false;
    }

    auto* ring = audioRing.data();

    switch (numChannels)
    {
        case 1:
            interleaveBlock<1> (ring, start1, size1, start2, size2, channels, numChannels);
            break;
        case 2:
            interleaveBlock<2> (ring, start1, size1, start2, size2, channels, numChannels);
            break;
        default:
            interleaveBlock<0> (ring, start1, size1, start2, size2, channels, numChannels);
            break;
    }

    // The write position moves only after all samples are in place, so the reader never sees part
    // of a block.
    audioFifo.finishedWrite ((int) total);
    return true;
}

int CaptureRing::getNumReady() const noexcept { return audioFifo.getNumReady(); }

bool CaptureRing::read (float* destination, int numSamples) noexcept
{
    int start1, size1, start2, size2;
    audioFifo.prepareToRead (numSamples, start1, size1, start2, size2);

    // Nothing is consumed when fewer samples are ready, so a later call can read the same samples
    // in full.
    if (size1 + size2 != numSamples)
        return false;

    const auto* ring = audioRing.data();
    std::copy (ring + start1, ring + start1 + size1, destination);
    std::copy (ring + start2, ring + start2 + size2, destination + size1);
    audioFifo.finishedRead (numSamples);
    return true;
}

// Frees only what is ready at this moment; a block whose finishedWrite comes later stays in the
// ring whole.
void CaptureRing::discardBuffered() noexcept { audioFifo.finishedRead (audioFifo.getNumReady()); }

void CaptureRing::requestReset() noexcept { resetRequested = true; }

bool CaptureRing::isResetPending() const noexcept { return resetRequested; }

bool CaptureRing::applyRequestedReset() noexcept
{
    // The flag is cleared before the discard, so two requests made before one call give one
    // discard, while a request made during the discard stays pending for the next call.
    if (!resetRequested.exchange (false))
        return false;

    discardBuffered();
    return true;
}

int CaptureRing::getFreeSpace() const noexcept { return audioFifo.getFreeSpace(); }

juce::uint64 CaptureRing::getNumDroppedBlocks() const noexcept
{
    return droppedBlocks.load (std::memory_order_relaxed);
}
