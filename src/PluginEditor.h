#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

class SonvaleEditor : public juce::AudioProcessorEditor
{
public:
    explicit SonvaleEditor (SonvaleProcessor& processorToShow);

    void paint (juce::Graphics& g) override;

private:
    SonvaleProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SonvaleEditor)
};
