// The window as an accessibility client reads it, through the framework's accessibility handlers.
// The framework offers them only for components on a real display: these tests open the window on
// one, so they run under scripts/xvfb.sh (their CTest entry does).

#include "DisplaySupport.h"
#include "PluginEditor.h"
#include "TestSupport.h"
#include "UpdateTestSupport.h"

#include <algorithm>
#include <map>

namespace
{
using State = SonvaleProcessor::ConnectionState;

// Google Test takes ownership of the environment and sets it up before any test runs, so every
// processor here starts under the temporary home; the pointer is kept only so registration happens
// at static initialisation.
[[maybe_unused]] auto* const temporaryHome = ::testing::AddGlobalTestEnvironment (new TemporaryHome);

// The window's clock stands still, so it never asks for an update check.
SonvaleEditor::Environment quietEnvironment()
{
    SonvaleEditor::Environment environment;
    // A loopback address, so even a check that did run would not leave this machine.
    environment.updateDocumentUrl = "http://127.0.0.1:9/plugin-version.json";
    environment.millisecondCounter = [] { return (juce::uint32) 0; };
    return environment;
}

// A window opened on the display, as a host opens it.
struct OpenWindow
{
    explicit OpenWindow (SonvaleProcessor& processor) : editor (processor, quietEnvironment())
    {
        ignoreXErrors();
        // Giving the editor a native peer is what makes the framework offer its accessibility
        // handlers.
        editor.addToDesktop (0);
        editor.setVisible (true);
    }

    // The peer is removed in the body, before the editor member itself is destroyed.
    ~OpenWindow() { editor.removeFromDesktop(); }

    // The window's accessible elements by title, as a client walks them from the window's own.
    std::map<juce::String, juce::AccessibilityHandler*> elements()
    {
        // Only the window's direct children are collected; a later child with the same title
        // replaces an earlier one, so a count of 1 here shows a title exists, not that it is
        // unique.
        std::map<juce::String, juce::AccessibilityHandler*> byTitle;
        if (auto* window = editor.getAccessibilityHandler())
            for (auto* child : window->getChildren())
                byTitle[child->getTitle()] = child;
        return byTitle;
    }

    juce::String valueOf (const juce::String& title)
    {
        // Rebuilt on every call, so a lookup sees children and titles as they are after a state
        // change, such as Start becoming Stop.
        const auto all = elements();
        const auto found = all.find (title);
        // A missing element or one without a value yields a marker string instead of failing, so
        // the EXPECT_EQ that uses it prints which title was not found.
        if (found == all.end() || found->second->getValueInterface() == nullptr)
            return "(no value titled " + title + ")";
        return found->second->getValueInterface()->getCurrentValueAsString();
    }

    SonvaleEditor editor;
};

// Members are built in order: the GUI initialiser, then the processor, then the window that refers
// to it; they are destroyed in reverse, so the window goes before the processor it reads.
struct AccessibleWindow : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI gui;
    SonvaleProcessor processor;
    OpenWindow window { processor };

    void SetUp() override
    {
        // Without a display there is no peer and no handlers, and every later check would fail for
        // that reason alone.
        ASSERT_NE (window.editor.getPeer(), nullptr) << "no display: run under scripts/xvfb.sh";
        ASSERT_NE (window.editor.getAccessibilityHandler(), nullptr);
    }

    // Puts the processor where a phone would have put it, and lets the window see it.
    void enterState (State state)
    {
        // Each entry starts from not streaming, so the cases can follow one another on one window.
        processor.setStreaming (false);
        // Streaming has no direct setting: it is Ready plus setStreaming (true), e.g. enterState
        // (Streaming) sets Ready, then streams.
        SonvaleProcessorTestAccess::setConnectionState (processor,
                                                        state == State::Waiting ? State::Waiting : State::Ready);
        if (state == State::Streaming)
            processor.setStreaming (true);
        // Called directly so the window rereads the processor now rather than on its timer.
        window.editor.timerCallback();
    }
};

struct ExpectedDetails
{
    const char* status;
    const char* startStop;
};
} // namespace

