#include "PluginEditor.h"

#include <qrcodegen.hpp>

#include <cmath>
#include <cstring>
#include <optional>

namespace
{
constexpr int windowWidth = 520;
constexpr int windowHeight = 420;

constexpr int segmentsStartX = 70;
constexpr int segmentsRightMargin = 8;

constexpr int qrModulePixels = 4;
constexpr int qrBorderPixels = 8;

constexpr int numActivityBars = 28;

// The title, the subtitle and the status pill lie above the pairing panel, which holds the QR card
// and the pairing details.
constexpr int pairingPanelTop = 60;

juce::Rectangle<int> pairingPanelArea (int windowWidth) { return { 20, pairingPanelTop, windowWidth - 40, 190 }; }

const juce::Rectangle<int> qrCardArea { 40, 80, 150, 150 };

constexpr int addressRowY = 130;
constexpr int portRowY = 165;
constexpr int codeRowY = 200;

juce::Rectangle<int> pairingRowArea (int y) { return { 210, y, 260, 28 }; }

// 0.1 x 7100 = 710 rad is 113 full turns to within 1e-4 rad (355/113 is pi to seven digits), so
// wrapping the phase there is invisible, keeps the single-precision sine exact and the counter far
// from overflow however long the stream runs.
constexpr int meterPhasePeriod = 7100;

// A 1-pixel outline drawn on the pixel centres of the shape's edge.
juce::Rectangle<float> outlineOf (juce::Rectangle<float> shape)
{
    return { shape.getX() + 0.5f, shape.getY() + 0.5f, juce::jmax (0.0f, shape.getWidth() - 1.0f),
             juce::jmax (0.0f, shape.getHeight() - 1.0f) };
}

// The glass fill shared by the buttons, selectors, status pill and activity panel: a vertical fade
// over the shape's own height.
void fillGlass (juce::Graphics& g, juce::Rectangle<float> shape, float cornerSize)
{
    g.setGradientFill (juce::ColourGradient (Style::glassBgTop, shape.getX(), shape.getY(), Style::glassBgBottom,
                                             shape.getX(), shape.getBottom(), false));
    g.fillRoundedRectangle (shape, cornerSize);
    g.setColour (Style::glassBorder);
    g.drawRoundedRectangle (outlineOf (shape), cornerSize, 1.0f);
}

int roundHalfToEven (float value) { return (int) std::nearbyint (value); }

float activityBarHeight (int meterPhase, int barIndex)
{
    return std::abs (std::sin ((float) (meterPhase + 5 * barIndex) * 0.1f)) * 16.0f + 12.0f;
}

// On Linux the framework hands the address to /bin/sh inside double quotes, where a quote, $, `
// or \ taken from the update document would end the quoting or run a command. Every byte that is
// not plainly part of a URL is therefore percent-encoded, which a browser reads the same way.
juce::String browserSafeAddress (const juce::String& address)
{
    static constexpr char keptAsTheyAre[] = "-._~:/?#[]@!&'()*+,;=%";
    juce::String safe;

    for (const auto* p = address.toRawUTF8(); *p != 0; ++p)
    {
        const auto byte = (unsigned char) *p;
        const auto isAsciiAlphanumeric =
            (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');

        if (isAsciiAlphanumeric || std::strchr (keptAsTheyAre, byte) != nullptr)
            safe << (char) byte;
        else
            safe << "%" << juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase();
    }

    return safe;
}

struct StatusLook
{
    const char* text;
    juce::Colour colour;
};

StatusLook statusLookOf (int connectionState)
{
    if (connectionState == SonvaleProcessor::Streaming)
        return { "Streaming", Style::cherryBright };
    if (connectionState == SonvaleProcessor::Ready)
        return { "Phone connected", Style::success };
    return { "Waiting for phone", Style::warning };
}

// A value that accessibility clients read and cannot change.
class ReadOnlyText : public juce::AccessibilityTextValueInterface
{
public:
    explicit ReadOnlyText (std::function<juce::String()> readToUse) : read (std::move (readToUse)) {}

    bool isReadOnly() const override { return true; }
    juce::String getCurrentValueAsString() const override { return read(); }
    void setValueAsString (const juce::String&) override {}

private:
    const std::function<juce::String()> read;
};

std::unique_ptr<juce::AccessibilityHandler>
makeReadOnlyHandler (juce::Component& component, juce::AccessibilityRole role, std::function<juce::String()> read)
{
    std::unique_ptr<juce::AccessibilityValueInterface> value = std::make_unique<ReadOnlyText> (std::move (read));
    return std::make_unique<juce::AccessibilityHandler> (component, role, juce::AccessibilityActions(),
                                                         juce::AccessibilityHandler::Interfaces { std::move (value) });
}

juce::Colour activityBarColour (int barIndex)
{
    const auto t = (float) barIndex / (float) numActivityBars;

    if (t > 0.8f)
        return Style::cherryBright;
    if (t > 0.55f)
        return Style::warning;
    return Style::success;
}
} // namespace

CherryButton::CherryButton (const juce::String& buttonText, bool glass) : juce::Button (buttonText), glassStyle (glass)
{
}

void CherryButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto bounds = getLocalBounds().toFloat();
    constexpr float corner = 14.0f;

