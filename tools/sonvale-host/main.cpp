#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

namespace
{
void printUsage()
{
    std::cerr << "usage: sonvale-host --scan BUNDLE.vst3\n"
                 "  --scan  list the plug-ins in the bundle as a VST3 host sees them\n";
}

int scanBundle (const juce::String& bundlePath)
{
    if (!juce::File (bundlePath).exists())
    {
        std::cerr << "sonvale-host: no such bundle: " << bundlePath << "\n";
        return 1;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath);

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
        auto instance = format.createInstanceFromDescription (*description, 48000.0, 512, error);
        if (instance == nullptr)
        {
            std::cout << "  could not be instantiated: " << error << "\n";
            return 1;
        }

        juce::StringArray parameterNames;
        for (auto* parameter : instance->getParameters())
            parameterNames.add (parameter->getName (64));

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
    juce::ScopedJuceInitialiser_GUI juce;
    juce::ArgumentList arguments (argc, argv);

    const auto scanIndex = arguments.indexOfOption ("--scan");
    if (scanIndex >= 0 && scanIndex + 1 < arguments.size())
        return scanBundle (arguments[scanIndex + 1].text);

    printUsage();
    return 2;
}
