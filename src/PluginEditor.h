#pragma once

#include "PluginProcessor.h"
#include "PluginUpdateChecker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The window's palette: every editor colour comes from here, apart from plain white, black and
// transparent black.
namespace Style
{
inline const juce::Colour bgNearBlack { 0xff0f090a };
inline const juce::Colour bgCherryBlack { 0xff170e10 };
inline const juce::Colour cherryBright { 0xffff1744 };
inline const juce::Colour cherry { 0xffe50935 };
inline const juce::Colour cherryDark { 0xffb00024 };
inline const juce::Colour fg { 0xffffffff };
inline const juce::Colour fgSecondary { 0xffdfd2d4 };
inline const juce::Colour fgMuted { 0xff9e8c8f };
inline const juce::Colour warning { 0xffffc400 };
inline const juce::Colour success { 0xff00e676 };
inline const juce::Colour glassBorder { 0x2effffff };
inline const juce::Colour glassBgTop { 0x1affffff };
inline const juce::Colour glassBgBottom { 0x05ffffff };
inline const juce::Colour cherryGlassBorder { 0x47ff1744 };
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
    // Offered to accessibility clients as a choice titled by the caption, valued by the highlighted item.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    int selectedIndex;
    const juce::String title;
    const juce::StringArray items;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SegmentedControl)
};

class SonvaleEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    // What the window reaches beyond itself. The plug-in always uses the defaults; tests and tools
    // give their own document address, clocks and browser so that nothing leaves the machine.
    struct Environment
    {
        juce::String updateDocumentUrl = SonvaleUpdate::updateDocumentUrl;
        std::function<juce::uint32()> millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };
        std::function<juce::int64()> currentTimeMillis = [] { return juce::Time::currentTimeMillis(); };
        std::function<void (const juce::URL&)> openInBrowser = [] (const juce::URL& url)
        { url.launchInDefaultBrowser(); };
    };

    // The automatic update check is asked for once, this long after the window opened.
    static constexpr juce::uint32 automaticCheckDelayMs = 7000;

    explicit SonvaleEditor (SonvaleProcessor& p);
    SonvaleEditor (SonvaleProcessor& p, Environment environment);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void regenerateQrImage();

    juce::Rectangle<int> getUpdateBannerBounds() const;
    bool isUpdateBannerVisible() const;
    void syncUpdateBannerControls();

private:
    friend struct SonvaleEditorTestAccess;

    // A detail that the window paints, offered to accessibility clients: it draws nothing and lets
    // the mouse through; its title names the detail and its value reads what the window shows.
    class AccessibleDetail : public juce::Component
    {
    public:
        AccessibleDetail (const juce::String& title, juce::AccessibilityRole role,
                          std::function<juce::String()> readValue);

        // Tells accessibility clients when the value differs from the one they were last told of.
        void followValue();

    private:
        std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

        const juce::AccessibilityRole role;
        const std::function<juce::String()> readValue;
        juce::String announcedValue;
    };

    // What the painted layers show of the processor and the update checker. The timer compares it
    // with what was last drawn and repaints only the areas whose content differs.
    struct Shown
    {
        int connectionState = 0;
        int meterPhase = 0;
        juce::String localAddress;
        juce::String pairingToken;
        PluginUpdateChecker::Snapshot update;
    };

    Shown readShown() const;
    void repaintWhatChanged (const Shown& now);
    void repaintAround (juce::Rectangle<int> area);

    juce::Rectangle<int> getStatusPillBounds() const;
    juce::Rectangle<int> getActivityPanelBounds() const;

    void startStopClicked();
    void checkUpdateClicked();
    void openWebsiteClicked();
    void dismissClicked();

    void paintBackdrop (juce::Graphics& g) const;
    void paintStatusPill (juce::Graphics& g, int connectionState) const;
    void paintPairingPanel (juce::Graphics& g, const Shown& shownNow) const;
    void paintActivityPanel (juce::Graphics& g, int connectionState) const;
    void paintUpdateBanner (juce::Graphics& g, const PluginUpdateChecker::Snapshot& snapshot) const;

    SonvaleProcessor& processorRef;
    const Environment environment;

    SegmentedControl qualitySelector { "Quality", { "Low", "Normal", "Lossless" } };
    SegmentedControl modeSelector { "Mode", { "Stereo", "Mono" } };
    CherryButton startStopButton { "Start", false };
    CherryButton checkUpdateButton { "Check Update", true };
    CherryButton openWebsiteButton { "Open Website", true };
    CherryButton dismissButton { "Dismiss", true };

    PluginUpdateChecker updateChecker;

    int meterPhase = 0;

    juce::uint32 openedAtMs = 0;
    bool autoCheckStarted = false;
    bool bannerVisible = false;

    juce::Image qrImage;
    juce::String qrPayload;

    // The background and the pairing panel's glow never change but are radial gradients, the
    // costliest fills of a paint; they are drawn once per window size and screen scale.
    juce::Image backdrop;
    float backdropScale = 0.0f;

    Shown shown;

    AccessibleDetail statusDetail;
    AccessibleDetail pairingUriDetail;
    AccessibleDetail addressDetail;
    AccessibleDetail portDetail;
    AccessibleDetail codeDetail;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SonvaleEditor)
};
