/*
 * Checks the plugin window by rendering it and reading pixels. The checks cover the layout, the
 * status pill, the pairing rows, the activity meter, the QR card, the start/stop button, the two
 * selectors, the update banner and which areas each change repaints. SegmentedControl and
 * CherryButton are then checked on their own, and a second instance is checked taking over the
 * port. Text is judged by masks: pixels brighter than halfway between each row's ground and the
 * text colour are compared with the same text drawn alone on black. The fixture gives each window
 * a local HTTP server, a deleted settings file and clocks the test sets, so update checks run when
 * and how a test says. Repaint tests replace the window's cached image with a recorder of the
 * areas it invalidates.
 */
#include "PluginEditor.h"
#include "TestSupport.h"
#include "UpdateTestSupport.h"

#include <qrcodegen.hpp>
#if SONVALE_QR_DECODER
#    include <zbar.h>
#endif

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <tuple>

// Reaches the editor's members that the tests read or set directly: the meter phase, the QR image,
// the buttons, the selectors and the update checker.
struct SonvaleEditorTestAccess
{
    static int meterPhase (const SonvaleEditor& e) { return e.meterPhase; }
    static void setMeterPhase (SonvaleEditor& e, int phase) { e.meterPhase = phase; }
    static juce::Image& qrImage (SonvaleEditor& e) { return e.qrImage; }
    static CherryButton& startStopButton (SonvaleEditor& e) { return e.startStopButton; }
    static SegmentedControl& qualitySelector (SonvaleEditor& e) { return e.qualitySelector; }
    static SegmentedControl& modeSelector (SonvaleEditor& e) { return e.modeSelector; }
    static CherryButton& checkUpdateButton (SonvaleEditor& e) { return e.checkUpdateButton; }
    static CherryButton& openWebsiteButton (SonvaleEditor& e) { return e.openWebsiteButton; }
    static CherryButton& dismissButton (SonvaleEditor& e) { return e.dismissButton; }
    static const PluginUpdateChecker& updateChecker (const SonvaleEditor& e) { return e.updateChecker; }
};