    if (glassStyle)
    {
        fillGlass (g, bounds, corner);

        if (shouldDrawButtonAsDown || shouldDrawButtonAsHighlighted)
        {
            g.setColour (juce::Colours::white.withAlpha (shouldDrawButtonAsDown ? 0.08f : 0.04f));
            g.fillRoundedRectangle (bounds, corner);
        }
    }
    else
    {
        auto top = Style::cherryBright;
        auto middle = Style::cherry;
        auto bottom = Style::cherryDark;

        // A press looks like a hover: the framework reports a pressed button as highlighted too.
        if (shouldDrawButtonAsHighlighted)
        {
            top = top.brighter (0.1f);
            middle = middle.brighter (0.1f);
            bottom = bottom.brighter (0.1f);
        }

        juce::ColourGradient gradient (top, 0.0f, 0.0f, bottom, 0.0f, bounds.getHeight(), false);
        gradient.addColour (0.45, middle);
        g.setGradientFill (gradient);
        g.fillRoundedRectangle (bounds, corner);
    }

    g.setColour (Style::fg);
    g.setFont (14.0f);
    g.drawText (getButtonText(), getLocalBounds(), juce::Justification::centred, true);
}

SegmentedControl::SegmentedControl (const juce::String& titleText, const juce::StringArray& itemTexts)
    : selectedIndex (titleText == "Quality" ? 1 : 0), title (titleText), items (itemTexts)
{
    setTitle (titleText);
}

std::unique_ptr<juce::AccessibilityHandler> SegmentedControl::createAccessibilityHandler()
{
    // Read-only, like the framework's combo box: the control takes no keyboard, so neither does its value.
    return makeReadOnlyHandler (*this, juce::AccessibilityRole::comboBox, [this] { return items[selectedIndex]; });
}

void SegmentedControl::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    fillGlass (g, bounds, 14.0f);

    g.setColour (Style::fgMuted);
    g.setFont (12.0f);
    g.drawText (title, juce::Rectangle<int> (12, 0, 60, getHeight()), juce::Justification::centredLeft, true);

    const auto numItems = items.size();
    if (numItems <= 0)
        return;

    const auto segmentWidth = (bounds.getWidth() - (float) (segmentsStartX + segmentsRightMargin)) / (float) numItems;
    const auto segmentHeight = bounds.getHeight() - 16.0f;

    for (int i = 0; i < numItems; ++i)
    {
        const auto x = (float) segmentsStartX + (float) i * segmentWidth;

        if (i == selectedIndex)
        {
            g.setColour (Style::cherry);
            g.fillRoundedRectangle ({ x, 8.0f, segmentWidth, segmentHeight }, 10.0f);
            g.setColour (Style::fg);
        }
        else
        {
            g.setColour (Style::fgMuted);
        }

        g.setFont (12.0f);
        g.drawText (items[i],
                    juce::Rectangle<int> (roundHalfToEven (x), 8, roundHalfToEven (segmentWidth),
                                          roundHalfToEven (segmentHeight)),
                    juce::Justification::centred, true);
    }
}

