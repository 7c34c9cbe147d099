/*
 * Drives a live processor over real UDP from Phone sockets on the loopback interface, using the
 * LiveProcessor fixture's helpers for pairing, keep-alives and waiting on the state. The tests
 * cover which pair requests are accepted, that only the paired peer may start, stop or keep the
 * stream alive, that a new pairing takes over, the exact bytes of a discovery reply, that unknown
 * or empty datagrams are ignored, the stop after a silent peer, and how long destroying a
 * streaming processor takes. Many checks wait for a reply before reading the state, so that the
 * datagrams sent earlier have already been handled.
 */
#include "PhoneFixture.h"

namespace
{
using Access = SonvaleProcessorTestAccess;
using SonvaleWire::Bytes;

// Keeps the first seven characters and replaces the eighth with 'a' or 'b', whichever differs from
// it, so an eight-character token comes back wrong in exactly one place.
juce::String withOneCharacterChanged (const juce::String& token)
{
    return token.substring (0, 7) + (token[7] == 'a' ? "b" : "a");
}

} // namespace

// Each row gives a request and whether it should be accepted (1) or refused (0); the reply is
// always exactly two bytes, the reply type and that result. Session 0 is accepted whatever the
// token, while the right session still needs the right token. With a length field L of 3, 17 bytes
// are enough and 16 are not.
TEST_F (LiveProcessor, PairRequestTable)
{
    struct Case
    {
        const char* name;
        std::function<Bytes (juce::uint16 session, const juce::String& token)> request;
        int result;
    };

    const Case cases[] = {
        { "session 0 with any token", [] (auto, auto&) { return SonvaleWire::buildPairRequest (0, "zzzzzzzz"); }, 1 },
        { "right session and token", [] (auto s, auto& t) { return SonvaleWire::buildPairRequest (s, t); }, 1 },
        { "one wrong token character",
          [] (auto s, auto& t) { return SonvaleWire::buildPairRequest (s, withOneCharacterChanged (t)); }, 0 },
        { "wrong session",
          [] (auto s, auto& t) { return SonvaleWire::buildPairRequest ((juce::uint16) (s == 1 ? 2 : 1), t); }, 0 },
        { "exactly L + 14 bytes", [] (auto s, auto& t) { return pairRequestWithSkippedField (3, s, t, 17); }, 1 },
        { "L + 13 bytes", [] (auto s, auto& t) { return pairRequestWithSkippedField (3, s, t, 16); }, 0 },
        { "4 bytes",
          [] (auto, auto&) {
              return Bytes { 1, 0, 0, 0 };
          },
          0 },
        { "L says 250 in a short datagram",
          [] (auto s, auto& t) { return pairRequestWithSkippedField (250, s, t, 40); }, 0 },
        { "token starting with a zero byte", [] (auto s, auto&) { return SonvaleWire::buildPairRequest (s, ""); }, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh Phone for each row means that a refused caller is never a peer left over from an
        // earlier row.
        Phone caller;
        caller.send (c.request (session(), token()));
        auto reply = caller.receiveType (SonvaleWire::PairReply);
        ASSERT_TRUE (reply.has_value());
        EXPECT_EQ (*reply, Bytes ({ 2, (char) c.result }));

        // An accepted pairing makes this caller the peer: only it gets keep-alive replies.
        EXPECT_EQ (keepAlive (caller).has_value(), c.result == 1);
    }
}

// A refused request leaves the existing pairing as it was: the first phone still gets keep-alive
// replies, with the session and the Ready state.
TEST_F (LiveProcessor, RefusedPairingKeepsTheCurrentPeer)
{
    pair (phone);
    Phone intruder;
    intruder.send (SonvaleWire::buildPairRequest (session(), withOneCharacterChanged (token())));
    EXPECT_EQ (intruder.receiveType (SonvaleWire::PairReply), Bytes ({ 2, 0 }));

    auto reply = keepAlive (phone);
    ASSERT_TRUE (reply.has_value());
    EXPECT_EQ (reply->sessionId, session());
    EXPECT_EQ (reply->state, SonvaleProcessor::Ready);
}

TEST_F (LiveProcessor, StartKeepAliveAndDisconnectFromThePeer)
{
    pair (phone);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Ready);

    // The keep-alive request below carries two extra bytes, which must not stop it from being
    // answered.
    phone.send ({ SonvaleWire::StartStream });
    EXPECT_TRUE (stateBecomes (SonvaleProcessor::Streaming));
    EXPECT_TRUE (Access::isStreamingActive (processor));

    phone.send ({ SonvaleWire::KeepAlive, 99, 99 });
    auto reply = phone.receiveType (SonvaleWire::KeepAliveReply);
    ASSERT_TRUE (reply.has_value());
    // A keep-alive reply is its type, a 1, the session id as a little-endian 16-bit value and one
    // state byte, here 2 while streaming.
    Bytes expected { 7, 1 };
    SonvaleWire::appendUInt16LE (expected, session());
    expected.push_back (2);
    EXPECT_EQ (*reply, expected);

    processor.setStreaming (false);
    EXPECT_EQ (keepAlive (phone)->state, SonvaleProcessor::Ready) << "the phone learns of Stop in the window";

    // Disconnect forgets the peer entirely, so its later keep-alives go unanswered.
    phone.send ({ SonvaleWire::Disconnect });
    EXPECT_TRUE (stateBecomes (SonvaleProcessor::Waiting));
    EXPECT_FALSE (Access::isStreamingActive (processor));
    EXPECT_FALSE (keepAlive (phone).has_value()) << "the peer was forgotten";

    // A Discover is answered after the StartStream before it has been handled, so once its reply
    // arrives the state shows that the start was ignored.
    phone.send ({ SonvaleWire::StartStream });
    phone.send ({ SonvaleWire::Discover });
    ASSERT_TRUE (phone.receiveType (SonvaleWire::DiscoverReply).has_value());
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Waiting) << "no start without a pairing";
}