namespace
{
using Access = SonvaleEditorTestAccess;
using State = SonvaleProcessor::ConnectionState;

// Areas and points in window coordinates where the pixel checks look: the pill's text and the
// centre of its dot.
const juce::Rectangle<int> statusTextArea { 385, 20, 115, 24 };
const juce::Point<int> statusDotCentre { 376, 32 };
// The meter's panel. Its first bar starts 10 px in, at x 162, and the bars centre on its middle
// row, y 360.
const juce::Rectangle<int> activityPanel { 152, 340, 348, 40 };
const juce::Rectangle<int> qrCard { 40, 80, 150, 150 };

// The banner's two text lines and its two buttons. Check Update overlaps the banner's rows and
// must show only while the banner is hidden.
const juce::Rectangle<int> bannerTitleLine { 34, 372, 288, 18 };
const juce::Rectangle<int> bannerMessageLine { 34, 390, 288, 18 };
const juce::Rectangle<int> checkUpdateArea { 20, 388, 120, 22 };
const juce::Rectangle<int> openWebsiteArea { 326, 378, 92, 24 };
const juce::Rectangle<int> dismissArea { 428, 378, 58, 24 };
// Inside the banner between its two buttons, and clear of every other layer when it is hidden.
const juce::Point<int> bannerFillPoint { 423, 395 };

constexpr juce::int64 someTimeMs = 1700000000000; // November 2023
// One automatic-check interval. Moving the wall clock by two of them makes a check due again.
constexpr juce::int64 dayMs = SonvaleUpdate::automaticCheckIntervalMs;
// How long waitUntilCheckEnds waits for a check against the local server.
constexpr int checkTimeoutMs = 10000;

// Registered with gtest before main runs; the variable only makes the registration happen during
// static initialisation.
[[maybe_unused]] auto* const temporaryHome = ::testing::AddGlobalTestEnvironment (new TemporaryHome);

// Every channel, alpha included, may differ by the tolerance; the default of 2 absorbs rounding in
// blending and anti-aliasing.
bool isNear (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    return std::abs (actual.getRed() - expected.getRed()) <= tolerance
           && std::abs (actual.getGreen() - expected.getGreen()) <= tolerance
           && std::abs (actual.getBlue() - expected.getBlue()) <= tolerance
           && std::abs (actual.getAlpha() - expected.getAlpha()) <= tolerance;
}

// Exact comparison: same bounds, then pixel by pixel, so any drawing difference fails.
bool sameImage (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

std::string describe (juce::Colour c) { return c.toDisplayString (true).toStdString(); }

// Bars are pure, saturated colours; everything else in the panel is a grey glass.
bool isSaturated (juce::Colour c)
{
    const auto high = juce::jmax (c.getRed(), c.getGreen(), c.getBlue());
    const auto low = juce::jmin (c.getRed(), c.getGreen(), c.getBlue());
    // For example, (60, 60, 64) spreads 4 and counts as glass, while a bar close to pure green
    // spreads well over 100.
    return high - low > 100;
}

// The weakest channel is high only where a pixel is near grey or white, so white or grey text
// stands out from a coloured or dark ground.
int levelOf (juce::Colour c) { return juce::jmin (c.getRed(), c.getGreen(), c.getBlue()); }

// The pixels that text of the given colour covers by more than half, judged against each row's own
// ground, so that the same text gives the same mask on dark glass, on the red button or on black.
juce::Image textMaskOf (const juce::Image& image, juce::Rectangle<int> area, juce::Colour textColour)
{
    // true clears the image, so every pixel starts unmarked.
    juce::Image mask (juce::Image::SingleChannel, area.getWidth(), area.getHeight(), true);
    for (int y = 0; y < area.getHeight(); ++y)
    {
        // The row's darkest level is its ground. A pixel counts when 2 × level > ground + text
        // level, above the midpoint: on a ground of 20 with text at 240, a pixel needs a level
        // above 130.
        int ground = 255;
        for (int x = 0; x < area.getWidth(); ++x)
            ground = juce::jmin (ground, levelOf (image.getPixelAt (area.getX() + x, area.getY() + y)));

        for (int x = 0; x < area.getWidth(); ++x)
            if (2 * levelOf (image.getPixelAt (area.getX() + x, area.getY() + y)) > ground + levelOf (textColour))
                mask.setPixelAt (x, y, juce::Colours::white);
    }
    return mask;
}

// What a person expects to read there: the text alone on black, laid out in the same box.
juce::Image expectedTextMask (const juce::String& text, const juce::Font& font, juce::Rectangle<int> area,
                              juce::Justification justification, juce::Colour textColour, bool fitted)
{
    // A black ground. The text is drawn on one line with drawFittedText when fitted, otherwise
    // with drawText and an ellipsis if too long, then masked by the same rule as the rendered
    // image.
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    {
        juce::Graphics g (image);
        g.setColour (textColour);
        g.setFont (font);
        if (fitted)
            g.drawFittedText (text, image.getBounds(), justification, 1, 0.0f);
        else
            g.drawText (text, image.getBounds(), justification, true);
    }
    return textMaskOf (image, image.getBounds(), textColour);
}

struct MaskComparison
{
    int expectedPixels = 0;
    int differentPixels = 0;
};

// Walks the expected mask's area. A marked pixel counts as expected, and every pixel marked in one
// mask but not the other counts as different, in either direction.
MaskComparison compareMasks (const juce::Image& actual, const juce::Image& expected)
{
    MaskComparison result;
    for (int y = 0; y < expected.getHeight(); ++y)
        for (int x = 0; x < expected.getWidth(); ++x)
        {
            const auto want = expected.getPixelAt (x, y).getAlpha() > 0;
            result.expectedPixels += want ? 1 : 0;
            result.differentPixels += want != (actual.getPixelAt (x, y).getAlpha() > 0) ? 1 : 0;
        }
    return result;
}

// The text reads as expected when its bright pixels match the reference up to a little anti-aliasing.
// Fitted text is squeezed onto one line, or cut with an ellipsis, as drawFittedText does.
::testing::AssertionResult showsText (const juce::Image& image, juce::Rectangle<int> area, const juce::String& text,
                                      const juce::Font& font, juce::Justification justification,
                                      juce::Colour textColour = Style::fg, bool fitted = false)
{
    const auto comparison = compareMasks (textMaskOf (image, area, textColour),
                                          expectedTextMask (text, font, area, justification, textColour, fitted));

    // Needing more than 10 expected pixels keeps a blank reference from ever passing. Up to 5% may
    // differ, and at least 4: 300 text pixels allow 15.
    if (comparison.expectedPixels > 10 && comparison.differentPixels <= juce::jmax (4, comparison.expectedPixels / 20))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "\"" << text << "\": " << comparison.differentPixels << " of "
                                         << comparison.expectedPixels << " text pixels differ";
}

#if SONVALE_QR_DECODER
// Decodes every QR code zbar finds in the image, converted to 8-bit grey.
std::vector<std::string> decodeQrCodes (const juce::Image& image)
{
    const auto width = image.getWidth();
    const auto height = image.getHeight();
    // zbar reads this buffer in place, so it must outlive zbarImage, which it does by being
    // declared first.
    std::vector<unsigned char> grey ((size_t) (width * height));

    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grey[(size_t) (y * width + x)] =
                (unsigned char) juce::roundToInt (image.getPixelAt (x, y).getBrightness() * 255.0f);

    std::unique_ptr<zbar::zbar_image_scanner_t, decltype (&zbar::zbar_image_scanner_destroy)> scanner (
        zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
    // All symbologies are turned off and then QR alone on, so nothing else is reported.
    zbar::zbar_image_scanner_set_config (scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config (scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);

    std::unique_ptr<zbar::zbar_image_t, decltype (&zbar::zbar_image_destroy)> zbarImage (zbar::zbar_image_create(),
                                                                                         zbar::zbar_image_destroy);
    // Y800 is 8-bit grey, one byte per pixel, matching the buffer.
    zbar::zbar_image_set_format (zbarImage.get(), zbar_fourcc ('Y', '8', '0', '0'));
    zbar::zbar_image_set_size (zbarImage.get(), (unsigned) width, (unsigned) height);
    // No cleanup callback, because the vector owns the bytes.
    zbar::zbar_image_set_data (zbarImage.get(), grey.data(), grey.size(), nullptr);

    std::vector<std::string> decoded;
    // Symbols are listed only when the scan found any.
    if (zbar::zbar_scan_image (scanner.get(), zbarImage.get()) > 0)
        for (auto* symbol = zbar::zbar_image_first_symbol (zbarImage.get()); symbol != nullptr;
             symbol = zbar::zbar_symbol_next (symbol))
            decoded.emplace_back (zbar::zbar_symbol_get_data (symbol), zbar::zbar_symbol_get_data_length (symbol));

    return decoded;
}
#endif

// A left-button event at one position, used as both the event and its mouse-down position. It has
// one click and no drag and is aimed at and sent from the component.
juce::MouseEvent mouseEventAt (juce::Component& component, juce::Point<float> position)
{
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(),
             position,
             juce::ModifierKeys::leftButtonModifier,
             juce::MouseInputSource::defaultPressure,
             juce::MouseInputSource::defaultOrientation,
             juce::MouseInputSource::defaultRotation,
             juce::MouseInputSource::defaultTiltX,
             juce::MouseInputSource::defaultTiltY,
             &component,
             &component,
             now,
             position,
             now,
             1,
             false };
}

// A press and release in the middle of the button, delivered the way the framework delivers them.
void click (juce::Button& button)
{
    // mouseDown and mouseUp are public on Component, so the calls go through a Component
    // reference; the virtual calls still reach the button's handlers.
    juce::Component& component = button;
    const auto event = mouseEventAt (button, button.getLocalBounds().getCentre().toFloat());
    component.mouseDown (event);
    component.mouseUp (event);
}

// Only the press, since SegmentedControl acts on mouseDown, as its press tests show.
void pressAt (juce::Component& component, int x, int y)
{
    component.mouseDown (mouseEventAt (component, { (float) x, (float) y }));
}

juce::Image paintControl (juce::Component& control)
{
    // Only the control's own paint on a black image; children play no part.
    juce::Image image (juce::Image::RGB, control.getWidth(), control.getHeight(), true);
    juce::Graphics g (image);
    control.paint (g);
    return image;
}

float expectedBarHeight (int meterPhase, int bar)
{
    // Heights run from 12 to 28 px. Bar 0 at phase 0 is |sin 0| × 16 + 12 = 12, and bar 3 at phase
    // 0 is |sin 1.5| × 16 + 12 ≈ 27.96.
    return std::abs (std::sin ((double) (meterPhase + 5 * bar) * 0.1)) * 16.0 + 12.0;
}

// A bar's height as drawn in one of its columns: every pixel counts with the share of the bar's
// colour in it, measured against the bare panel beside the bar.
float drawnHeight (const juce::Image& image, int column, juce::Colour barColour)
{
    float height = 0.0f;
    for (int y = activityPanel.getY(); y < activityPanel.getBottom(); ++y)
    {
        const auto pixel = image.getPixelAt (column, y);
        // The ground is read 5 px to the left, in the gap before the bar: for bar 0, at x 158,
        // between the panel's edge and x 162.
        const auto ground = image.getPixelAt (column - 5, y);
        // A fraction from 0 at the ground's value to 1 at the bar colour's, so a row half covered
        // by an anti-aliased end adds about 0.5.
        const auto share = [] (juce::uint8 value, juce::uint8 from, juce::uint8 to)
        { return (float) (value - from) / (float) (to - from); };

        // The channel in which the bar differs most from the panel measures best.
        if (std::abs (barColour.getGreen() - ground.getGreen()) > std::abs (barColour.getRed() - ground.getRed()))
            height += share (pixel.getGreen(), ground.getGreen(), barColour.getGreen());
        else
            height += share (pixel.getRed(), ground.getRed(), barColour.getRed());
    }
    return height;
}

struct EditorTest : ::testing::Test
{
    // GUI initialisation comes first, before any component exists.
    juce::ScopedJuceInitialiser_GUI gui;

    // The window's update checker talks to this server, reads a settings file that each test
    // starts without, and runs on these clocks; "Open Website" only records the address.
    LocalHttpServer server;
    // A member, so the settings file is deleted before the processor and editor are built, since
    // members initialise in declaration order.
    const bool settingsCleared = settingsFile().deleteFile();
    // Both clocks are read through the environment's lambdas, so a test moves time by assigning to
    // these members.
    juce::uint32 millisecondCounter = 1000;
    juce::int64 wallClockMs = someTimeMs;
    std::vector<juce::String> openedAddresses;

    SonvaleProcessor processor;
    // Declared last, after the server and clocks its environment refers to.
    SonvaleEditor editor { processor, testEnvironment() };

    SonvaleEditor::Environment testEnvironment()
    {
        SonvaleEditor::Environment environment;
        environment.updateDocumentUrl = server.documentUrl();
        // The lambdas capture this, so each call reads the fixture's current values.
        environment.millisecondCounter = [this] { return millisecondCounter; };
        environment.currentTimeMillis = [this] { return wallClockMs; };
        environment.openInBrowser = [this] (const juce::URL& url) { openedAddresses.push_back (url.toString (true)); };
        return environment;
    }

    // A further window on the same processor and environment, for tests that control when the
    // window opens and when its first check falls.
    std::unique_ptr<SonvaleEditor> openWindow()
    {
        return std::make_unique<SonvaleEditor> (processor, testEnvironment());
    }

    // Puts the processor where a phone would have put it: Ready after pairing, Streaming after start.
    void enterState (State state)
    {
        // Stops any stream first so it cannot override the state set next. Streaming is then
        // reached from Ready through setStreaming, as a phone's start would.
        processor.setStreaming (false);
        SonvaleProcessorTestAccess::setConnectionState (processor,
                                                        state == State::Waiting ? State::Waiting : State::Ready);
        if (state == State::Streaming)
            processor.setStreaming (true);
    }

    juce::Image render() { return render (editor); }
    // A snapshot of the whole window, children included.
    static juce::Image render (SonvaleEditor& e) { return e.createComponentSnapshot (e.getLocalBounds()); }
    juce::String startStopText() { return Access::startStopButton (editor).getButtonText(); }

    static PluginUpdateChecker::Status checkerStatus (const SonvaleEditor& e)
    {
        return Access::updateChecker (e).getSnapshot().status;
    }

    static bool waitUntilCheckEnds (const SonvaleEditor& e)
    {
        // Returns false if the check is still running after 10 s.
        return waitFor ([&] { return checkerStatus (e) != PluginUpdateChecker::checking; }, checkTimeoutMs);
    }

    // Everything that shows or hides with the banner, as laid out and as drawn.
    static void expectBannerShown (SonvaleEditor& e, bool shown)
    {
        // The banner's bounds are the same whether or not it shows; only visibility and what is
        // drawn change.
        EXPECT_EQ (e.isUpdateBannerVisible(), shown);
        EXPECT_EQ (e.getUpdateBannerBounds(), juce::Rectangle<int> (20, 372, 480, 36));
        EXPECT_EQ (Access::openWebsiteButton (e).isVisible(), shown);
        EXPECT_EQ (Access::dismissButton (e).isVisible(), shown);
        EXPECT_EQ (Access::checkUpdateButton (e).isVisible(), !shown);
        // The banner lifts the start/stop button by 14 px, from y 340 to 326.
        EXPECT_EQ (Access::startStopButton (e).getBounds(), juce::Rectangle<int> (20, shown ? 326 : 340, 120, 40));

        const auto image = render (e);
        const auto bold13 = juce::Font (13.0f, juce::Font::bold);
        EXPECT_EQ (
            showsText (image, bannerTitleLine, "New version available", bold13, juce::Justification::centredLeft),
            shown);
        EXPECT_EQ (showsText (image, openWebsiteArea, "Open Website", 14.0f, juce::Justification::centred), shown);
        EXPECT_EQ (showsText (image, dismissArea, "Dismiss", 14.0f, juce::Justification::centred), shown);
        EXPECT_EQ (showsText (image, checkUpdateArea, "Check Update", 14.0f, juce::Justification::centred), !shown);
        EXPECT_TRUE (
            showsText (image, Access::startStopButton (e).getBounds(), "Start", 14.0f, juce::Justification::centred));
    }
};

#if !JUCE_WINDOWS
// What /bin/sh makes of the text inside double quotes, which is how the desktop's opener is run.
juce::String throughShell (const juce::String& text)
{
    // Inside double quotes the shell still expands $ and backquotes, so printf %s prints the text
    // unchanged only when nothing in it was expanded.
    juce::ChildProcess shell;
    if (!shell.start (juce::StringArray { "/bin/sh", "-c", "printf %s " + text.quoted() }))
        return "(no shell)";

    const auto output = shell.readAllProcessOutput();
    shell.waitForProcessToFinish (2000);
    return output;
}
#endif
} // namespace

TEST_F (EditorTest, WindowIsFixedAt520By420WithChildrenInPlace)
{
    EXPECT_EQ (editor.getBounds(), juce::Rectangle<int> (0, 0, 520, 420));
    EXPECT_FALSE (editor.isResizable());
    // The two selectors sit side by side, 234 px each with a 12 px gap: x 20 to 254 and 266 to
    // 500.
    EXPECT_EQ (Access::qualitySelector (editor).getBounds(), juce::Rectangle<int> (20, 260, 234, 60));
    EXPECT_EQ (Access::modeSelector (editor).getBounds(), juce::Rectangle<int> (266, 260, 234, 60));
    EXPECT_EQ (Access::startStopButton (editor).getBounds(), juce::Rectangle<int> (20, 340, 120, 40));
    EXPECT_EQ (startStopText(), "Start");

    EXPECT_EQ (Access::checkUpdateButton (editor).getBounds(), checkUpdateArea);
    EXPECT_EQ (Access::openWebsiteButton (editor).getBounds(), openWebsiteArea);
    EXPECT_EQ (Access::dismissButton (editor).getBounds(), dismissArea);
    EXPECT_EQ (checkerStatus (editor), PluginUpdateChecker::idle);
    expectBannerShown (editor, false);
}

TEST_F (EditorTest, StatusPillShowsTheStateAsDotColourAndText)
{
    struct Case
    {
        State state;
        const char* text;
        juce::Colour dot;
    };
    // Each state has its own dot colour and text: Waiting in warning, Ready in success, Streaming
    // in cherryBright.
    const Case cases[] = { { State::Waiting, "Waiting for phone", Style::warning },
                           { State::Ready, "Phone connected", Style::success },
                           { State::Streaming, "Streaming", Style::cherryBright } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        enterState (c.state);
        const auto image = render();

        const auto dot = image.getPixelAt (statusDotCentre.x, statusDotCentre.y);
        EXPECT_TRUE (isNear (dot, c.dot)) << describe (dot);
        EXPECT_TRUE (showsText (image, statusTextArea, c.text, 12.0f, juce::Justification::centredLeft));

        // Every other state's text must be absent, so the pill shows one text at a time.
        for (const auto& other : cases)
        {
            if (juce::String (other.text) != c.text)
            {
                EXPECT_FALSE (showsText (image, statusTextArea, other.text, 12.0f, juce::Justification::centredLeft));
            }
        }
    }
}

TEST_F (EditorTest, PairingRowsShowAddressFixedPortAndCode)
{
    const auto image = render();
    const struct
    {
        juce::String label, value;
        // Rows are 35 px apart. Labels are muted at x 220 and values right-aligned in x 300 to
        // 460; the port is always 49320.
        int y;
    } rows[] = { { "IP", processor.getLocalIpAddress(), 130 },
                 { "Port", "49320", 165 },
                 { "Code", processor.getPairingToken(), 200 } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.label);
        EXPECT_TRUE (showsText (image, { 220, row.y, 40, 28 }, row.label, 12.0f, juce::Justification::centredLeft,
                                Style::fgMuted));
        EXPECT_TRUE (showsText (image, { 300, row.y, 160, 28 }, row.value, 13.0f, juce::Justification::centredRight));
    }
}

TEST_F (EditorTest, ActivityBarsAppearOnlyWhileStreaming)
{
    for (auto state : { State::Waiting, State::Ready })
    {
        enterState (state);
        // One tick lets the editor take up the state before rendering; no saturated pixel may then
        // appear anywhere in the panel.
        editor.timerCallback();
        const auto image = render();

        int saturated = 0;
        for (int y = activityPanel.getY(); y < activityPanel.getBottom(); ++y)
            for (int x = activityPanel.getX(); x < activityPanel.getRight(); ++x)
                saturated += isSaturated (image.getPixelAt (x, y)) ? 1 : 0;

        EXPECT_EQ (saturated, 0) << "state " << (int) state;
    }
}

TEST_F (EditorTest, StreamingShows28BarsOfAnimatedHeightInTheirColours)
{
    enterState (State::Streaming);
    // The inner width, 348 - 20 = 328, less 28 bars of 3 px (84), leaves 244 px for 27 gaps of
    // about 9.04 px. So bars start about 12.04 px apart.
    const auto step = (348.0f - 20.0f - 84.0f) / 27.0f + 3.0f;

    for (int phase : { 0, 1, 17, 250 })
    {
        SCOPED_TRACE (phase);
        Access::setMeterPhase (editor, phase);
        const auto image = render();

        // Along the middle row each run of saturated pixels starts a bar, so 28 runs means 28
        // separate bars.
        int runs = 0;
        bool inRun = false;
        for (int x = activityPanel.getX(); x < activityPanel.getRight(); ++x)
        {
            const auto saturated = isSaturated (image.getPixelAt (x, activityPanel.getCentreY()));
            runs += saturated && !inRun ? 1 : 0;
            inRun = saturated;
        }
        EXPECT_EQ (runs, 28);

        for (int bar = 0; bar < 28; ++bar)
        {
            // Bars 0 to 15 are success, 16 to 22 warning and 23 to 27 cherryBright.
            const auto colour = bar <= 15 ? Style::success : (bar <= 22 ? Style::warning : Style::cherryBright);
            // The bar's middle column: bar 0 gives 162 + 1.5, so column 163, and bar 1 gives floor
            // (175.54) = 175.
            const auto column = (int) std::floor (162.0f + (float) bar * step + 1.5f);

            EXPECT_TRUE (isNear (image.getPixelAt (column, activityPanel.getCentreY()), colour)) << "bar " << bar;

            const auto height = drawnHeight (image, column, colour);
            // Heights must stay within the formula's 12 to 28, with half a pixel of anti-aliasing
            // either way.
            EXPECT_GE (height, 11.5f) << "bar " << bar;
            EXPECT_LE (height, 28.5f) << "bar " << bar;
            EXPECT_NEAR (height, expectedBarHeight (phase, bar), 0.5) << "bar " << bar;
        }
    }
}

TEST_F (EditorTest, FirstBarIs12HighAtPhaseZero)
{
    enterState (State::Streaming);
    const auto image = render();

    // Bar 0 spans x 162..165 and y 354..366; its rounded ends cover the first and last row in part.
    for (int y = 345; y < 375; ++y)
    {
        const auto pixel = image.getPixelAt (163, y);
        // Rows 355 to 364 are full colour. Rows 354 and 365 are partly covered, so saturated but
        // off the exact colour, and every row outside them is unsaturated.
        if (y > 354 && y < 365)
            EXPECT_TRUE (isNear (pixel, Style::success)) << "y " << y;
        else if (y == 354 || y == 365)
            EXPECT_TRUE (isSaturated (pixel) && !isNear (pixel, Style::success)) << "y " << y;
        else
            EXPECT_FALSE (isSaturated (pixel)) << "y " << y;
    }
}

TEST_F (EditorTest, MeterPhaseAdvancesOnlyWhileStreaming)
{
    enterState (State::Streaming);
    for (int i = 0; i < 3; ++i)
        editor.timerCallback();
    // One step per tick while streaming.
    EXPECT_EQ (Access::meterPhase (editor), 3);

    enterState (State::Ready);
    editor.timerCallback();
    // A tick in Ready leaves the phase at 3, and streaming resumes from there.
    EXPECT_EQ (Access::meterPhase (editor), 3);

    enterState (State::Streaming);
    editor.timerCallback();
    EXPECT_EQ (Access::meterPhase (editor), 4);
}

TEST_F (EditorTest, MeterPhaseWrapsWithoutAVisibleJump)
{
    enterState (State::Streaming);
    // 7099 + 1 wraps to 0. Since 7100 × 0.1 = 710 rad and 226 π ≈ 709.99994, |sin| at 710 + x
    // differs from |sin| at x by about 0.00006. Times 16, that is far below a pixel.
    Access::setMeterPhase (editor, 7099);
    editor.timerCallback();
    ASSERT_EQ (Access::meterPhase (editor), 0);

    // The wrapped phase draws what the unbounded one would have drawn, to well under a pixel.
    for (int bar = 0; bar < 28; ++bar)
        EXPECT_NEAR (expectedBarHeight (0, bar), expectedBarHeight (7100, bar), 0.01);
}

TEST_F (EditorTest, QrCardIsWhiteAroundTheCode)
{
    const auto image = render();

    // The code's 8-pixel border, scaled to 6.5 pixels, merges into the card: everything on the card
    // outside its rounded corners and the modules themselves is white.
    const auto modules = juce::Rectangle<int> (48, 88, 134, 134).reduced (6);
    // The 16 px squares at the card's corners, where its rounding shows the panel behind.
    auto inCorner = [] (int x, int y)
    {
        return (x < qrCard.getX() + 16 || x >= qrCard.getRight() - 16)
               && (y < qrCard.getY() + 16 || y >= qrCard.getBottom() - 16);
    };

    int checked = 0;
    for (int y = qrCard.getY(); y < qrCard.getBottom(); ++y)
        for (int x = qrCard.getX(); x < qrCard.getRight(); ++x)
        {
            if (inCorner (x, y) || modules.contains (x, y))
                continue;
            ASSERT_TRUE (isNear (image.getPixelAt (x, y), juce::Colours::white)) << x << "," << y;
            ++checked;
        }
    // 150 × 150 less the corners and the modules leaves about 6600 pixels, so well over 4000 must
    // be white.
    EXPECT_GT (checked, 4000);

    // Even with a tolerance of 100 the corner pixel is not white, so the card's corner is rounded.
    EXPECT_FALSE (isNear (image.getPixelAt (qrCard.getX(), qrCard.getY()), juce::Colours::white, 100));
}

TEST_F (EditorTest, RendersEachScreenScaleAsAFreshWindowWould)
{
    auto snapshotAt = [] (SonvaleEditor& e, float scale)
    { return e.createComponentSnapshot (e.getLocalBounds(), true, scale); };

    // The window keeps what it drew at one scale; moving to another screen must not reuse it.
    const auto first = snapshotAt (editor, 1.0f);
    const auto doubled = snapshotAt (editor, 2.0f);
    const auto again = snapshotAt (editor, 1.0f);

    // A window that has drawn at no other scale.
    SonvaleEditor fresh (processor);
    EXPECT_TRUE (sameImage (doubled, snapshotAt (fresh, 2.0f)));
    EXPECT_TRUE (sameImage (first, again));
    // 520 × 2.0.
    EXPECT_EQ (doubled.getWidth(), 1040);
}

// The QR code read back by a real decoder, zbar, which Debian ships for Linux only.
#if SONVALE_QR_DECODER
TEST_F (EditorTest, RenderedQrCodeScansAsThePairingUri)
{
    // Only the card's area is decoded, so exactly one code must be found.
    const auto decoded = decodeQrCodes (render().getClippedImage (qrCard));
    ASSERT_EQ (decoded.size(), 1u);
    EXPECT_EQ (decoded.front(), processor.getQrPayload().toStdString());
}

TEST_F (EditorTest, QrCodeOfAProcessorThatFoundThePortBusyScans)
{
    // The fixture's processor already holds the port, so this one reports the busy text as its
    // address.
    SonvaleProcessor second;
    ASSERT_EQ (second.getLocalIpAddress(), "Port in use!");

    SonvaleEditor secondEditor (second);
    const auto decoded = decodeQrCodes (secondEditor.createComponentSnapshot (qrCard));
    ASSERT_EQ (decoded.size(), 1u);
    EXPECT_EQ (decoded.front(), second.getQrPayload().toStdString());
    // The busy text goes into the payload unchanged as the host, followed by the next parameter's
    // &.
    EXPECT_NE (decoded.front().find ("host=Port in use!&"), std::string::npos);
}

TEST_F (EditorTest, QrImageHasFourPixelModulesInsideAnEightPixelBorder)
{
    const auto& image = Access::qrImage (editor);
    const auto qr =
        qrcodegen::QrCode::encodeText (processor.getQrPayload().toRawUTF8(), qrcodegen::QrCode::Ecc::MEDIUM);
    // n modules per side. The image has 4 px per module and 8 px of white on each side.
    const auto n = qr.getSize();

    ASSERT_EQ (image.getFormat(), juce::Image::ARGB);
    ASSERT_EQ (image.getWidth(), 4 * n + 16);
    ASSERT_EQ (image.getHeight(), 4 * n + 16);

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            // Guarded by x >= 8 and y >= 8 because integer division rounds toward zero: x = 5
            // gives (5 - 8) / 4 = 0, which would read module 0 inside the border.
            const auto mx = (x - 8) / 4, my = (y - 8) / 4;
            const auto dark = x >= 8 && y >= 8 && mx < n && my < n && qr.getModule (mx, my);
            ASSERT_EQ (image.getPixelAt (x, y), dark ? juce::Colours::black : juce::Colours::white) << x << "," << y;
        }

