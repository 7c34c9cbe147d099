#pragma once

#include "MarkedTone.h"

#include <juce_audio_processors/juce_audio_processors.h>

// Plays a WAV file or a generated test signal through a VST3 plug-in in blocks paced like a
// DAW's audio thread, with no DAW: the plug-in sees the same calls it would see in a host.
struct PlaybackOptions
{
    enum class Signal
    {
        noisyTone,
        markedTone
    };

    juce::File bundle;
    juce::File input;        // empty: the test signal
    juce::File recordInput;  // what was fed to the plug-in, as 32-bit float WAV
    juce::File blockLog;     // one line per block: its first frame and the time it entered processBlock
    double sampleRate = 0.0; // 0: the file's rate, or 48000 for the test signal
    int blockSize = 256;
    int channels = 0;                  // 0: the file's (at most 2), or 2 for the test signal
    double seconds = 0.0;              // 0: the whole file, or 5 s of test signal
    Signal signal = Signal::noisyTone; // generated when there is no input file
};

// What the framework's VST3 hosting is given for a bundle or module path. On Windows it loads the
// path as a DLL, so a bundle folder stands for the module inside it.
juce::File pluginFileToLoad (const juce::File& bundleOrModule);

// Fills the options from the command line; an error text when they do not make sense.
juce::String parsePlaybackOptions (const juce::ArgumentList& arguments, PlaybackOptions& options);

// Returns the process exit status: 0 when everything was played.
int playThroughPlugin (const PlaybackOptions& options, const std::atomic<bool>& stopRequested);
