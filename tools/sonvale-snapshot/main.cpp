// Renders the plug-in window, with a real processor behind it, into one PNG per connection state:
// waiting for a phone, phone connected, streaming, the window of a second instance that found the
// port busy, and a streaming window that offers an update. The phone is played over loopback with
// the pairing URI that the window shows; the product web site by a local HTTP server, with the
// settings file in a home folder of the tool's own.

#include "LocalHttpServer.h"
#include "PluginEditor.h"

#include <iostream>
#include <vector>

namespace
{
constexpr int replyTimeoutMs = 1000;
constexpr int streamingTicks = 45;
constexpr int updateCheckTimeoutMs = 5000;
const juce::String offeredVersion { "1.1.0" };

// What every window reaches beyond itself: the local site, and a millisecond counter that moves
// only when the tool moves it, so no window checks for updates unless asked to.
struct LocalSurroundings
{
    TemporaryHomeFolder home;
    LocalHttpServer site;
    juce::uint32 millisecondCounter = 0;

    SonvaleEditor::Environment environment()
    {
        SonvaleEditor::Environment environment;
        environment.updateDocumentUrl = site.documentUrl();
        environment.millisecondCounter = [this] { return millisecondCounter; };
        environment.openInBrowser = [] (const juce::URL&) {};
        return environment;
    }
};

bool writePng (SonvaleEditor& editor, const juce::File& file)
{
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds());
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream (image, out))
    {
        std::cerr << "sonvale-snapshot: cannot write " << file.getFullPathName() << "\n";
        return false;
    }
    std::cout << "wrote " << file.getFullPathName() << "\n";
    return true;
}

// Pairs the way the app does after scanning the code: a PairRequest carrying the URI's session
// number and token, answered by PairReply 2, 1.
bool pairOverLoopback (juce::DatagramSocket& phone, const SonvaleProcessor& processor)
{
    const auto uri = processor.getQrPayload();
    const auto session =
        uri.fromFirstOccurrenceOf ("&session=", false, false).upToFirstOccurrenceOf ("&", false, false).getIntValue();
    const auto token = uri.fromFirstOccurrenceOf ("&token=", false, false);

    const auto request = SonvaleWire::buildPairRequest ((juce::uint16) session, token);
    phone.write ("127.0.0.1", SonvaleProcessor::udpPort, request.data(), (int) request.size());

    if (phone.waitUntilReady (true, replyTimeoutMs) != 1)
        return false;

    unsigned char reply[16] = {};
    return phone.read (reply, (int) sizeof (reply), false) == 2 && reply[0] == 2 && reply[1] == 1;
}

int run (const juce::File& outputDirectory)
{
    if (!outputDirectory.createDirectory())
    {
        std::cerr << "sonvale-snapshot: cannot create " << outputDirectory.getFullPathName() << "\n";
        return 1;
    }

    LocalSurroundings surroundings;
    if (!surroundings.home.isReady() || !surroundings.site.isListening())
    {
        std::cerr << "sonvale-snapshot: cannot set up the temporary home folder and the local web site\n";
        return 1;
    }

    SonvaleProcessor processor;
    if (processor.getLocalIpAddress() == SonvaleProcessor::portInUseText)
    {
        std::cerr << "sonvale-snapshot: UDP port " << SonvaleProcessor::udpPort
                  << " is busy; run it in a namespace of its own (scripts/snapshots.sh)\n";
        return 1;
    }

    SonvaleEditor editor (processor, surroundings.environment());
    if (!writePng (editor, outputDirectory.getChildFile ("sonvale-waiting.png")))
        return 1;

    juce::DatagramSocket phone;
    phone.bindToPort (0, "127.0.0.1");

    if (!pairOverLoopback (phone, processor))
    {
        std::cerr << "sonvale-snapshot: the plug-in did not accept the pairing within " << replyTimeoutMs << " ms\n";
        return 1;
    }

    editor.timerCallback();
    if (processor.getConnectionState() != SonvaleProcessor::Ready
        || !writePng (editor, outputDirectory.getChildFile ("sonvale-connected.png")))
        return 1;

    // What Start in the window does; a few ticks spread the activity bars out.
    processor.setStreaming (true);
    for (int i = 0; i < streamingTicks; ++i)
        editor.timerCallback();
    if (processor.getConnectionState() != SonvaleProcessor::Streaming
        || !writePng (editor, outputDirectory.getChildFile ("sonvale-streaming.png")))
        return 1;

    // A window opened now asks for its automatic check seven seconds later, and the site offers a
    // newer version.
    surroundings.site.setReply (200, documentOffering (offeredVersion));
    SonvaleEditor updateEditor (processor, surroundings.environment());
    surroundings.millisecondCounter += SonvaleEditor::automaticCheckDelayMs;
    updateEditor.timerCallback();

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) updateCheckTimeoutMs;
    while (!updateEditor.isUpdateBannerVisible() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);

    if (!updateEditor.isUpdateBannerVisible())
    {
        std::cerr << "sonvale-snapshot: the window did not offer the update within " << updateCheckTimeoutMs << " ms\n";
        return 1;
    }

    for (int i = 0; i < streamingTicks; ++i)
        updateEditor.timerCallback();
    if (!writePng (updateEditor, outputDirectory.getChildFile ("sonvale-update.png")))
        return 1;

    SonvaleProcessor second;
    SonvaleEditor secondEditor (second, surroundings.environment());
    return writePng (secondEditor, outputDirectory.getChildFile ("sonvale-port-in-use.png")) ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && juce::String (argv[1]).startsWith ("-")))
    {
        std::cerr << "usage: sonvale-snapshot [OUTPUT_DIRECTORY]   (default: docs)\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    const auto directory = juce::File::getCurrentWorkingDirectory().getChildFile (argc == 2 ? argv[1] : "docs");
    return run (directory);
}