    // The unscaled image decodes to the payload too.
    EXPECT_EQ (decodeQrCodes (image), std::vector<std::string> { processor.getQrPayload().toStdString() });
}

TEST_F (EditorTest, QrImageSizeFollowsTheHostText)
{
    struct Case
    {
        const char* host;
        int side;
    };
    // Every IPv4 text and "Port in use!" needs version 5 (37 modules); a long IPv6 text needs more.
    const Case cases[] = {
        { "1.2.3.4", 164 }, { "192.168.137.254", 164 }, { "Port in use!", 164 }, { "fe80::1c2d:3e4f:5a6b:7c8d", 180 }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.host);
        // The image is rebuilt from the new address before it is measured: 4 × 37 + 16 = 164 px
        // for version 5 and 4 × 41 + 16 = 180 px for version 6.
        SonvaleProcessorTestAccess::setLocalAddress (processor, c.host);
        editor.regenerateQrImage();

        const auto& image = Access::qrImage (editor);
        EXPECT_EQ (image.getWidth(), c.side);
        EXPECT_EQ (image.getHeight(), c.side);

        const auto decoded = decodeQrCodes (render().getClippedImage (qrCard));
        EXPECT_EQ (decoded, std::vector<std::string> { processor.getQrPayload().toStdString() });
    }
}