void SegmentedControl::mouseDown (const juce::MouseEvent& e)
{
    const auto x = e.x;
    const auto width = (float) getWidth();
    const auto numItems = items.size();

    if (x < segmentsStartX || (float) x > width - (float) segmentsRightMargin)
        return;

    // With no items or no room for segments the division below has no meaning; no press can pick
    // a segment then.
    const auto segmentWidth =
        numItems > 0 ? (width - (float) (segmentsStartX + segmentsRightMargin)) / (float) numItems : 0.0f;
    if (segmentWidth <= 0.0f)
        return;

    const auto index = (int) ((float) (x - segmentsStartX) / segmentWidth);

    if (index < 0 || index >= numItems || index == selectedIndex)
        return;

    selectedIndex = index;
    repaint();

    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);

    if (onChange)
        onChange (index);
}

SonvaleEditor::AccessibleDetail::AccessibleDetail (const juce::String& title, juce::AccessibilityRole roleToUse,
                                                   std::function<juce::String()> read)
    : role (roleToUse), readValue (std::move (read)), announcedValue (readValue())
{
    setTitle (title);
    setInterceptsMouseClicks (false, false);
}

void SonvaleEditor::AccessibleDetail::followValue()
{
    auto value = readValue();
    if (value == announcedValue)
        return;

    announcedValue = std::move (value);

    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
}

std::unique_ptr<juce::AccessibilityHandler> SonvaleEditor::AccessibleDetail::createAccessibilityHandler()
{
    return makeReadOnlyHandler (*this, role, readValue);
}

SonvaleEditor::SonvaleEditor (SonvaleProcessor& p) : SonvaleEditor (p, Environment {}) {}

SonvaleEditor::SonvaleEditor (SonvaleProcessor& p, Environment environmentToUse)
    : juce::AudioProcessorEditor (p), processorRef (p), environment (std::move (environmentToUse)),
      updateChecker (JucePlugin_VersionString, environment.updateDocumentUrl),
      statusDetail ("Status", juce::AccessibilityRole::label,
                    [this] { return juce::String (statusLookOf (processorRef.getConnectionState()).text); }),
      pairingUriDetail ("Pairing URI", juce::AccessibilityRole::label, [this] { return processorRef.getQrPayload(); }),
      addressDetail ("IP", juce::AccessibilityRole::label, [this] { return processorRef.getLocalIpAddress(); }),
      portDetail ("Port", juce::AccessibilityRole::label, [] { return juce::String (SonvaleProcessor::udpPort); }),
      codeDetail ("Code", juce::AccessibilityRole::label, [this] { return processorRef.getPairingToken(); })
{
    setSize (windowWidth, windowHeight);
    openedAtMs = environment.millisecondCounter();

    addAndMakeVisible (qualitySelector);
    addAndMakeVisible (modeSelector);
    addAndMakeVisible (startStopButton);
    startStopButton.onClick = [this] { startStopClicked(); };

    addAndMakeVisible (checkUpdateButton);
    checkUpdateButton.onClick = [this] { checkUpdateClicked(); };

    addChildComponent (openWebsiteButton);
    addChildComponent (dismissButton);
    openWebsiteButton.setVisible (false);
    dismissButton.setVisible (false);
    openWebsiteButton.onClick = [this] { openWebsiteClicked(); };
    dismissButton.onClick = [this] { dismissClicked(); };

    // Each lies over the detail it stands for and draws nothing, so the window looks the same.
    for (auto* detail : { &statusDetail, &pairingUriDetail, &addressDetail, &portDetail, &codeDetail })
        addAndMakeVisible (detail);

    regenerateQrImage();
    shown = readShown();
    startTimerHz (30);
}

