/*
 * Tests how LocalAddress scores and picks the address advertised for pairing, how its Tracker
 * reports only real changes, how tokens, session numbers and the pairing URI look, and how a
 * processor behaves when the UDP port is already bound. A processor that binds the port starts its
 * network thread and logs one candidate line. One that cannot bind shows the busy-port text, keeps
 * no thread and passes audio through untouched. Once freed, the port is taken by exactly one
 * waiting instance.
 */
#include "LocalAddress.h"
#include "TestSupport.h"

#include <set>

namespace
{
using Access = SonvaleProcessorTestAccess;

// Appended to every candidate log line, whatever is selected.
const juce::String hotspotHint =
    " | hotspot hint: allow DAW/Sonvale through Windows Firewall on Private/Public networks if pairing fails.";

} // namespace

TEST (Pairing, AddressScoreTable)
{
    struct Case
    {
        const char* address;
        int score;
    };

    const Case cases[] = {
        { "", -1000 },
        { "0.0.0.0", -1000 },
        { "127.0.0.1", -1000 },
        { "fe80::1", -1000 },
        { "::ffff:192.168.43.1", -1000 },
        { "127.0.0.2", 100 },
        { "169.254.3.4", -200 },
        { "192.168.43.2", 700 },
        { "192.168.137.1", 700 },
        { "172.20.10.3", 700 },
        { "192.168.1.7", 600 },
        { "192.168.430.1", 600 },
        { "172.16.0.5", 580 },
        { "172.31.255.1", 580 },
        { "172.20.11.1", 580 },
        { "172.15.0.1", 100 },
        { "172.32.0.1", 100 },
        { "172.", 100 },
        { "10.1.2.3", 560 },
        { "100.64.0.9", 420 },
        { "100.65.0.9", 100 },
        { "8.8.8.8", 100 },
    };

    for (auto& c : cases)
        EXPECT_EQ (LocalAddress::score (c.address), c.score) << '"' << c.address << '"';
}

TEST (Pairing, ChoosesHighestScoreAndKeepsTheEarlierOnTies)
{
    struct Case
    {
        juce::StringArray addresses;
        juce::String selected;
    };

    // Equal scores keep the earlier entry, and a list whose best score is negative falls back to
    // the given value, as in the loopback and link-local case.
    const Case cases[] = {
        { { "192.168.1.7", "192.168.43.2" }, "192.168.43.2" },
        { { "192.168.43.2", "172.20.10.3" }, "192.168.43.2" },
        { { "172.20.10.3", "192.168.43.2" }, "172.20.10.3" },
        { { "10.0.0.2", "172.16.0.1", "8.8.4.4" }, "172.16.0.1" },
        { { "127.0.0.1", "169.254.3.4" }, "fallback" },
        { { "127.0.0.1" }, "fallback" },
        { {}, "fallback" },
    };

    for (auto& c : cases)
        EXPECT_EQ (LocalAddress::choose (c.addresses, "fallback").selected, c.selected)
            << c.addresses.joinIntoString (",");
}

TEST (Pairing, LogLineListsEveryCandidateWithItsScore)
{
    auto choice = LocalAddress::choose ({ "192.168.1.7", "127.0.0.1", "172.20.10.3" }, "fallback");
    EXPECT_EQ (choice.logLine,
               "Sonvale local IPv4 candidates: 192.168.1.7 score=600, 127.0.0.1 score=-1000, 172.20.10.3 score=700"
               " | selected=172.20.10.3"
                   + hotspotHint);

    auto unusable = LocalAddress::choose ({ "127.0.0.1", "169.254.3.4" }, "::1");
    EXPECT_EQ (unusable.logLine,
               "Sonvale local IPv4 candidates: 127.0.0.1 score=-1000, 169.254.3.4 score=-200 | selected=::1"
                   + hotspotHint);

    auto none = LocalAddress::choose ({}, "10.9.8.7");
    // An empty list leaves two spaces between the colon and the bar.
    EXPECT_EQ (none.logLine, "Sonvale local IPv4 candidates:  | selected=10.9.8.7" + hotspotHint);
}