TEST_F (EditorTest, QrImageIsRebuiltOnlyWhenTheUriChanges)
{
    auto& image = Access::qrImage (editor);
    // The pixel data pointer tells a rebuilt image from the kept one.
    const auto* const first = image.getPixelData();
    ASSERT_NE (first, nullptr);

    // An explicit regenerate with an unchanged payload, followed by a tick, keeps the same pixel
    // data.
    editor.regenerateQrImage();
    editor.timerCallback();
    EXPECT_EQ (image.getPixelData(), first);

    // An emptied image is rebuilt at the next tick.
    image = {};
    editor.timerCallback();
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (decodeQrCodes (image), std::vector<std::string> { processor.getQrPayload().toStdString() });

    const auto* const second = image.getPixelData();
    // A new address changes the payload, so the next tick builds new pixel data.
    SonvaleProcessorTestAccess::setLocalAddress (processor, "10.0.0.7");
    editor.timerCallback();
    EXPECT_NE (image.getPixelData(), second);
    EXPECT_EQ (decodeQrCodes (image), std::vector<std::string> { processor.getQrPayload().toStdString() });
}
#endif

TEST_F (EditorTest, StartStopCaptionFollowsTheStateWithinOneTick)
{
    const juce::Rectangle<int> caption { 20, 340, 120, 40 };

    struct Case
    {
        const char* who;
        std::function<void (SonvaleProcessor&)> change;
        const char* caption;
    };
    // Cases run in order from Ready, each starting from the previous case's state, and one tick
    // after each change must update the caption.
    const Case cases[] = {
        { "phone starts",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setConnectionState (p, State::Streaming); }, "Stop" },
        { "phone goes silent",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setConnectionState (p, State::Ready); }, "Start" },
        { "host starts", [] (SonvaleProcessor& p) { p.setStreaming (true); }, "Stop" },
        { "phone disconnects",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setConnectionState (p, State::Waiting); }, "Start" },
    };

    enterState (State::Ready);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.who);
        c.change (processor);
        editor.timerCallback();
        EXPECT_EQ (startStopText(), c.caption);
        EXPECT_TRUE (showsText (render(), caption, c.caption, 14.0f, juce::Justification::centred));
    }
}

