/*
 * Command-line entry for the host tool. It either scans a VST3 bundle and prints what each plug-in
 * in it reports, or parses playback options and hands them to playThroughPlugin together with a
 * stop flag that Ctrl-C and SIGTERM set. --scan with a following argument takes precedence over
 * --play. Anything else prints the usage text. Exit status 2 marks bad usage or bad options, 1 a
 * failed scan, and otherwise it is whatever playback returns.
 */
#include "Playback.h"

#include <atomic>
#include <csignal>
#include <iostream>

namespace
{
// Set from the signal handler and passed by reference to playback, so a signal arriving mid-run
// reaches the playing code.
std::atomic<bool> stopRequested { false };

// The handler does nothing but set the flag; ending the run is left to the code that reads it.
void requestStop (int) { stopRequested = true; }

void printUsage()
{
    std::cerr << "usage: sonvale-host --scan BUNDLE.vst3\n"
                 "       sonvale-host --play BUNDLE.vst3 [options]\n"
                 "  --scan               list the plug-ins in the bundle as a VST3 host sees them\n"
                 "  --play               play audio through the bundle's plug-in in real-time-paced blocks\n"
                 "  --input FILE.wav     play this file (default: a generated signal)\n"
                 "  --signal NAME        the generated signal: noisy-tone (default: tones with noise under\n"
                 "                       them) or marked-tone (1 kHz; on the second channel a 3 kHz burst\n"
                 "                       every 100 ms)\n"
                 "  --rate HZ            sample rate (default: the file's, or 48000)\n"
                 "  --block FRAMES       frames per block (default 256)\n"
                 "  --channels 1|2       mono or stereo bus (default: the file's, or 2)\n"
                 "  --seconds N          how long to play (default: the whole file, or 5)\n"
                 "  --record-input FILE  write what was fed to the plug-in as 32-bit float WAV\n"
                 "  --block-log FILE     one line per block: its first frame, and the millisecond counter\n"
                 "                       when it entered processBlock\n";
}

// Returns 1 when the path does not exist or holds no plug-in. It also returns 1 at the first
// plug-in that cannot be instantiated, which ends the listing there. Otherwise it returns 0.
int scanBundle (const juce::String& bundlePath)
{
    if (!juce::File (bundlePath).exists())
    {
        std::cerr << "sonvale-host: no such bundle: " << bundlePath << "\n";
        return 1;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    // pluginFileToLoad turns a bundle folder into the module inside it where the platform needs
    // that, so the format is given a path it can load.
    format.findAllTypesForFile (found, pluginFileToLoad (juce::File (bundlePath)).getFullPathName());

    if (found.isEmpty())
    {
        std::cerr << "sonvale-host: no VST3 plug-in found in " << bundlePath << "\n";
        return 1;
    }

    std::cout << "Scanned " << bundlePath << ": " << found.size() << " plug-in(s)\n";

    for (auto* description : found)
    {
        std::cout << "  name:         " << description->name << "\n"
                  << "  manufacturer: " << description->manufacturerName << "\n"
                  << "  version:      " << description->version << "\n"
                  << "  category:     " << description->category << "\n"
                  << "  kind:         " << (description->isInstrument ? "instrument" : "effect") << "\n"
                  << "  channels:     " << description->numInputChannels << " in, " << description->numOutputChannels
                  << " out\n";

        juce::String error;
        // The 48000 Hz rate and 512-frame block are only for this probe instance, which is made
        // just to ask for its parameters, editor and MIDI abilities.
        auto instance = format.createInstanceFromDescription (*description, 48000.0, 512, error);
        if (instance == nullptr)
        {
            std::cout << "  could not be instantiated: " << error << "\n";
            return 1;
        }

        juce::StringArray parameterNames;
        // Each parameter name is cut to at most 64 characters.
        for (auto* parameter : instance->getParameters())
            parameterNames.add (parameter->getName (64));

        // The MIDI field prints "in ", "out", "in out", or "none" when the plug-in neither accepts
        // nor produces MIDI.
        std::cout << "  parameters:   " << parameterNames.joinIntoString (", ") << "\n"
                  << "  editor:       " << (instance->hasEditor() ? "yes" : "no") << "\n"
                  << "  midi:         " << (instance->acceptsMidi() ? "in " : "")
                  << (instance->producesMidi() ? "out" : "")
                  << (instance->acceptsMidi() || instance->producesMidi() ? "" : "none") << "\n";
    }

    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    // Sets up the framework, message manager included, for as long as main runs.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::ArgumentList arguments (argc, argv);

    const auto scanIndex = arguments.indexOfOption ("--scan");
    // --scan needs a following argument; "--scan" given last falls through to the --play check or
    // to usage.
    if (scanIndex >= 0 && scanIndex + 1 < arguments.size())
        return scanBundle (arguments[scanIndex + 1].text);

    if (arguments.containsOption ("--play"))
    {
        PlaybackOptions options;
        const auto error = parsePlaybackOptions (arguments, options);
        if (error.isNotEmpty())
        {
            std::cerr << "sonvale-host: " << error << "\n";
            return 2;
        }

        // Handlers are installed only for playback, and only after the options are valid, so
        // scanning and usage keep the default Ctrl-C behaviour.
        std::signal (SIGINT, requestStop);
        std::signal (SIGTERM, requestStop);
        return playThroughPlugin (options, stopRequested);
    }

    printUsage();
    return 2;
}