void SonvaleEditor::startStopClicked()
{
    const auto state = processorRef.getConnectionState();

    if (state <= SonvaleProcessor::Waiting)
        return;

    if (state == SonvaleProcessor::Streaming)
    {
        processorRef.setStreaming (false);
        startStopButton.setButtonText ("Start");
    }
    else
    {
        processorRef.setStreaming (true);
        startStopButton.setButtonText ("Stop");
    }
}

void SonvaleEditor::checkUpdateClicked()
{
    updateChecker.startManualCheck (environment.currentTimeMillis());
    syncUpdateBannerControls();
    repaint();
}

void SonvaleEditor::openWebsiteClicked()
{
    const auto snapshot = updateChecker.getSnapshot();
    const auto address = snapshot.downloadUrl.isNotEmpty() ? snapshot.downloadUrl : SonvaleUpdate::productWebsiteUrl;
    environment.openInBrowser (juce::URL (browserSafeAddress (address)));
}

void SonvaleEditor::dismissClicked()
{
    updateChecker.dismissCurrentUpdate();
    syncUpdateBannerControls();
    resized();
    repaint();
}

void SonvaleEditor::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    qualitySelector.setBounds (20, 260, w / 2 - 26, 60);
    modeSelector.setBounds (w / 2 + 6, 260, w / 2 - 26, 60);

    // The activity panel follows this button, so lifting it clear of the banner moves both.
    startStopButton.setBounds (20, isUpdateBannerVisible() ? 326 : 340, 120, 40);

    // It lies inside the banner's area, so it is hidden while the banner shows.
    checkUpdateButton.setBounds (20, 388, 120, 22);
    dismissButton.setBounds (w - 92, h - 42, 58, 24);
    openWebsiteButton.setBounds (dismissButton.getX() - 102, h - 42, 92, 24);

    statusDetail.setBounds (getStatusPillBounds());
    pairingUriDetail.setBounds (qrCardArea);
    addressDetail.setBounds (pairingRowArea (addressRowY));
    portDetail.setBounds (pairingRowArea (portRowY));
    codeDetail.setBounds (pairingRowArea (codeRowY));

    syncUpdateBannerControls();
}

void SonvaleEditor::timerCallback()
{
    // Unsigned arithmetic keeps the elapsed time right across the counter's wrap after 49.7 days.
    if (!autoCheckStarted && environment.millisecondCounter() - openedAtMs >= automaticCheckDelayMs)
    {
        autoCheckStarted = true;
        updateChecker.startCheckIfDue (environment.currentTimeMillis());
    }

    if (processorRef.getConnectionState() == SonvaleProcessor::Streaming)
    {
        meterPhase = (meterPhase + 1) % meterPhasePeriod;
        startStopButton.setButtonText ("Stop");
    }
    else
    {
        startStopButton.setButtonText ("Start");
    }

    // Holding the image shown so far keeps a new rendering from taking its place in memory, so the
    // two are told apart.
    const auto shownQrImage = qrImage;
    regenerateQrImage();

    if (qrImage != shownQrImage)
        repaintAround (qrCardArea);

    const auto visible = isUpdateBannerVisible();

    if (visible == bannerVisible)
    {
        syncUpdateBannerControls();
    }
    else
    {
        // The Start/Stop button and the activity panel move with the banner: everything is drawn again.
        bannerVisible = visible;
        resized();
        repaint();
    }

    repaintWhatChanged (readShown());

    for (auto* detail : { &statusDetail, &pairingUriDetail, &addressDetail, &portDetail, &codeDetail })
        detail->followValue();
}

SonvaleEditor::Shown SonvaleEditor::readShown() const
{
    return { processorRef.getConnectionState(), meterPhase, processorRef.getLocalIpAddress(),
             processorRef.getPairingToken(), updateChecker.getSnapshot() };
}