TEST_F (EditorTest, StartStopButtonSwitchesStreamingAndIsIgnoredWhileWaiting)
{
    auto& button = Access::startStopButton (editor);

    // In Waiting the click is ignored.
    click (button);
    EXPECT_EQ (processor.getConnectionState(), State::Waiting);
    EXPECT_FALSE (SonvaleProcessorTestAccess::isStreamingActive (processor));
    EXPECT_EQ (startStopText(), "Start");

    enterState (State::Ready);
    click (button);
    EXPECT_EQ (processor.getConnectionState(), State::Streaming);
    EXPECT_TRUE (SonvaleProcessorTestAccess::isStreamingActive (processor));
    EXPECT_EQ (startStopText(), "Stop");

    click (button);
    EXPECT_EQ (processor.getConnectionState(), State::Ready);
    EXPECT_FALSE (SonvaleProcessorTestAccess::isStreamingActive (processor));
    EXPECT_EQ (startStopText(), "Start");
}

TEST_F (EditorTest, SelectorsStartOnNormalAndStereoAndOnlyMoveTheirHighlight)
{
    // A point inside each segment, above its caption.
    auto segmentFill = [] (const juce::Image& image, juce::Rectangle<int> selector, int segments, int index)
    {
        // Segments share the width less 78 px, starting at x 70: for quality, 156 / 3 = 52 px
        // each. Row 11 lies above the captions.
        const auto width = (float) (selector.getWidth() - 78) / (float) segments;
        return image.getPixelAt (selector.getX() + 70 + (int) (width * ((float) index + 0.5f)), selector.getY() + 11);
    };
    const juce::Rectangle<int> quality { 20, 260, 234, 60 }, mode { 266, 260, 234, 60 };

    auto image = render();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (isNear (segmentFill (image, quality, 3, i), Style::cherry), i == 1) << "quality " << i;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ (isNear (segmentFill (image, mode, 2, i), Style::cherry), i == 0) << "mode " << i;

    enterState (State::Streaming);
    // x 200 lies in quality's third segment, (200 - 70) / 52 = 2.5, and in mode's second, 130 / 78
    // ≈ 1.67.
    pressAt (Access::qualitySelector (editor), 200, 30);
    pressAt (Access::modeSelector (editor), 200, 30);
    image = render();
    EXPECT_TRUE (isNear (segmentFill (image, quality, 3, 2), Style::cherry));
    EXPECT_TRUE (isNear (segmentFill (image, mode, 2, 1), Style::cherry));
    // Picking a quality or mode leaves the stream running.
    EXPECT_EQ (processor.getConnectionState(), State::Streaming);
}

TEST_F (EditorTest, UpdateBannerShowsWhenANewerVersionIsFoundAndGoesOnDismiss)
{
    const auto hidden = render();
    server.setReply (200, documentOffering ("1.0.1"));

    click (Access::checkUpdateButton (editor));
    ASSERT_TRUE (waitUntilCheckEnds (editor));
    ASSERT_EQ (checkerStatus (editor), PluginUpdateChecker::updateAvailable);

    // The window follows the checker at its next tick.
    EXPECT_FALSE (Access::dismissButton (editor).isVisible());
    editor.timerCallback();
    expectBannerShown (editor, true);

    const auto shown = render();
    const auto fill = bannerFillPoint;
    // The banner fill is the window's own ground blended 10% toward cherryBright.
    EXPECT_TRUE (isNear (shown.getPixelAt (fill.x, fill.y),
                         hidden.getPixelAt (fill.x, fill.y).interpolatedWith (Style::cherryBright, 0.1f)))
        << describe (shown.getPixelAt (fill.x, fill.y));
    EXPECT_TRUE (showsText (shown, bannerMessageLine,
                            "Sonvale 1.0.1 is available. Visit " + SonvaleUpdate::productWebsiteHost + " to download.",
                            juce::Font (11.0f, juce::Font::bold), juce::Justification::centredLeft, Style::fgSecondary,
                            true));

    click (Access::dismissButton (editor));
    expectBannerShown (editor, false);
    // Dismissing restores the window exactly as it was before the banner.
    EXPECT_TRUE (sameImage (render(), hidden));
    EXPECT_EQ (storedSetting ("dismissedUpdateVersion"), "1.0.1");

    // A later tick does not bring a dismissed banner back.
    editor.timerCallback();
    expectBannerShown (editor, false);

    // The dismissed version is not offered again.
    click (Access::checkUpdateButton (editor));
    ASSERT_TRUE (waitUntilCheckEnds (editor));
    editor.timerCallback();
    // With 1.0.1 dismissed, the same offer now counts as no update.
    EXPECT_EQ (checkerStatus (editor), PluginUpdateChecker::noUpdate);
    expectBannerShown (editor, false);
}