TEST_F (LiveProcessor, StrangersCannotStartStopOrKeepAlive)
{
    pair (phone);
    // One stranger shares the phone's address on another port and the other comes from another
    // address; a peer is told apart by both, so neither is allowed to control the stream.
    Phone otherPort ("127.0.0.1");
    Phone otherAddress ("127.0.0.2");
    ASSERT_TRUE (otherAddress.bound);

    for (auto* stranger : { &otherPort, &otherAddress })
    {
        stranger->send ({ SonvaleWire::StartStream });
        stranger->send ({ SonvaleWire::KeepAlive });
        stranger->send ({ SonvaleWire::Disconnect });
        // 150 ms of silence is taken to mean that none of the three datagrams was answered.
        EXPECT_FALSE (stranger->receive (150).has_value()) << stranger->address << " got a reply";
    }

    auto reply = keepAlive (phone);
    ASSERT_TRUE (reply.has_value());
    EXPECT_EQ (reply->state, SonvaleProcessor::Ready);

    phone.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));
    otherAddress.send ({ SonvaleWire::Disconnect });
    EXPECT_EQ (keepAlive (phone)->state, SonvaleProcessor::Streaming);
}

// Pairing a second phone makes it the peer and drops the stream back to Ready; the first phone's
// Start and Disconnect are then ignored, and audio goes only to the new peer once it starts.
TEST_F (LiveProcessor, SecondPhoneTakesOver)
{
    pair (phone);
    phone.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));

    Phone second;
    pair (second);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Ready);
    EXPECT_FALSE (Access::isStreamingActive (processor)) << "nobody reads the ring until the new phone starts";

    phone.send ({ SonvaleWire::StartStream });
    phone.send ({ SonvaleWire::Disconnect });
    EXPECT_FALSE (keepAlive (phone).has_value());
    EXPECT_EQ (keepAlive (second)->state, SonvaleProcessor::Ready);

    // Discards whatever the first phone has queued, so that the check for audio below sees only
    // datagrams sent after the takeover.
    phone.drain();
    second.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));
    feed (2, 512, 0.0f);

    Bytes storage;
    EXPECT_TRUE (second.receiveAudio (storage).has_value());
    EXPECT_FALSE (phone.receive (200).has_value()) << "the first phone gets no audio";
}