void SonvaleEditor::repaintWhatChanged (const Shown& now)
{
    const auto bars = [] (const Shown& s)
    { return s.connectionState == SonvaleProcessor::Streaming ? s.meterPhase : -1; };
    const auto offeredVersion = [] (const Shown& s)
    {
        return s.update.status == PluginUpdateChecker::updateAvailable ? std::optional (s.update.latestVersion)
                                                                       : std::nullopt;
    };

    if (now.connectionState != shown.connectionState)
        repaintAround (getStatusPillBounds());
    if (bars (now) != bars (shown))
        repaintAround (getActivityPanelBounds());
    if (now.localAddress != shown.localAddress)
        repaintAround (pairingRowArea (addressRowY));
    if (now.pairingToken != shown.pairingToken)
        repaintAround (pairingRowArea (codeRowY));
    if (offeredVersion (now) != offeredVersion (shown))
        repaintAround (getUpdateBannerBounds());

    shown = now;
}

// A shape whose anti-aliased edge ends on the border of the repainted area loses a fraction of
// that edge to the clip; one pixel of margin, where only the background lies, keeps it whole.
void SonvaleEditor::repaintAround (juce::Rectangle<int> area) { repaint (area.expanded (1)); }

juce::Rectangle<int> SonvaleEditor::getStatusPillBounds() const { return { getWidth() - 155, 20, 135, 24 }; }

// Beside the Start/Stop button, so it moves with it.
juce::Rectangle<int> SonvaleEditor::getActivityPanelBounds() const
{
    const auto button = startStopButton.getBounds();
    return { button.getRight() + 12, button.getY(), getWidth() - button.getRight() - 32, 40 };
}

juce::Rectangle<int> SonvaleEditor::getUpdateBannerBounds() const
{
    return { 20, getHeight() - 48, getWidth() - 40, 36 };
}

bool SonvaleEditor::isUpdateBannerVisible() const
{
    return updateChecker.getSnapshot().status == PluginUpdateChecker::updateAvailable;
}

void SonvaleEditor::syncUpdateBannerControls()
{
    const auto status = updateChecker.getSnapshot().status;
    const auto offered = status == PluginUpdateChecker::updateAvailable;

    checkUpdateButton.setVisible (!offered);
    checkUpdateButton.setButtonText (status == PluginUpdateChecker::checking ? "Checking..." : "Check Update");
    openWebsiteButton.setVisible (offered);
    dismissButton.setVisible (offered);
}

void SonvaleEditor::regenerateQrImage()
{
    const auto uri = processorRef.getQrPayload();

    if (uri == qrPayload && qrImage.isValid())
        return;

    qrPayload = uri;

    // A pairing URI is under 100 bytes, far inside the code's capacity; should one ever not fit,
    // the card stays empty rather than an exception leaving the timer callback.
    try
    {
        const auto qr = qrcodegen::QrCode::encodeText (uri.toRawUTF8(), qrcodegen::QrCode::Ecc::MEDIUM);
        const auto modules = qr.getSize();
        const auto sidePixels = qrModulePixels * modules + 2 * qrBorderPixels;

        juce::Image image (juce::Image::ARGB, sidePixels, sidePixels, true);
        {
            juce::Graphics g (image);
            g.fillAll (juce::Colours::white);
            g.setColour (juce::Colours::black);

            for (int y = 0; y < modules; ++y)
                for (int x = 0; x < modules; ++x)
                    if (qr.getModule (x, y))
                        g.fillRect (qrBorderPixels + qrModulePixels * x, qrBorderPixels + qrModulePixels * y,
                                    qrModulePixels, qrModulePixels);
        }

        qrImage = image;
    }
    catch (const qrcodegen::data_too_long&)
    {
        qrImage = {};
    }
}

