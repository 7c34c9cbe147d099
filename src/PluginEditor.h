#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The window's palette: every editor colour comes from here, apart from plain white, black and
// transparent black.
namespace Style
{
inline const juce::Colour bgNearBlack{0xff0f090a};
inline const juce::Colour bgCherryBlack{0xff170e10};
inline const juce::Colour cherryBright{0xffff1744};
inline const juce::Colour cherry{0xffe50935};
inline const juce::Colour cherryDark{0xffb00024};
inline const juce::Colour fg{0xffffffff};
inline const juce::Colour fgSecondary{0xffdfd2d4};
inline const juce::Colour fgMuted{0xff9e8c8f};
inline const juce::Colour warning{0xffffc400};
inline const juce::Colour success{0xff00e676};
inline const juce::Colour glassBorder{0x2effffff};
inline const juce::Colour glassBgTop{0x1affffff};
inline const juce::Colour glassBgBottom{0x05ffffff};
inline const juce::Colour cherryGlassBorder{0x47ff1744};
} // namespace Style

// A push button in one of two fixed looks: the cherry gradient (primary) or translucent glass.
class CherryButton : public juce::Button
{
public:
    CherryButton (const juce::String& buttonText, bool glassStyle);

    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    const bool glassStyle;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CherryButton)
};

// A caption followed by a row of mutually exclusive segments, one of them highlighted.
class SegmentedControl : public juce::Component
{
public:
    SegmentedControl (const juce::String& title, const juce::StringArray& items);

    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;

    std::function<void (int newIndex)> onChange;

private:
    int selectedIndex;
    const juce::String title;
    const juce::StringArray items;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SegmentedControl)
};

class SonvaleEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    explicit SonvaleEditor (SonvaleProcessor& p);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void regenerateQrImage();

private:
    friend struct SonvaleEditorTestAccess;

    void startStopClicked();
    void paintBackdrop (juce::Graphics& g) const;
    void paintStatusPill (juce::Graphics& g, int connectionState) const;
    void paintPairingPanel (juce::Graphics& g) const;
    void paintActivityPanel (juce::Graphics& g, int connectionState) const;

    SonvaleProcessor& processorRef;

    SegmentedControl qualitySelector{"Quality", {"Low", "Normal", "Lossless"}};
    SegmentedControl modeSelector{"Mode", {"Stereo", "Mono"}};
    CherryButton startStopButton{"Start", false};

    int meterPhase = 0;

    juce::Image qrImage;
    juce::String qrPayload;

    // The background and the pairing panel's glow never change but are radial gradients, the
    // costliest fills of a paint; they are drawn once per window size and screen scale.
    juce::Image backdrop;
    float backdropScale = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SonvaleEditor)
};