TEST_F (LiveProcessor, DiscoverIsAnsweredByteForByte)
{
    const auto computerName = juce::SystemStats::getComputerName();
    // The display name is the computer's name after a fixed prefix, or the prefix alone when the
    // name is empty.
    const auto displayName = computerName.isEmpty() ? juce::String ("Sonvale") : "Sonvale - " + computerName;

    // Builds the reply in order: type 9, a 1, the session as a little-endian 16-bit value, two
    // fixed bytes, the token and the status each after a one-byte length, the time as a
    // little-endian 64-bit value, then the display name cut to 120 characters and the local
    // address, each after its UTF-8 byte length.
    auto expectedReply = [&] (const juce::String& status, juce::int64 timeMs)
    {
        Bytes bytes { 9, 1 };
        SonvaleWire::appendUInt16LE (bytes, session());
        bytes.push_back ((char) 0xA8);
        bytes.push_back ((char) 0xC0);
        const auto pairingToken = token();
        for (auto* text : { &pairingToken, &status })
        {
            bytes.push_back ((char) text->length());
            bytes.insert (bytes.end(), text->toRawUTF8(), text->toRawUTF8() + text->length());
        }
        SonvaleWire::appendUInt64LE (bytes, (juce::uint64) timeMs);
        for (auto text : { displayName.substring (0, 120), processor.getLocalIpAddress() })
        {
            bytes.push_back ((char) text.getNumBytesAsUTF8());
            bytes.insert (bytes.end(), text.toRawUTF8(), text.toRawUTF8() + text.getNumBytesAsUTF8());
        }
        return bytes;
    };

    auto discover = [&] (Phone& who, const juce::String& status)
    {
        // The reply's time cannot be known in advance, so it is checked against a window of a
        // second on each side of the exchange and then used to build the expected bytes.
        const auto before = juce::Time::currentTimeMillis();
        who.send ({ SonvaleWire::Discover, 1, 2, 3 });
        auto reply = who.receiveType (SonvaleWire::DiscoverReply);
        ASSERT_TRUE (reply.has_value());

        auto parsed = SonvaleWire::parseDiscoverReply (reply->data(), (int) reply->size());
        ASSERT_TRUE (parsed.has_value());
        EXPECT_GE (parsed->timeMs, before - 1000);
        EXPECT_LE (parsed->timeMs, juce::Time::currentTimeMillis() + 1000);
        EXPECT_EQ (*reply, expectedReply (status, parsed->timeMs));
    };

    // The status text follows the state; a phone that is not the peer, and even one from another
    // address, still gets an answer.
    discover (phone, "Waiting");

    Phone streamer;
    pair (streamer);
    discover (phone, "Ready");
    streamer.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));
    Phone bystander ("127.0.0.2");
    discover (bystander, "Streaming");
    EXPECT_EQ (keepAlive (streamer)->state, SonvaleProcessor::Streaming) << "a discovery changes nothing";
}

TEST_F (LiveProcessor, UnknownAndEmptyDatagramsAreIgnored)
{
    pair (phone);

    // The list includes 2, 7 and 9, which begin the pair, keep-alive and discovery replies, so a
    // reply type sent back to the plug-in is ignored as well.
    for (int type : { 0, 2, 4, 7, 9, 11, 12, 200, 255 })
        phone.send ({ type, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 });
    phone.send (Bytes {});

    auto reply = keepAlive (phone);
    ASSERT_TRUE (reply.has_value()) << "the plug-in kept answering";
    EXPECT_EQ (reply->state, SonvaleProcessor::Ready);
    EXPECT_FALSE (phone.receive (150).has_value()) << "nothing but the keep-alive was answered";
}

// After StartStream the phone sends nothing more, so the processor must stop the stream on its own
// after about five seconds; waitFor allows seven, and the pairing stays in place.
TEST_F (LiveProcessor, SilentPeerIsStoppedAfterFiveSecondsAndCanResume)
{
    pair (phone);
    phone.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));
    const auto started = juce::Time::getMillisecondCounterHiRes();

    EXPECT_TRUE (waitFor ([&] { return processor.getConnectionState() == SonvaleProcessor::Ready; }, 7000));
    EXPECT_GT (juce::Time::getMillisecondCounterHiRes() - started, 4900.0);
    EXPECT_FALSE (Access::isStreamingActive (processor));

    EXPECT_EQ (keepAlive (phone)->state, SonvaleProcessor::Ready) << "the pairing survives the silence";
    phone.send ({ SonvaleWire::StartStream });
    EXPECT_TRUE (stateBecomes (SonvaleProcessor::Streaming));
}

// Pairs with session 0 and an empty token, which is accepted, starts the stream and queues 4096
// stereo frames so the network thread has audio to send while the processor is destroyed;
// destruction must finish in under two seconds.
TEST (NetworkThreadLifetime, DestroyingAStreamingProcessorReturnsWithinTheStopBound)
{
    auto processor = std::make_unique<SonvaleProcessor>();
    ASSERT_TRUE (SonvaleProcessorTestAccess::isNetworkThreadRunning (*processor));

    Phone phone;
    phone.send (SonvaleWire::buildPairRequest (0, ""));
    ASSERT_TRUE (phone.receiveType (SonvaleWire::PairReply).has_value());
    phone.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (waitFor ([&] { return processor->getConnectionState() == SonvaleProcessor::Streaming; }));

    auto block = makeNumberedBlock (2, 4096);
    juce::MidiBuffer midi;
    processor->processBlock (block, midi);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    processor.reset();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;

    std::cout << "[ figures  ] destroying a streaming processor took " << elapsed << " ms\n";
    EXPECT_LT (elapsed, 2000.0);
}