TEST (Pairing, AddressFollowsTheCandidatesOverTime)
{
    struct Step
    {
        const char* what;
        juce::StringArray candidates;
        const char* reported; // nullptr: nothing changes and nothing is logged
        bool fallbackAsked;
    };

    // The fallback is asked for whenever the list differs from the previous one as a set, even if
    // a real candidate wins. A change is reported only when the selected address differs, so a new
    // list with the same winner is silent, and so is a reorder.
    const Step steps[] = {
        { "loopback only at load", { "127.0.0.1" }, "::1", true },
        { "nothing changed", { "127.0.0.1" }, nullptr, false },
        { "hotspot appears", { "127.0.0.1", "192.168.137.1" }, "192.168.137.1", true },
        { "Wi-Fi joins, the hotspot still wins", { "127.0.0.1", "192.168.137.1", "10.0.0.5" }, nullptr, true },
        { "Wi-Fi replaced by another", { "127.0.0.1", "192.168.137.1", "192.168.1.20" }, nullptr, true },
        { "hotspot gone", { "127.0.0.1", "192.168.1.20" }, "192.168.1.20", true },
        { "same list in another order", { "192.168.1.20", "127.0.0.1" }, nullptr, true },
        { "everything gone", {}, "::1", true },
        { "still nothing", {}, nullptr, false },
    };

    LocalAddress::Tracker tracker;
    for (auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        bool fallbackAsked = false;
        auto change = tracker.update (step.candidates,
                                      [&]
                                      {
                                          fallbackAsked = true;
                                          return juce::String ("::1");
                                      });

        EXPECT_EQ (fallbackAsked, step.fallbackAsked) << "the choice is made again only for a new list";
        ASSERT_EQ (change.has_value(), step.reported != nullptr);
        if (change.has_value())
        {
            EXPECT_EQ (change->selected, step.reported);
            EXPECT_TRUE (change->logLine.startsWith ("Sonvale local IPv4 candidates: ")) << change->logLine;
            EXPECT_TRUE (change->logLine.contains (" | selected=" + juce::String (step.reported) + " | "));
        }
    }
}

TEST (Pairing, TokensAndSessionNumbersAreWellFormedOverManyDraws)
{
    std::set<juce::String> tokens;
    std::set<int> sessions;

    for (int draw = 0; draw < 200; ++draw)
    {
        SonvaleProcessor processor;
        const auto token = processor.getPairingToken();
        const auto session = (int) Access::sessionId (processor);

        // Each token is 8 lowercase hex digits and each session lies in 0 to 65534.
        ASSERT_EQ (token.length(), 8) << token;
        ASSERT_TRUE (token.containsOnly ("0123456789abcdef")) << token;
        ASSERT_GE (session, 0);
        ASSERT_LE (session, 65534);
        tokens.insert (token);
        sessions.insert (session);
    }

    // With 2^32 tokens and 65535 sessions, 200 draws that repeat a lot would mean a broken source.
    EXPECT_GT (tokens.size(), 195u);
    EXPECT_GT (sessions.size(), 150u);
}

TEST (Pairing, UriCarriesAddressPortSessionAndToken)
{
    SonvaleProcessor processor;

    // The URI is built from the advertised address, port 49320, the session and the token, and
    // repeated calls give the same text.
    EXPECT_EQ (processor.getQrPayload(),
               "sonvale://pair?v=1&host=" + processor.getLocalIpAddress() + "&port=49320&session="
                   + juce::String ((int) Access::sessionId (processor)) + "&token=" + processor.getPairingToken());
    EXPECT_EQ (processor.getQrPayload(), processor.getQrPayload());
}

TEST (Pairing, ConstructionLogsOneCandidateLineAndStartsTheThread)
{
    CapturingLogger logger;
    SonvaleProcessor processor;

    auto lines = logger.linesStartingWith ("Sonvale local IPv4 candidates: ");
    // Exactly one candidate line at construction, ending with the selected address and the hint.
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].endsWith (" | selected=" + processor.getLocalIpAddress() + hotspotHint)) << lines[0];
    EXPECT_NE (processor.getLocalIpAddress(), SonvaleProcessor::portInUseText);
    EXPECT_TRUE (Access::isNetworkThreadRunning (processor));
}

TEST (Pairing, SecondInstanceFindsThePortTaken)
{
    SonvaleProcessor first;
    // Both bind the same UDP port; the second sees "Port in use!" in place of an address and
    // starts no thread.
    SonvaleProcessor second;

    EXPECT_NE (first.getLocalIpAddress(), "Port in use!");
    EXPECT_EQ (second.getLocalIpAddress(), "Port in use!");
    EXPECT_TRUE (Access::isNetworkThreadRunning (first));
    EXPECT_FALSE (Access::isNetworkThreadRunning (second));
}