TEST_F (AccessibleWindow, PairingDetailsAndStatusReadAsShownInEachState)
{
    struct Case
    {
        const char* name;
        State state;
        ExpectedDetails expected;
    };
    const Case cases[] = {
        { "Waiting", State::Waiting, { "Waiting for phone", "Start" } },
        { "Ready", State::Ready, { "Phone connected", "Start" } },
        { "Streaming", State::Streaming, { "Streaming", "Stop" } },
    };

    // The cases run in order on one window, so they also check that Waiting, Ready and Streaming
    // replace one another's text.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        enterState (c.state);

        EXPECT_EQ (window.valueOf ("Status"), c.expected.status);
        EXPECT_EQ (window.valueOf ("IP"), processor.getLocalIpAddress());
        EXPECT_EQ (window.valueOf ("Port"), "49320");
        EXPECT_EQ (window.valueOf ("Code"), processor.getPairingToken());
        EXPECT_EQ (window.valueOf ("Pairing URI"), processor.getQrPayload());
        // The button is found by its title, so this checks that it reads Start, or Stop once
        // streaming.
        EXPECT_EQ (window.elements().count (c.expected.startStop), 1u);
    }

    // The fixture's processor was built first and got the port, so its address is real.
    EXPECT_NE (processor.getLocalIpAddress(), SonvaleProcessor::portInUseText);
    EXPECT_EQ (processor.getPairingToken().length(), 8);
}

TEST_F (AccessibleWindow, WindowOfAnInstanceWithoutThePortReadsPortInUse)
{
    // Built while the fixture's processor holds the port, so it cannot get it and reports
    // portInUseText.
    SonvaleProcessor second;
    ASSERT_EQ (second.getLocalIpAddress(), SonvaleProcessor::portInUseText);
    OpenWindow secondWindow (second);

    EXPECT_EQ (secondWindow.valueOf ("Status"), "Waiting for phone");
    EXPECT_EQ (secondWindow.valueOf ("IP"), "Port in use!");
    EXPECT_EQ (secondWindow.valueOf ("Port"), "49320");
    EXPECT_EQ (secondWindow.valueOf ("Code"), second.getPairingToken());
    EXPECT_EQ (secondWindow.valueOf ("Pairing URI"), second.getQrPayload());
    // The pairing URI carries the address text verbatim as its host value, even when that text is
    // the port-in-use message.
    EXPECT_TRUE (secondWindow.valueOf ("Pairing URI").contains ("host=Port in use!&"));
}

TEST_F (AccessibleWindow, DetailsAreReadOnlyTextOverThePaintedRows)
{
    const struct
    {
        const char* title;
        juce::Rectangle<int> area;
    } details[] = { { "Status", { 365, 20, 135, 24 } },
                    { "Pairing URI", { 40, 80, 150, 150 } },
                    { "IP", { 210, 130, 260, 28 } },
                    { "Port", { 210, 165, 260, 28 } },
                    { "Code", { 210, 200, 260, 28 } } };

    auto elements = window.elements();
    for (const auto& detail : details)
    {
        SCOPED_TRACE (detail.title);
        ASSERT_EQ (elements.count (detail.title), 1u);
        auto* handler = elements[detail.title];

        EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::label);
        ASSERT_NE (handler->getValueInterface(), nullptr);
        EXPECT_TRUE (handler->getValueInterface()->isReadOnly());
        // A client's write must be refused: the value afterwards is not what was written.
        handler->getValueInterface()->setValueAsString ("1.2.3.4");
        EXPECT_NE (handler->getValueInterface()->getCurrentValueAsString(), "1.2.3.4");

        EXPECT_EQ (handler->getComponent().getBoundsInParent(), detail.area);
        // Both start true, so the check fails unless the call really reports that the label
        // ignores clicks, letting a click over a row reach the component behind it.
        bool takesClicks = true, childrenTakeClicks = true;
        handler->getComponent().getInterceptsMouseClicks (takesClicks, childrenTakeClicks);
        EXPECT_FALSE (takesClicks);
    }
}

