#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

// What the host's audio looks like, written by the host and audio threads and read by the
// network thread for packet headers and mode acknowledgements.
struct StreamFormat
{
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<int> numChannels { 2 };
    std::atomic<int> blockSize { 0 };
    std::atomic<juce::uint64> samplesProcessed { 0 };

    // The ring's interleaving: a count of 0 is read as stereo.
    static int channelsInRingFor (int channelCount) noexcept { return channelCount > 0 ? channelCount : 2; }
    int channelsInRing() const noexcept { return channelsInRingFor (numChannels.load()); }
};
