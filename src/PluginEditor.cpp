#include "PluginEditor.h"

SonvaleEditor::SonvaleEditor (SonvaleProcessor& processorToShow)
    : juce::AudioProcessorEditor (processorToShow), processor (processorToShow)
{
    setSize (520, 420);
}

void SonvaleEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xff0f090a)); }