TEST (Pairing, PortAlreadyTakenLeavesAPassThroughProcessorWithNoThread)
{
    juce::DatagramSocket squatter;
    // Holding the processor's port first forces the busy-port path.
    ASSERT_TRUE (squatter.bindToPort (SonvaleProcessor::udpPort, "0.0.0.0"));

    CapturingLogger logger;
    auto processor = std::make_unique<SonvaleProcessor>();

    EXPECT_EQ (processor->getLocalIpAddress(), "Port in use!");
    EXPECT_TRUE (processor->getQrPayload().startsWith ("sonvale://pair?v=1&host=Port in use!&port=49320&session="));
    EXPECT_FALSE (Access::isNetworkThreadRunning (*processor));
    // No Sonvale line at all is logged, not even the candidate line, when the bind fails.
    EXPECT_TRUE (logger.linesStartingWith ("Sonvale").isEmpty());

    processor->setStreaming (true);
    // Asking to stream without a socket leaves the state at Waiting.
    EXPECT_EQ (processor->getConnectionState(), SonvaleProcessor::Waiting);

    auto block = makeNumberedBlock (2, 32);
    juce::AudioBuffer<float> original;
    original.makeCopyOf (block);
    juce::MidiBuffer midi;
    processor->processBlock (block, midi);
    // The last sample of the last channel is unchanged, so processBlock passed the audio through.
    EXPECT_EQ (block.getSample (1, 31), original.getSample (1, 31));

    // With no thread to stop, destruction must not sit out the 2000 ms stop time-out.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    processor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 500.0);
}

// Two instances without the port, then the port is freed: the exclusive bind lets exactly one of
// them take it at its next try, and the other keeps showing the busy port.
TEST (Pairing, OfTwoInstancesWaitingForThePortExactlyOneTakesIt)
{
    CapturingLogger logger;
    PortSquatter squatter;
    ASSERT_TRUE (squatter.bound);

    SonvaleProcessor a, b;
    ASSERT_EQ (a.getLocalIpAddress(), SonvaleProcessor::portInUseText);
    ASSERT_EQ (b.getLocalIpAddress(), SonvaleProcessor::portInUseText);

    squatter.socket.shutdown();
    const auto running = [&]
    { return (int) Access::isNetworkThreadRunning (a) + (int) Access::isNetworkThreadRunning (b); };
    // Allows two retry intervals plus a second for a first instance to bind.
    ASSERT_TRUE (waitFor ([&] { return running() > 0; }, 2 * NetworkLoop::bindRetryIntervalMs + 1000));

    // The loser tries again a little later and must find the port taken.
    juce::Thread::sleep (NetworkLoop::bindRetryIntervalMs + 500);
    ASSERT_EQ (running(), 1);

    auto& winner = Access::isNetworkThreadRunning (a) ? a : b;
    auto& loser = &winner == &a ? b : a;
    EXPECT_NE (winner.getLocalIpAddress(), SonvaleProcessor::portInUseText);
    EXPECT_EQ (loser.getLocalIpAddress(), SonvaleProcessor::portInUseText);
    // Only the instance that bound logs a candidate line, so there is one in all.
    EXPECT_EQ (logger.linesStartingWith ("Sonvale local IPv4 candidates: ").size(), 1);

    juce::DatagramSocket phone;
    ASSERT_TRUE (phone.bindToPort (0, "127.0.0.1"));
    const char discover = SonvaleWire::Discover;
    // A one-byte Discover sent to the port is answered by whichever instance owns it; its session
    // and token prove it is the winner.
    phone.write ("127.0.0.1", SonvaleProcessor::udpPort, &discover, 1);
    char buffer[512];
    ASSERT_EQ (phone.waitUntilReady (true, 1000), 1);
    const auto length = phone.read (buffer, (int) sizeof (buffer), false);
    const auto reply = SonvaleWire::parseDiscoverReply (buffer, length);
    ASSERT_TRUE (reply.has_value());
    EXPECT_EQ (reply->sessionId, Access::sessionId (winner));
    EXPECT_EQ (reply->token, winner.getPairingToken());
}