TEST_F (EditorTest, AutomaticCheckIsAskedForOnce7000MsAfterOpening)
{
    struct Case
    {
        const char* name;
        juce::uint32 openedAt;
        juce::int64 lastCheckMsAgo; // 0: never checked
        bool checks;
    };
    // The automatic check must fire 7000 ms after opening by the millisecond counter, unless the
    // wall clock shows a check within the last interval. In the wrap case the counter opens 3000
    // below its maximum, so (0xffffffff - 3000) + 7000 wraps to 3999. Only a difference taken
    // modulo 2^32 reaches 7000.
    const Case cases[] = {
        { "never checked", 1000, 0, true },
        { "counter wraps meanwhile", 0xffffffffu - 3000u, 0, true },
        { "checked an hour ago", 1000, 3600000, false },
    };

    server.setReply (200, documentOffering ("1.0.1"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts without settings. A case with a last check writes its time into the
        // file before the window opens.
        settingsFile().deleteFile();
        if (c.lastCheckMsAgo != 0)
            PluginUpdateChecker::createPropertiesFile()->setValue ("lastUpdateCheckTimestamp",
                                                                   (double) (wallClockMs - c.lastCheckMsAgo));

        millisecondCounter = c.openedAt;
        auto window = openWindow();
        const auto requestsBefore = server.requestCount();
        // Holding the server keeps the request pending, so the checking status lasts long enough
        // to observe.
        server.hold();

        auto tickAt = [&] (juce::uint32 elapsedMs)
        {
            millisecondCounter = c.openedAt + elapsedMs;
            window->timerCallback();
            return checkerStatus (*window);
        };

        // Nothing before 7000 ms, 6999 included.
        for (auto elapsed : { 0u, 33u, 6999u })
            EXPECT_EQ (tickAt (elapsed), PluginUpdateChecker::idle) << elapsed << " ms";

        if (c.checks)
        {
            EXPECT_EQ (tickAt (7000), PluginUpdateChecker::checking);
            EXPECT_EQ (Access::checkUpdateButton (*window).getButtonText(), "Checking...");
            EXPECT_TRUE (
                showsText (render (*window), checkUpdateArea, "Checking...", 14.0f, juce::Justification::centred));
            ASSERT_TRUE (waitFor ([&] { return server.requestCount() == requestsBefore + 1; }));

            server.release();
            ASSERT_TRUE (waitUntilCheckEnds (*window));
            window->timerCallback();
            expectBannerShown (*window, true);
        }
        else
        {
            EXPECT_EQ (tickAt (7000), PluginUpdateChecker::idle);
        }

        // Later ticks ask for nothing more, even once a check would be due again.
        wallClockMs += 2 * dayMs;
        for (auto elapsed : { 7001u, 60000u, 3600000u })
            EXPECT_NE (tickAt (elapsed), PluginUpdateChecker::checking) << elapsed << " ms";

        // Lets any held request finish; when no check ran there is none.
        server.release();
        EXPECT_EQ (server.requestCount(), requestsBefore + (c.checks ? 1 : 0));
    }
}

TEST_F (EditorTest, CheckUpdateReadsCheckingWhileACheckRuns)
{
    struct Case
    {
        const char* name;
        LocalHttpServer::Reply reply;
        bool offered;
    };
    // The banner hides "Check Update", so the case that offers a version comes last.
    const Case cases[] = {
        { "up to date", { 200, documentOffering ("1.0.0") }, false },
        { "server error", { 404, documentOffering ("1.0.1") }, false },
        { "not a document", { 200, "<html></html>" }, false },
        { "newer version", { 200, documentOffering ("1.0.1") }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setReply (c.reply);
        // Holding keeps the request open so the Checking caption can be seen. Every case reuses
        // the same window.
        server.hold();
        const auto requestsBefore = server.requestCount();
        auto& button = Access::checkUpdateButton (editor);

        click (button);
        EXPECT_EQ (button.getButtonText(), "Checking...");
        EXPECT_TRUE (showsText (render(), checkUpdateArea, "Checking...", 14.0f, juce::Justification::centred));
        ASSERT_TRUE (waitFor ([&] { return server.requestCount() == requestsBefore + 1; }));

        // A second press while the check runs starts nothing.
        click (button);
        editor.timerCallback();
        EXPECT_EQ (button.getButtonText(), "Checking...");

        server.release();
        ASSERT_TRUE (waitUntilCheckEnds (editor));
        editor.timerCallback();
        // The second click added no request.
        EXPECT_EQ (server.requestCount(), requestsBefore + 1);
        EXPECT_EQ (button.getButtonText(), "Check Update");
        // A 404 and a page that is not the document end without an offer, just like an up-to-date
        // reply.
        expectBannerShown (editor, c.offered);
    }
}

TEST_F (EditorTest, OpenWebsiteOpensTheOfferedAddressAndKeepsTheBanner)
{
    // A document offering 1.0.1 with the given download address, quoted as JSON.
    const auto offering = [] (const juce::String& downloadUrl)
    { return "{\"latestVersion\": \"1.0.1\", \"downloadUrl\": " + juce::JSON::toString (downloadUrl) + "}"; };

    struct Case
    {
        const char* name;
        juce::String document;
        juce::String opened;
    };
    // Without a download address the product site opens; with one, that address opens. An address
    // with shell characters opens percent-encoded: " as %22, $ as %24, space as %20, backquote as
    // %60 and backslash as %5C, while the brackets stay.
    const Case cases[] = {
        { "no download address", documentOffering ("1.0.1"), SonvaleUpdate::productWebsiteUrl },
        { "download address", offering ("https://example.com/get?os=linux&v=1.0.1"),
          "https://example.com/get?os=linux&v=1.0.1" },
        // Taken as it stands, this address would end the shell's quoting and run commands.
        { "address with shell characters", offering ("https://example.com/get\"$(touch pwned)`id`\\ x"),
          "https://example.com/get%22%24(touch%20pwned)%60id%60%5C%20x" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setReply (200, c.document);
        openedAddresses.clear();

        // A fresh window for each case, so the banner comes from that case's document alone.
        auto window = openWindow();
        click (Access::checkUpdateButton (*window));
        ASSERT_TRUE (waitUntilCheckEnds (*window));
        window->timerCallback();
        ASSERT_TRUE (window->isUpdateBannerVisible());

        click (Access::openWebsiteButton (*window));
        ASSERT_EQ (openedAddresses.size(), 1u);
        EXPECT_EQ (openedAddresses.front(), c.opened);
#if !JUCE_WINDOWS
        // The desktop's opener on Linux runs the address through the shell.
        EXPECT_EQ (throughShell (openedAddresses.front()), openedAddresses.front());
#endif

        window->timerCallback();
        // Opening the site leaves the banner up.
        expectBannerShown (*window, true);
    }
}

TEST_F (EditorTest, LongVersionStaysOnOneLineInsideTheTextColumn)
{
    // 80 leading zeros before 2.0.0 make the message far too long for its column, so it must be
    // fitted or cut on one line.
    const auto version = juce::String::repeatedString ("0", 80) + "2.0.0";
    server.setReply (200, documentOffering (version));

    click (Access::checkUpdateButton (editor));
    ASSERT_TRUE (waitUntilCheckEnds (editor));
    editor.timerCallback();
    ASSERT_TRUE (editor.isUpdateBannerVisible());

    const auto image = render();
    const auto message =
        "Sonvale " + version + " is available. Visit " + SonvaleUpdate::productWebsiteHost + " to download.";
    EXPECT_TRUE (showsText (image, bannerMessageLine, message, juce::Font (11.0f, juce::Font::bold),
                            juce::Justification::centredLeft, Style::fgSecondary, true));

    // The line runs up to the column's end and no further: the 4 pixels before "Open Website" stay
    // clear. Judged on one strip across both, so each row has a ground between the letters.
    const auto strip = juce::Rectangle<int> (bannerMessageLine.getRight() - 60, bannerMessageLine.getY(), 64, 18);
    const auto mask = textMaskOf (image, strip, Style::fgSecondary);
    int inColumn = 0, pastColumn = 0;
    for (int y = 0; y < mask.getHeight(); ++y)
        for (int x = 0; x < mask.getWidth(); ++x)
            if (mask.getPixelAt (x, y).getAlpha() > 0)
                ++(x < 60 ? inColumn : pastColumn);
    EXPECT_GT (inColumn, 10);
    EXPECT_EQ (pastColumn, 0);
}

namespace
{
// Records the areas that the window asks to have repainted, its children's included, by standing in
// as its cached image. Nothing reaches a screen meanwhile; the window's paint can still be called.
struct RepaintRecorder : juce::CachedComponentImage
{
    // The component whose local bounds invalidateAll records.
    explicit RepaintRecorder (juce::Component& c) : component (c) {}

    void paint (juce::Graphics&) override {}
    bool invalidateAll() override { return invalidate (component.getLocalBounds()); }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        // A set, so repeated requests for one area count once and the comparison ignores order.
        areas.insert ({ area.getX(), area.getY(), area.getWidth(), area.getHeight() });
        return false;
    }
    void releaseResources() override {}

    juce::Component& component;
    std::set<std::tuple<int, int, int, int>> areas;
};

using Areas = std::set<std::tuple<int, int, int, int>>;

std::tuple<int, int, int, int> areaOf (juce::Rectangle<int> r)
{
    return { r.getX(), r.getY(), r.getWidth(), r.getHeight() };
}

// The window repaints a pixel's margin around each of its own areas, so that no edge is clipped.
std::tuple<int, int, int, int> areaAround (juce::Rectangle<int> r) { return areaOf (r.expanded (1)); }

// The status pill as the window repaints it: (365, 20, 135, 24) grown by 1 gives (364, 19, 137,
// 26).
const auto statusPillArea = areaAround ({ 365, 20, 135, 24 });
const auto activityPanelArea = areaAround (activityPanel);
const auto addressRowArea = areaAround ({ 210, 130, 260, 28 });
const auto codeRowArea = areaAround ({ 210, 200, 260, 28 });
const auto qrCardArea = areaAround (qrCard);
// The start/stop button's own repaint, reported at its bounds with no margin.
const auto startStopArea = areaOf ({ 20, 340, 120, 40 });
const auto wholeWindowArea = areaOf ({ 0, 0, 520, 420 });
} // namespace

TEST_F (EditorTest, TimerRepaintsOnlyTheAreasWhoseContentChanged)
{
    struct Step
    {
        const char* what;
        std::function<void (SonvaleProcessor&)> change;
        int ticks;
        Areas repainted;
    };
    // Steps run in order on one window, each change followed by the given number of ticks. A
    // change repaints only where it shows, a running stream repaints only the meter, and a quiet
    // state repaints nothing.
    const Step steps[] = {
        { "nothing happens while waiting", [] (SonvaleProcessor&) {}, 30, {} },
        { "a phone pairs",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setConnectionState (p, State::Ready); },
          1,
          { statusPillArea } },
        { "nothing happens while paired", [] (SonvaleProcessor&) {}, 30, {} },
        { "the stream starts",
          [] (SonvaleProcessor& p) { p.setStreaming (true); },
          1,
          { statusPillArea, activityPanelArea, startStopArea } },
        { "the stream goes on", [] (SonvaleProcessor&) {}, 30, { activityPanelArea } },
        { "the phone goes silent",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setConnectionState (p, State::Ready); },
          1,
          { statusPillArea, activityPanelArea, startStopArea } },
        { "the address changes",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setLocalAddress (p, "10.0.0.7"); },
          1,
          { addressRowArea, qrCardArea } },
        { "the port is lost",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setLocalAddress (p, "Port in use!"); },
          1,
          { addressRowArea, qrCardArea } },
        { "the port is taken at last",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setLocalAddress (p, "192.168.43.27"); },
          1,
          { addressRowArea, qrCardArea } },
        { "the phone disconnects",
          [] (SonvaleProcessor& p) { SonvaleProcessorTestAccess::setConnectionState (p, State::Waiting); },
          1,
          { statusPillArea } },
        { "nothing happens again", [] (SonvaleProcessor&) {}, 30, {} },
    };

    // A hidden component's repaints are not passed on, so the window is shown first.
    editor.setVisible (true);
    // The editor takes ownership of the recorder; the raw pointer stays usable while the editor
    // lives.
    auto* recorder = new RepaintRecorder (editor);
    editor.setCachedComponentImage (recorder);

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        recorder->areas.clear();
        step.change (processor);
        for (int i = 0; i < step.ticks; ++i)
            editor.timerCallback();
        EXPECT_EQ (recorder->areas, step.repainted);
    }
}