void SonvaleEditor::paint (juce::Graphics& g)
{
    // One reading for the whole paint, so the pill, the rows and the bars never disagree.
    const auto now = readShown();

    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const auto backdropWidth = juce::roundToInt ((float) getWidth() * scale);
    const auto backdropHeight = juce::roundToInt ((float) getHeight() * scale);

    if (!backdrop.isValid() || scale != backdropScale || backdrop.getWidth() != backdropWidth
        || backdrop.getHeight() != backdropHeight)
    {
        backdrop = juce::Image (juce::Image::RGB, juce::jmax (1, backdropWidth), juce::jmax (1, backdropHeight), true);
        backdropScale = scale;
        juce::Graphics backdropGraphics (backdrop);
        backdropGraphics.addTransform (juce::AffineTransform::scale (scale));
        paintBackdrop (backdropGraphics);
    }

    // At the usual scale of 1 this is a plain copy of the cached pixels.
    g.drawImageTransformed (backdrop, juce::AffineTransform::scale (1.0f / scale));

    // A layer that lies wholly outside the area being repainted is left out: it would change no
    // pixel there. While streaming that leaves the activity panel alone.
    if (g.clipRegionIntersects ({ 0, 0, getWidth(), pairingPanelTop }))
    {
        g.setColour (Style::fg);
        g.setFont (juce::Font (18.0f));
        g.drawText ("Sonvale", juce::Rectangle<int> (20, 15, 200, 24), juce::Justification::centredLeft, true);

        g.setColour (Style::fgMuted);
        g.setFont (juce::Font (12.0f));
        g.drawText ("Real phone monitoring", juce::Rectangle<int> (20, 35, 200, 14), juce::Justification::centredLeft,
                    true);

        paintStatusPill (g, now.connectionState);
    }

    if (g.clipRegionIntersects (pairingPanelArea (getWidth())))
        paintPairingPanel (g, now);

    if (g.clipRegionIntersects (getActivityPanelBounds()))
        paintActivityPanel (g, now.connectionState);

    if (now.update.status == PluginUpdateChecker::updateAvailable && g.clipRegionIntersects (getUpdateBannerBounds()))
        paintUpdateBanner (g, now.update);

    // Something that changed after the last tick may show here in one area and not yet in another:
    // the areas it touches are drawn again, so none keeps an older value.
    repaintWhatChanged (now);
}

// The window's background and the pairing panel's shape, glow and outline. The title and the pill,
// painted before the panel in the layer order, do not overlap it, so drawing it first changes no pixel.
void SonvaleEditor::paintBackdrop (juce::Graphics& g) const
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.setGradientFill (
        juce::ColourGradient (Style::bgCherryBlack, w / 2.0f, 0.0f, Style::bgNearBlack, w / 2.0f, 1.2f * h, true));
    g.fillAll();

    const auto panel = pairingPanelArea (getWidth()).toFloat();
    g.setGradientFill (juce::ColourGradient (Style::cherryBright.withAlpha (0.18f), w / 2.0f, 0.0f,
                                             juce::Colours::transparentBlack, w / 2.0f, 190.0f, true));
    g.fillRoundedRectangle (panel, 20.0f);
    g.setColour (Style::cherryGlassBorder);
    g.drawRoundedRectangle (outlineOf (panel), 20.0f, 1.0f);
}

void SonvaleEditor::paintStatusPill (juce::Graphics& g, int state) const
{
    const auto w = getWidth();
    fillGlass (g, getStatusPillBounds().toFloat(), 12.0f);

    const auto look = statusLookOf (state);

    g.setColour (look.colour);
    g.fillEllipse ((float) (w - 147), 29.0f, 6.0f, 6.0f);

    g.setColour (Style::fg);
    g.setFont (juce::Font (12.0f));
    g.drawText (look.text, juce::Rectangle<int> (w - 135, 20, 115, 24), juce::Justification::centredLeft, true);
}