TEST_F (AccessibleWindow, ValuesFollowTheProcessorWhileTheWindowIsOpen)
{
    // An instance that gets its port later changes its address text from "Port in use!".
    SonvaleProcessorTestAccess::setLocalAddress (processor, SonvaleProcessor::portInUseText);
    // The window updates only when its timer callback runs, so each change is followed by one.
    window.editor.timerCallback();
    EXPECT_EQ (window.valueOf ("IP"), "Port in use!");
    EXPECT_TRUE (window.valueOf ("Pairing URI").contains ("host=Port in use!&"));

    SonvaleProcessorTestAccess::setLocalAddress (processor, "192.168.43.27");
    window.editor.timerCallback();
    EXPECT_EQ (window.valueOf ("IP"), "192.168.43.27");
    EXPECT_EQ (window.valueOf ("Pairing URI"), processor.getQrPayload());
    EXPECT_TRUE (window.valueOf ("Pairing URI").contains ("host=192.168.43.27&"));
}

TEST_F (AccessibleWindow, SelectorsAreChoicesValuedByTheirHighlightedItem)
{
    auto elements = window.elements();
    ASSERT_EQ (elements.count ("Quality"), 1u);
    ASSERT_EQ (elements.count ("Mode"), 1u);

    for (const auto* title : { "Quality", "Mode" })
    {
        EXPECT_EQ (elements[title]->getRole(), juce::AccessibilityRole::comboBox) << title;
        ASSERT_NE (elements[title]->getValueInterface(), nullptr) << title;
        EXPECT_TRUE (elements[title]->getValueInterface()->isReadOnly()) << title;
    }
    // Defaults before any press.
    EXPECT_EQ (window.valueOf ("Quality"), "Normal");
    EXPECT_EQ (window.valueOf ("Mode"), "Stereo");

    // A press on "Lossless" and on "Mono", as the mouse gives it.
    for (auto* selector : { &elements["Quality"]->getComponent(), &elements["Mode"]->getComponent() })
    {
        // The event is built by hand and sent straight to each selector; the press point is in the
        // selector's own coordinates, where the items this test expects lie.
        const auto now = juce::Time::getCurrentTime();
        const juce::Point<float> position { 200.0f, 30.0f };
        selector->mouseDown ({ juce::Desktop::getInstance().getMainMouseSource(), position,
                               juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure,
                               juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                               juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, selector,
                               selector, now, position, now, 1, false });
    }
    // The press alone must change the accessible value, with no timer callback in between.
    EXPECT_EQ (window.valueOf ("Quality"), "Lossless");
    EXPECT_EQ (window.valueOf ("Mode"), "Mono");
}

TEST_F (AccessibleWindow, StartStopIsAKeyboardFocusableButtonThatAClientCanPress)
{
    enterState (State::Ready);
    auto elements = window.elements();
    ASSERT_EQ (elements.count ("Start"), 1u);
    auto* start = elements["Start"];
    auto& button = start->getComponent();

    EXPECT_EQ (start->getRole(), juce::AccessibilityRole::button);
    // Focusable both for an accessibility client and in the window's keyboard order.
    EXPECT_TRUE (start->getCurrentState().isFocusable());
    EXPECT_TRUE (button.getWantsKeyboardFocus());

    const auto keyboardOrder = window.editor.createKeyboardFocusTraverser()->getAllComponents (&window.editor);
    EXPECT_NE (std::find (keyboardOrder.begin(), keyboardOrder.end(), &button), keyboardOrder.end());

    // The framework delivers a client's press as a message, like a click by keyboard; the loop runs
    // until that message and the stop queued after it have been handled.
    ASSERT_TRUE (start->getActions().invoke (juce::AccessibilityActionType::press));
    // Queued after the press message, so the loop returns once the press has been handled; without
    // it runDispatchLoop would not return.
    juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();

    // Pressing Start from Ready starts streaming, and the same handler now carries the title Stop.
    EXPECT_EQ (processor.getConnectionState(), State::Streaming);
    EXPECT_EQ (start->getTitle(), "Stop");
}