TEST_F (EditorTest, ChangeThatAPaintShowsFirstIsDrawnAgainWhereItShowsAndNotAgainByTheTimer)
{
    editor.setVisible (true);
    auto* recorder = new RepaintRecorder (editor);
    editor.setCachedComponentImage (recorder);
    juce::Image canvas (juce::Image::RGB, 520, 420, true);

    // The host paints the window for its own reasons between two ticks, after the stream started.
    enterState (State::Streaming);
    // Cleared after entering the state, so only the requests made by the paint are recorded.
    recorder->areas.clear();
    {
        juce::Graphics g (canvas);
        editor.paint (g);
    }
    // The paint itself notices the new state and asks for the pill and the panel to be drawn
    // again.
    EXPECT_EQ (recorder->areas, (Areas { statusPillArea, activityPanelArea }));

    // The timer finds the state as painted: only the animation, and the caption that follows the state.
    recorder->areas.clear();
    editor.timerCallback();
    // The pill is already up to date. The panel repaints for the animation and the button for its
    // caption, which follows the state at the tick.
    EXPECT_EQ (recorder->areas, (Areas { activityPanelArea, startStopArea }));
}

TEST_F (EditorTest, EachAreaRepaintedAloneLooksAsInAWholePaint)
{
    enterState (State::Streaming);
    Access::setMeterPhase (editor, 17);
    const auto whole = render();

    for (const auto& area : { statusPillArea, activityPanelArea, addressRowArea, codeRowArea, qrCardArea })
    {
        const auto& [x, y, w, h] = area;
        SCOPED_TRACE (juce::String (x) + "," + juce::String (y));

        // A cleared image painted with the clip reduced to one area; every pixel inside must match
        // the whole render exactly.
        juce::Image part (whole.getFormat(), whole.getWidth(), whole.getHeight(), true);
        {
            juce::Graphics g (part);
            g.reduceClipRegion ({ x, y, w, h });
            editor.paintEntireComponent (g, false);
        }

        int different = 0;
        for (int py = y; py < y + h; ++py)
            for (int px = x; px < x + w; ++px)
                different += part.getPixelAt (px, py) != whole.getPixelAt (px, py) ? 1 : 0;
        EXPECT_EQ (different, 0);
    }
}

TEST_F (EditorTest, WindowIsRepaintedWholeWhenTheBannerComesAndGoes)
{
    editor.setVisible (true);
    auto* recorder = new RepaintRecorder (editor);
    editor.setCachedComponentImage (recorder);

    server.setReply (200, documentOffering ("1.0.1"));
    click (Access::checkUpdateButton (editor));
    ASSERT_TRUE (waitUntilCheckEnds (editor));

    recorder->areas.clear();
    editor.timerCallback();
    ASSERT_TRUE (editor.isUpdateBannerVisible());
    // The banner moves the start/stop button, so the whole window is repainted.
    EXPECT_EQ (recorder->areas.count (wholeWindowArea), 1u);

    recorder->areas.clear();
    editor.timerCallback();
    // Once the banner shows, a further tick repaints nothing.
    EXPECT_EQ (recorder->areas, Areas {});

    recorder->areas.clear();
    click (Access::dismissButton (editor));
    EXPECT_FALSE (editor.isUpdateBannerVisible());
    EXPECT_EQ (recorder->areas.count (wholeWindowArea), 1u);

    // After the dismiss one tick may still repaint; from the next one on nothing does.
    editor.timerCallback();
    recorder->areas.clear();
    editor.timerCallback();
    EXPECT_EQ (recorder->areas, Areas {});
}

namespace
{
// Counts the repaints a component asks for, by standing in as its cached image.
struct RepaintCounter : juce::CachedComponentImage
{
    int count = 0;
    void paint (juce::Graphics&) override {}
    // Both count the request and return true.
    bool invalidateAll() override { return ++count > 0; }
    bool invalidate (const juce::Rectangle<int>&) override { return ++count > 0; }
    void releaseResources() override {}
};

struct SegmentedControlFixture
{
    SegmentedControl control;
    // The control takes ownership once this is set as its cached image; the pointer is kept only
    // to read the count.
    RepaintCounter* repaints = new RepaintCounter();
    std::vector<int> changes;

    SegmentedControlFixture (const juce::String& title, const juce::StringArray& items) : control (title, items)
    {
        // The same 234 × 60 as the window's selectors.
        control.setBounds (0, 0, 234, 60);
        control.setVisible (true);
        control.setCachedComponentImage (repaints);
        control.onChange = [this] (int index) { changes.push_back (index); };
    }

    // The highlighted segment, as drawn.
    int highlighted()
    {
        const auto image = paintControl (control);
        int found = -1;
        // Scans row 11 over x 70 to 225. The first cherry pixel gives the segment, assuming 3
        // segments of 52 px: x 174 gives 104 × 3 / 156 = 2.
        for (int x = 70; x < 226; ++x)
            if (isNear (image.getPixelAt (x, 11), Style::cherry))
                found = found < 0 ? (x - 70) * 3 / 156 : found;
        return found;
    }
};
} // namespace

TEST (SegmentedControl, PressesPickTheSegmentUnderTheMouse)
{
    juce::ScopedJuceInitialiser_GUI gui;

    struct Case
    {
        const char* title;
        int numItems;
        int x;
        int picked; // -1: ignored, no repaint and no call
    };
    // With 3 items the segments are x 70 to 121, 122 to 173 and 174 to 225; with 2 items, 70 to
    // 147 and 148 to 225. Quality starts on segment 1 and the other titles on 0. A press on the
    // highlighted segment is therefore ignored, just like a press in a margin.
    const Case cases[] = {
        { "Quality", 3, 10, -1 },
        { "Quality", 3, 69, -1 },
        { "Quality", 3, 70, 0 },
        { "Quality", 3, 121, 0 },
        { "Quality", 3, 122, -1 },
        { "Quality", 3, 173, -1 },
        { "Quality", 3, 174, 2 },
        { "Quality", 3, 225, 2 },
        // The margin's first pixel passes the margin test but lies one segment past the last.
        { "Quality", 3, 226, -1 },
        { "Quality", 3, 233, -1 },
        { "Mode", 2, 147, -1 },
        { "Mode", 2, 148, 1 },
        { "Mode", 2, 225, 1 },
        { "Mode", 2, 226, -1 },
        { "Other", 2, 100, -1 },
        { "Other", 2, 200, 1 },
        { "Empty", 0, 70, -1 },
        { "Empty", 0, 150, -1 },
        { "Empty", 0, 226, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.title) + " x=" + juce::String (c.x));
        juce::StringArray items;
        for (int i = 0; i < c.numItems; ++i)
            items.add ("Item " + juce::String (i));

        SegmentedControlFixture f (c.title, items);
        const auto before = f.repaints->count;
        pressAt (f.control, c.x, 30);

        if (c.picked < 0)
        {
            EXPECT_TRUE (f.changes.empty());
            // An ignored press asks for no repaint.
            EXPECT_EQ (f.repaints->count, before);
        }
        else
        {
            EXPECT_EQ (f.changes, std::vector<int> { c.picked });
            EXPECT_GT (f.repaints->count, before);
        }
    }
}

TEST (SegmentedControl, HighlightStartsFromTheTitleAndFollowsPresses)
{
    juce::ScopedJuceInitialiser_GUI gui;

    SegmentedControlFixture quality ("Quality", { "Low", "Normal", "Lossless" });
    // Quality starts on its middle segment, and x 100 lies in segment 0, since (100 - 70) / 52 <
    // 1.
    EXPECT_EQ (quality.highlighted(), 1);
    pressAt (quality.control, 100, 30);
    EXPECT_EQ (quality.highlighted(), 0);

    SegmentedControlFixture mode ("Mode", { "Stereo", "Mono", "Third" });
    EXPECT_EQ (mode.highlighted(), 0);
    // Mode with three items starts on 0, and x 200 gives (200 - 70) / 52 = 2.5, so segment 2.
    pressAt (mode.control, 200, 30);
    EXPECT_EQ (mode.highlighted(), 2);
}