void SonvaleEditor::paintPairingPanel (juce::Graphics& g, const Shown& shownNow) const
{
    g.setColour (juce::Colours::white);
    g.fillRoundedRectangle (qrCardArea.toFloat(), 16.0f);

    if (qrImage.isValid())
        g.drawImage (qrImage, { 48.0f, 88.0f, 134.0f, 134.0f }, juce::RectanglePlacement::centred);

    g.setColour (Style::fgMuted);
    g.setFont (juce::Font (12.0f));
    g.drawText ("Scan in the Sonvale app", juce::Rectangle<int> (210, 80, 260, 16), juce::Justification::centredLeft,
                true);

    g.setColour (Style::fg);
    g.setFont (juce::Font (16.0f));
    g.drawText ("Pairing details", juce::Rectangle<int> (210, 100, 260, 20), juce::Justification::centredLeft, true);

    const struct
    {
        const char* label;
        juce::String value;
        int y;
    } rows[] = { { "IP", shownNow.localAddress, addressRowY },
                 { "Port", juce::String (SonvaleProcessor::udpPort), portRowY },
                 { "Code", shownNow.pairingToken, codeRowY } };

    for (const auto& row : rows)
    {
        g.setColour (juce::Colours::black.withAlpha (0.2f));
        g.fillRoundedRectangle (pairingRowArea (row.y).toFloat(), 10.0f);

        g.setColour (Style::fgMuted);
        g.setFont (juce::Font (12.0f));
        g.drawText (row.label, juce::Rectangle<int> (220, row.y, 250, 28), juce::Justification::centredLeft, true);

        g.setColour (Style::fg);
        g.setFont (juce::Font (13.0f));
        g.drawText (row.value, juce::Rectangle<int> (210, row.y, 250, 28), juce::Justification::centredRight, true);
    }
}

void SonvaleEditor::paintActivityPanel (juce::Graphics& g, int state) const
{
    const auto panel = getActivityPanelBounds().toFloat();

    fillGlass (g, panel, 14.0f);

    if (state != SonvaleProcessor::Streaming)
        return;

    const auto gap = (panel.getWidth() - 20.0f - 3.0f * (float) numActivityBars) / (float) (numActivityBars - 1);
    const auto step = gap + 3.0f;
    const auto middleY = panel.getY() + 20.0f;

    for (int i = 0; i < numActivityBars; ++i)
    {
        const auto barHeight = activityBarHeight (meterPhase, i);
        g.setColour (activityBarColour (i));
        g.fillRoundedRectangle (panel.getX() + 10.0f + (float) i * step, middleY - barHeight / 2.0f, 3.0f, barHeight,
                                1.5f);
    }
}

void SonvaleEditor::paintUpdateBanner (juce::Graphics& g, const PluginUpdateChecker::Snapshot& snapshot) const
{
    const auto banner = getUpdateBannerBounds().toFloat();
    constexpr float corner = 16.0f;

    g.setColour (Style::cherryGlassBorder);
    g.drawRoundedRectangle (outlineOf (banner), corner, 1.0f);
    g.setColour (Style::cherryBright.withAlpha (0.1f));
    g.fillRoundedRectangle (banner.reduced (1.0f), corner);

    // The text stops short of the two buttons at the banner's right end.
    const auto textWidth = juce::jmax (0, getWidth() - 232);
    const auto h = getHeight();

    g.setColour (Style::fg);
    g.setFont (juce::Font (13.0f, juce::Font::bold));
    g.drawText ("New version available", juce::Rectangle<int> (34, h - 48, textWidth, 18),
                juce::Justification::centredLeft, true);

    // Only the height changes, so the message line stays bold like the title.
    g.setColour (Style::fgSecondary);
    g.setFont (11.0f);
    g.drawFittedText ("Sonvale " + snapshot.latestVersion + " is available. Visit " + SonvaleUpdate::productWebsiteHost
                          + " to download.",
                      juce::Rectangle<int> (34, h - 30, textWidth, 18), juce::Justification::centredLeft, 1, 0.0f);
}