TEST (SegmentedControl, WithoutItemsDrawsOnlyBackgroundAndTitle)
{
    juce::ScopedJuceInitialiser_GUI gui;
    SegmentedControlFixture empty ("Quality", {});
    const auto image = paintControl (empty.control);

    EXPECT_TRUE (
        showsText (image, { 12, 0, 60, 60 }, "Quality", 12.0f, juce::Justification::centredLeft, Style::fgMuted));
    // Nothing coloured may appear right of the title column.
    for (int y = 0; y < 60; ++y)
        for (int x = 72; x < 234; ++x)
            ASSERT_FALSE (isSaturated (image.getPixelAt (x, y))) << x << "," << y;
}

namespace
{
// Paints the button over black in one of its states, as the framework would.
juce::Image paintButton (CherryButton& button, juce::Button::ButtonState state)
{
    // The state is set before painting, since the look depends on it.
    button.setState (state);
    juce::Image image (juce::Image::RGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    button.paintEntireComponent (g, true);
    return image;
}

} // namespace

TEST (CherryButton, PrimaryLookBrightensWhenHoveredAndLooksTheSameWhenPressed)
{
    juce::ScopedJuceInitialiser_GUI gui;
    // false gives the primary look here and true the glass look in the next test.
    CherryButton button ("", false);
    button.setBounds (0, 0, 120, 40);
    button.setVisible (true);

    const auto normal = paintButton (button, juce::Button::buttonNormal);
    const auto over = paintButton (button, juce::Button::buttonOver);
    const auto down = paintButton (button, juce::Button::buttonDown);

    // Top, 45 % and bottom of the gradient, in a column clear of the rounded corners.
    struct Stop
    {
        int y;
        juce::Colour colour;
    };
    // Row 18 of 40 is 45% down and 39 is the last row; column 60 is clear of the corners.
    const Stop stops[] = { { 0, Style::cherryBright }, { 18, Style::cherry }, { 39, Style::cherryDark } };

    for (const auto& stop : stops)
    {
        SCOPED_TRACE (stop.y);
        EXPECT_TRUE (isNear (normal.getPixelAt (60, stop.y), stop.colour, 8))
            << describe (normal.getPixelAt (60, stop.y));
        // Hover brightens each stop by 0.1, within a tolerance of 8.
        EXPECT_TRUE (isNear (over.getPixelAt (60, stop.y), stop.colour.brighter (0.1f), 8))
            << describe (over.getPixelAt (60, stop.y));
    }
    EXPECT_FALSE (sameImage (normal, over));
    // The pressed look equals the hover look pixel for pixel.
    EXPECT_TRUE (sameImage (over, down));
}

TEST (CherryButton, GlassLookShowsAWhiteVeilWhenHoveredAndStrongerWhenPressed)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CherryButton button ("", true);
    button.setBounds (0, 0, 120, 40);
    button.setVisible (true);

    const auto normal = paintButton (button, juce::Button::buttonNormal);
    const auto over = paintButton (button, juce::Button::buttonOver);
    const auto down = paintButton (button, juce::Button::buttonDown);

    for (int y : { 5, 20, 35 })
    {
        const auto base = normal.getPixelAt (60, y);
        EXPECT_LT (base.getRed(), 40) << "the glass itself is nearly transparent";

        // Hover blends 4% white over the glass and a press 8%, each within 1.
        for (auto [image, alpha] : { std::pair { &over, 0.04f }, std::pair { &down, 0.08f } })
        {
            const auto expected = base.interpolatedWith (juce::Colours::white, alpha);
            EXPECT_TRUE (isNear (image->getPixelAt (60, y), expected, 1))
                << "alpha " << alpha << ": " << describe (image->getPixelAt (60, y)) << " vs " << describe (expected);
        }
    }
}

TEST (CherryButton, LongCaptionIsCutWithAnEllipsisAtFullSize)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const juce::String caption = "Check for a newer version";

    for (bool glass : { false, true })
    {
        CherryButton button (caption, glass);
        // 90 × 24 is too narrow for the caption.
        button.setBounds (0, 0, 90, 24);
        button.setVisible (true);
        const auto image = paintButton (button, juce::Button::buttonNormal);
        const auto area = image.getBounds();

        // showsText draws its reference with drawText, which adds an ellipsis to text that is too
        // long. So this passes only if the button cuts the caption the same way.
        EXPECT_TRUE (showsText (image, area, caption, 14.0f, juce::Justification::centred)) << "glass " << glass;

        // Drawn without the ellipsis, the same caption would look different: the dots are there.
        juce::Image clipped (juce::Image::RGB, 90, 24, true);
        {
            juce::Graphics g (clipped);
            g.setColour (juce::Colours::white);
            g.setFont (juce::Font (14.0f));
            // false: no ellipsis, the caption simply clipped.
            g.drawText (caption, clipped.getBounds(), juce::Justification::centred, false);
        }
        EXPECT_GT (
            compareMasks (textMaskOf (image, area, Style::fg), textMaskOf (clipped, area, Style::fg)).differentPixels,
            10);
    }
}

// A second instance shows the busy port; once the first is gone it takes the port at a later try,
// keeps the session number and code it showed, and its window turns to its address and QR code.
TEST (SecondInstance, TakesThePortWhenTheFirstIsRemovedAndItsWindowFollows)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CapturingLogger logger;
    using ProcessorAccess = SonvaleProcessorTestAccess;

    // The first instance binds the fixed port, so the second, built while the first lives, finds
    // the port busy.
    auto first = std::make_unique<SonvaleProcessor>();
    SonvaleProcessor second;
    ASSERT_TRUE (ProcessorAccess::isNetworkThreadRunning (*first)) << "port 49320 is taken";
    ASSERT_EQ (second.getLocalIpAddress(), SonvaleProcessor::portInUseText);

    // The window's clock stands still, so that no update check starts.
    SonvaleEditor::Environment environment;
    // A counter frozen at 1000 never reaches 7000 ms after opening, so no update check starts.
    environment.millisecondCounter = [] { return (juce::uint32) 1000; };
    SonvaleEditor window (second, environment);
    const auto ipValue = juce::Rectangle<int> (300, 130, 160, 28);
    EXPECT_TRUE (showsText (window.createComponentSnapshot (window.getLocalBounds()), ipValue, "Port in use!", 13.0f,
                            juce::Justification::centredRight));

    const auto sessionShown = ProcessorAccess::sessionId (second);
    const auto codeShown = second.getPairingToken();
    // Removing the first instance frees the port, and the second binds it at a later retry.
    first.reset();

    ASSERT_TRUE (waitFor ([&] { return ProcessorAccess::isNetworkThreadRunning (second); },
                          2 * NetworkLoop::bindRetryIntervalMs + 1000));

    juce::DatagramSocket phone;
    // Port 0 binds any free port on loopback.
    ASSERT_TRUE (phone.bindToPort (0, "127.0.0.1"));
    const char discover = SonvaleWire::Discover;
    phone.write ("127.0.0.1", SonvaleProcessor::udpPort, &discover, 1);
    char reply[512];
    // Waits up to 1000 ms for the reply.
    ASSERT_EQ (phone.waitUntilReady (true, 1000), 1);
    const auto fields = SonvaleWire::parseDiscoverReply (reply, phone.read (reply, (int) sizeof (reply), false));
    ASSERT_TRUE (fields.has_value());
    // The reply carries the session number and code that were shown while the port was busy.
    EXPECT_EQ (fields->sessionId, sessionShown);
    EXPECT_EQ (fields->token, codeShown);
    EXPECT_EQ (second.getPairingToken(), codeShown);

    const auto address = second.getLocalIpAddress();
    EXPECT_NE (address, SonvaleProcessor::portInUseText);
    EXPECT_EQ (fields->address, address);
    // The candidate list is logged once by each of the two instances, and not again when the
    // second binds.
    EXPECT_EQ (logger.linesStartingWith ("Sonvale local IPv4 candidates: ").size(), 2) << "one line per instance";

    // One tick takes up the new address and status.
    window.timerCallback();
    const auto image = window.createComponentSnapshot (window.getLocalBounds());
    EXPECT_TRUE (showsText (image, ipValue, address, 13.0f, juce::Justification::centredRight));
    EXPECT_TRUE (showsText (image, statusTextArea, "Waiting for phone", 12.0f, juce::Justification::centredLeft));
#if SONVALE_QR_DECODER
    const auto decoded = decodeQrCodes (image.getClippedImage (qrCard));
    ASSERT_EQ (decoded.size(), 1u);
    EXPECT_EQ (decoded.front(), second.getQrPayload().toStdString());
    EXPECT_NE (decoded.front().find ("host=" + address.toStdString() + "&"), std::string::npos);
#endif
}
