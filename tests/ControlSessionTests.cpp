/*
 * Drives ControlSession with hand-built datagrams and checks its replies byte for byte and the
 * connection state they leave. Pairing accepts a caller, who then alone may start, stop and keep
 * the stream alive; mode changes, discovery and refusals each follow their own checks. The fixture
 * owns the ring, the format and the session, passes a settable clock in milliseconds to every
 * call, and collects each call's replies separately. Later tests flood the handler with Discovers
 * and wrong pairings from one host, from many ports or from many forged addresses. They count the
 * answers against the per-stranger and shared allowances, while the paired phone must still be
 * answered.
 */
#include "ControlSession.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

namespace
{
using SonvaleWire::Bytes;
using State = ControlSession::ConnectionState;

// The session number and token that a pair or mode-change request must match when it names a
// non-zero session.
const ControlSession::Credentials credentials { 4242, "0badf00d" };

// A session with its own ring and host format, driven with a chosen sender and clock.
struct Session : ::testing::Test
{
    CaptureRing ring;
    StreamFormat format;
    // Declared after ring and format, which it is given at construction. The name "studio" ends up
    // in the Discover reply's display name.
    ControlSession session { ring, format, credentials, "studio" };
    // The default sender. pairAndStart pairs this endpoint, so it is the peer in most tests.
    const Endpoint phone = Endpoint::fromText ("10.0.0.9", 5000);
    // Every datagram is handled at this time in milliseconds; tests move it to step through the
    // keep-alive and rate rules.
    double now = 1000.0;

    // Each call gets a fresh Replies list, so a test sees only the answers to this one datagram.
    ControlSession::Replies handle (const Bytes& bytes, const Endpoint& sender)
    {
        ControlSession::Replies replies;
        session.handleDatagram (bytes.data(), (int) bytes.size(), sender, now, replies);
        return replies;
    }

    ControlSession::Replies handle (const Bytes& bytes) { return handle (bytes, phone); }

    // Session 0 with an empty token pairs without credentials. The start then moves the session
    // from Ready to Streaming at the current time.
    void pairAndStart()
    {
        handle (SonvaleWire::buildPairRequest (0, ""));
        handle ({ SonvaleWire::StartStream });
        ASSERT_EQ (session.getConnectionState(), State::Streaming);
    }

    // Writes constant samples to both channels. The ring counts every sample, so 64 frames show as
    // 128 ready.
    void feed (int frames)
    {
        std::vector<float> left ((size_t) frames, 0.5f), right ((size_t) frames, -0.5f);
        const float* channels[] = { left.data(), right.data() };
        ring.write (channels, 2, frames);
    }
};

// The request id is fixed so that every acknowledgement can be checked to echo it. Session 0, an
// empty token and format 0 are the defaults.
Bytes modeChange (juce::uint8 mode, juce::uint16 session = 0, const juce::String& token = {}, juce::uint8 format = 0)
{
    SonvaleWire::ModeChangeFields fields;
    fields.sessionId = session;
    fields.requestId = 0x04030201;
    fields.mode = mode;
    fields.format = format;
    fields.token = token;
    return SonvaleWire::buildModeChange (fields);
}
} // namespace

TEST_F (Session, PairRequestTable)
{
    struct Case
    {
        const char* name;
        Bytes request;
        int result;
    };

    // Session 0 pairs whatever its token. A non-zero session needs both the session and the token
    // exactly, and case matters. The length rows show that a request whose skipped field claims L
    // bytes needs at least L + 14 bytes: with L = 3, 17 bytes pass and 16 fail, and L = 250 fails
    // in 40 bytes.
    const Case cases[] = {
        { "session 0 with any token", SonvaleWire::buildPairRequest (0, "zzzzzzzz"), 1 },
        { "right session and token", SonvaleWire::buildPairRequest (4242, "0badf00d"), 1 },
        { "one wrong token character", SonvaleWire::buildPairRequest (4242, "0badf00e"), 0 },
        { "upper-case token", SonvaleWire::buildPairRequest (4242, "0BADF00D"), 0 },
        { "wrong session", SonvaleWire::buildPairRequest (4243, "0badf00d"), 0 },
        { "exactly L + 14 bytes", pairRequestWithSkippedField (3, 4242, "0badf00d", 17), 1 },
        { "L + 13 bytes", pairRequestWithSkippedField (3, 4242, "0badf00d", 16), 0 },
        { "4 bytes", Bytes { 1, 0, 0, 0 }, 0 },
        { "L says 250 in a short datagram", pairRequestWithSkippedField (250, 4242, "0badf00d", 40), 0 },
        { "empty token with the right session", SonvaleWire::buildPairRequest (4242, ""), 0 },
    };

    // Each row calls from its own port, so the keep-alive check asks about this caller alone and
    // not about a peer an earlier row left behind.
    int port = 6000;
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto caller = Endpoint::fromText ("10.0.0.20", port++);
        auto replies = handle (c.request, caller);
        // Refusals are answered too: every request gets exactly one reply, [2, result], sent to
        // its own sender.
        ASSERT_EQ (replies.size(), 1u);
        EXPECT_EQ (replies[0].destination, caller);
        EXPECT_EQ (replies[0].bytes, Bytes ({ 2, (char) c.result }));

        // Only an accepted caller becomes the peer, and only the peer gets keep-alive replies.
        EXPECT_EQ (handle ({ SonvaleWire::KeepAlive }, caller).size(), (size_t) c.result);
    }
}

TEST_F (Session, OnlyThePeerStartsStopsAndKeepsAlive)
{
    handle (SonvaleWire::buildPairRequest (0, ""));

    // One stranger shares the phone's address but not its port, the other its port but not its
    // address; both count as someone else.
    const Endpoint strangers[] = { Endpoint::fromText ("10.0.0.9", 5001), Endpoint::fromText ("10.0.0.10", 5000) };
    for (auto& stranger : strangers)
    {
        SCOPED_TRACE (stranger.addressText() + ":" + juce::String (stranger.port));
        EXPECT_TRUE (handle ({ SonvaleWire::StartStream }, stranger).empty());
        EXPECT_EQ (session.getConnectionState(), State::Ready);
        EXPECT_TRUE (handle ({ SonvaleWire::KeepAlive }, stranger).empty());
        // A Disconnect from a stranger is ignored, so the pairing survives it.
        handle ({ SonvaleWire::Disconnect }, stranger);
        EXPECT_EQ (session.getConnectionState(), State::Ready);
    }

    handle ({ SonvaleWire::StartStream });
    EXPECT_EQ (session.getConnectionState(), State::Streaming);
    EXPECT_TRUE (session.isStreamingActive());

    // Bytes after the type do not stop a keep-alive from being answered.
    auto replies = handle ({ SonvaleWire::KeepAlive, 9, 9 });
    ASSERT_EQ (replies.size(), 1u);
    // The session number follows the leading bytes 7 and 1, little-endian: 4242 is 0x1092, so it
    // is sent as 0x92 and then 0x10.
    EXPECT_EQ (replies[0].bytes, Bytes ({ 7, 1, (char) (4242 & 0xff), (char) (4242 >> 8), 2 }));

    // A Disconnect from the peer forgets the peer altogether. A silence drop, by contrast, keeps
    // the pairing.
    handle ({ SonvaleWire::Disconnect });
    EXPECT_EQ (session.getConnectionState(), State::Waiting);
    EXPECT_FALSE (session.isStreamingActive());
    EXPECT_TRUE (handle ({ SonvaleWire::StartStream }).empty());
    EXPECT_EQ (session.getConnectionState(), State::Waiting) << "a start after a disconnect needs a new pairing";
}

TEST_F (Session, KeepAliveRuleDropsOnlyAfterMoreThanFiveSeconds)
{
    // The start at now = 1000 is the last contact, so the silence limit is measured from there.
    pairAndStart(); // at 1000 ms
    feed (64);

    // 6000 - 1000 = 5000 ms, which is not more than five seconds, so the stream stays.
    session.applyKeepAliveRule (6000.0);
    EXPECT_EQ (session.getConnectionState(), State::Streaming) << "exactly 5000 ms is not yet silence";

    // A keep-alive at 5999 moves the last contact, and 10999 is again exactly 5000 ms later.
    now = 5999.0;
    handle ({ SonvaleWire::KeepAlive });
    session.applyKeepAliveRule (10999.0);
    EXPECT_EQ (session.getConnectionState(), State::Streaming) << "a keep-alive renews the contact";

    // Half a millisecond past the limit drops the stream to Ready, not to Waiting, so the peer is
    // kept.
    session.applyKeepAliveRule (10999.5);
    EXPECT_EQ (session.getConnectionState(), State::Ready) << "5000.5 ms is silence";
    EXPECT_FALSE (session.isStreamingActive());
    EXPECT_EQ (ring.getNumReady(), 0) << "the dropped stream's audio is discarded";

    // Without a stream, no length of silence changes the state.
    session.applyKeepAliveRule (100000.0);
    EXPECT_EQ (session.getConnectionState(), State::Ready) << "a paired phone that is not streaming stays";
    EXPECT_EQ (handle ({ SonvaleWire::KeepAlive }).size(), 1u) << "the peer stays paired";
    handle ({ SonvaleWire::StartStream });
    EXPECT_EQ (session.getConnectionState(), State::Streaming) << "a start resumes without a new pairing";
}

TEST_F (Session, SilenceDeadlineIsDueOnlyWhileStreamingWithAPeer)
{
    // There is no deadline while Waiting or Ready. While Streaming it is the last contact plus
    // 5000 ms, here 1000 + 5000 = 6000.
    EXPECT_FALSE (session.nextSilenceDeadline().has_value());
    handle (SonvaleWire::buildPairRequest (0, ""));
    EXPECT_FALSE (session.nextSilenceDeadline().has_value()) << "a Ready phone never times out";
    handle ({ SonvaleWire::StartStream });
    ASSERT_TRUE (session.nextSilenceDeadline().has_value());
    EXPECT_EQ (*session.nextSilenceDeadline(), 6000.0);
}

TEST_F (Session, RepeatedStartKeepsTheRingAndStartAfterStopEmptiesIt)
{
    pairAndStart();
    feed (64);
    // 64 frames on two channels.
    ASSERT_EQ (ring.getNumReady(), 128);

    // A start while already streaming leaves the ring alone; only a start that follows a stop
    // empties it.
    handle ({ SonvaleWire::StartStream });
    EXPECT_EQ (ring.getNumReady(), 128);

    session.setStreaming (false);
    EXPECT_EQ (ring.getNumReady(), 128) << "a stop keeps what was buffered";
    handle ({ SonvaleWire::StartStream });
    EXPECT_EQ (ring.getNumReady(), 0);
}

TEST_F (Session, SetStreamingNeedsAPeerAndCannotOutliveADisconnect)
{
    // With no peer the call is ignored: the state stays Waiting and no reset is requested.
    session.setStreaming (true);
    EXPECT_EQ (session.getConnectionState(), State::Waiting);
    EXPECT_FALSE (ring.isResetPending());

    handle (SonvaleWire::buildPairRequest (0, ""));
    session.setStreaming (true);
    EXPECT_EQ (session.getConnectionState(), State::Streaming);
    EXPECT_TRUE (ring.isResetPending()) << "the start empties the ring through its reader";

    // After a Disconnect, setStreaming cannot restart the stream, since there is no peer left.
    handle ({ SonvaleWire::Disconnect });
    session.setStreaming (true);
    EXPECT_EQ (session.getConnectionState(), State::Waiting);
    EXPECT_FALSE (session.isStreamingActive());
}

TEST_F (Session, ModeChangeStatusTable)
{
    handle (SonvaleWire::buildPairRequest (0, ""));
    const auto stranger = Endpoint::fromText ("10.0.0.10", 5000);

    struct Case
    {
        const char* name;
        Bytes request;
        Endpoint sender;
        int status;
    };
    // Rows run in order against the same session, and each accepted row changes the mode in force,
    // so modeBefore is read again for every row. The statuses fix the order of the checks: sender,
    // then mode, then format, then session, then token. Session 0 with a token is a session
    // mismatch, and the right session with an empty token is a token mismatch.
    const Case cases[] = {
        { "stranger carrying the right credentials", modeChange (0, 4242, "0badf00d"), stranger, SonvaleWire::NotPeer },
        { "mode 3 and format 1: the mode is checked first", modeChange (3, 0, {}, 1), phone,
          SonvaleWire::UnsupportedMode },
        { "format 1", modeChange (0, 0, {}, 1), phone, SonvaleWire::UnsupportedFormat },
        { "session 0 with a token", modeChange (0, 0, "0badf00d"), phone, SonvaleWire::SessionMismatch },
        { "right session, empty token", modeChange (0, 4242), phone, SonvaleWire::TokenMismatch },
        { "wrong token", modeChange (0, 4242, "0badf00e"), phone, SonvaleWire::TokenMismatch },
        { "no credentials", modeChange (2), phone, SonvaleWire::Accepted },
        { "right credentials", modeChange (0, 4242, "0badf00d"), phone, SonvaleWire::Accepted },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Read before the request, because a refusal must report this mode and an acceptance may
        // change it.
        const auto modeBefore = SonvaleWire::modeInForce (session.getActiveQualityMode());
        auto replies = handle (c.request, c.sender);
        ASSERT_EQ (replies.size(), 1u);
        auto ack = SonvaleWire::parseModeAck (replies[0].bytes.data(), (int) replies[0].bytes.size());
        ASSERT_TRUE (ack.has_value());
        EXPECT_EQ (replies[0].bytes.size(), 17u);
        EXPECT_EQ (ack->status, c.status);
        EXPECT_EQ (ack->accepted, c.status == SonvaleWire::Accepted);
        EXPECT_EQ (ack->requestId, 0x04030201u);
        // Byte 8 of the request is its mode, which an acceptance reports back.
        EXPECT_EQ (ack->mode, c.status == SonvaleWire::Accepted ? c.request[8] : (juce::uint8) modeBefore)
            << "a refusal reports the mode in force";
    }
}

TEST_F (Session, ModeChangeToAnotherModeRestartsSequenceAndRingButTheSameModeDoesNot)
{
    pairAndStart();
    // Two slots taken bring the sequence to 2, so a restart to 0 becomes visible.
    session.takePacketSlot();
    session.takePacketSlot();
    feed (100);

    // Normal is already in force, so this acceptance restarts neither the sequence nor the ring
    // (100 frames, 200 samples).
    handle (modeChange (SonvaleWire::Normal));
    EXPECT_TRUE (session.isModeNegotiated());
    EXPECT_EQ (session.getPacketSequence(), 2u) << "Normal was already in force";
    EXPECT_EQ (ring.getNumReady(), 200);

    // A different mode restarts the packet sequence at 0 and empties the ring.
    handle (modeChange (SonvaleWire::Low));
    EXPECT_EQ (session.getPacketSequence(), 0u);
    EXPECT_EQ (ring.getNumReady(), 0);

    // A new pairing, even from the same peer, drops the negotiated state and returns to Normal.
    handle (SonvaleWire::buildPairRequest (0, ""));
    EXPECT_FALSE (session.isModeNegotiated()) << "every pairing starts again in protocol 1";
    EXPECT_EQ (session.getActiveQualityMode(), SonvaleWire::Normal);
}

TEST_F (Session, MalformedModeChangesGetNoAcknowledgement)
{
    handle (SonvaleWire::buildPairRequest (0, ""));

    // Builds, after type 10, the version, session 0, the request id bytes 1 to 4, mode 0, format 0
    // and the token length T at byte 10. It then pads with 'a' up to totalLength. The header is 11
    // bytes, so a T-byte token needs 11 + T in all.
    auto withToken = [] (int tokenLength, int totalLength, juce::uint8 version = 2)
    {
        Bytes bytes { 10, (char) version, 0, 0, 1, 2, 3, 4, 0, 0, (char) tokenLength };
        bytes.resize ((size_t) totalLength, 'a');
        return bytes;
    };

    auto tenBytes = withToken (0, 11);
    tenBytes.pop_back();
    // Unlike a refused pairing, a malformed mode change gets no reply at all.
    EXPECT_TRUE (handle (tenBytes).empty()) << "10 bytes";
    EXPECT_EQ (handle (withToken (0, 11)).size(), 1u) << "11 bytes with T = 0";
    // T = 64 is the longest token accepted: 11 + 64 = 75 bytes suffice, one fewer does not, and T
    // = 65 is refused however long the datagram is.
    EXPECT_EQ (handle (withToken (64, 75)).size(), 1u) << "T = 64 in 75 bytes";
    EXPECT_TRUE (handle (withToken (64, 74)).empty()) << "T = 64 in 74 bytes";
    EXPECT_TRUE (handle (withToken (65, 200)).empty()) << "T = 65";
    EXPECT_TRUE (handle (withToken (0, 11, 1)).empty()) << "version 1";
}

TEST_F (Session, DiscoverIsAnsweredByteForByteInEveryState)
{
    // Set before any Discover; this address is the reply's last field.
    session.setLocalAddress ("192.168.43.27");
    const auto stranger = Endpoint::fromText ("10.0.0.30", 7000);

    // Rebuilds the expected reply field by field. It starts with type 9, a byte 1, the session
    // number little-endian and the two bytes as given. Then come the token and the state's status
    // text, each after a one-byte length, and the time as a 64-bit little-endian value. The
    // display name and the local address follow, again each with a one-byte length.
    auto expected = [] (const char* status, juce::int64 timeMs)
    {
        Bytes bytes { 9, 1, (char) (4242 & 0xff), (char) (4242 >> 8), (char) 0xA8, (char) 0xC0 };
        for (juce::String text : { juce::String ("0badf00d"), juce::String (status) })
        {
            bytes.push_back ((char) text.length());
            bytes.insert (bytes.end(), text.toRawUTF8(), text.toRawUTF8() + text.length());
        }
        SonvaleWire::appendUInt64LE (bytes, (juce::uint64) timeMs);
        for (juce::String text : { juce::String ("Sonvale - studio"), juce::String ("192.168.43.27") })
        {
            bytes.push_back ((char) text.length());
            bytes.insert (bytes.end(), text.toRawUTF8(), text.toRawUTF8() + text.length());
        }
        return bytes;
    };

    // The steps build on each other: nothing for Waiting, a pairing for Ready, then a start for
    // Streaming. A stranger's Discover is answered after each.
    const std::pair<std::function<void()>, const char*> steps[] = {
        { [] {}, "Waiting" },
        { [this] { handle (SonvaleWire::buildPairRequest (0, "")); }, "Ready" },
        { [this] { handle ({ SonvaleWire::StartStream }); }, "Streaming" },
    };

    for (auto& [enter, status] : steps)
    {
        SCOPED_TRACE (status);
        enter();
        const auto before = juce::Time::currentTimeMillis();
        // Bytes after the type are ignored, and the stranger is answered although it never paired.
        auto replies = handle ({ SonvaleWire::Discover, 1, 2 }, stranger);
        ASSERT_EQ (replies.size(), 1u);
        EXPECT_EQ (replies[0].destination, stranger);
        auto parsed = SonvaleWire::parseDiscoverReply (replies[0].bytes.data(), (int) replies[0].bytes.size());
        ASSERT_TRUE (parsed.has_value());
        // The time comes from the wall clock during handling, so it can only be bounded by
        // readings taken before and after. The bytes are then compared with that parsed time
        // filled in.
        EXPECT_GE (parsed->timeMs, before);
        EXPECT_LE (parsed->timeMs, juce::Time::currentTimeMillis());
        EXPECT_EQ (replies[0].bytes, expected (status, parsed->timeMs));
    }

    // A second session on the same ring and format, with an empty name.
    ControlSession unnamed { ring, format, credentials, "" };
    ControlSession::Replies replies;
    const char discover = SonvaleWire::Discover;
    unnamed.handleDatagram (&discover, 1, stranger, now, replies);
    auto parsed = SonvaleWire::parseDiscoverReply (replies.at (0).bytes.data(), (int) replies[0].bytes.size());
    EXPECT_EQ (parsed->displayName, "Sonvale") << "an empty computer name leaves the product name alone";
}

TEST_F (Session, UnknownTypesAndEmptyDatagramsAreIgnored)
{
    handle (SonvaleWire::buildPairRequest (0, ""));

    // Besides unassigned types, this covers 2, 7 and 9, the first bytes of the pair, keep-alive
    // and Discover replies, so a reply sent back in is not answered.
    for (int type : { 0, 2, 4, 7, 9, 11, 12, 255 })
        EXPECT_TRUE (handle ({ (char) type, 1, 2, 3 }).empty()) << "type " << type;

    ControlSession::Replies replies;
    // A zero length is ignored whether the pointer is null or not, and the pairing is kept.
    session.handleDatagram (nullptr, 0, phone, now, replies);
    session.handleDatagram ("x", 0, phone, now, replies);
    EXPECT_TRUE (replies.empty());
    EXPECT_EQ (session.getConnectionState(), State::Ready);
}

TEST_F (Session, LengthFieldsNeverLeadBeyondTheDatagram)
{
    // The claimed lengths point far past the bytes given; the handler must refuse, not read on.
    Bytes bytes (300, (char) 0xff);
    bytes[0] = SonvaleWire::PairRequest;
    // With byte 3 at 250 and every other byte 0xff, the claimed lengths far exceed each truncated
    // size from 1 to 20 bytes, yet each size still gets a refusal.
    bytes[3] = (char) 250;
    for (int size = 1; size <= 20; ++size)
    {
        ControlSession::Replies replies;
        // Each size comes from its own port, so each refusal goes to a separate endpoint.
        session.handleDatagram (bytes.data(), size, Endpoint::fromText ("10.0.0.40", 1000 + size), now, replies);
        ASSERT_EQ (replies.size(), 1u);
        EXPECT_EQ (replies[0].bytes, Bytes ({ 2, 0 }));
    }

    handle (SonvaleWire::buildPairRequest (0, ""));
    // A mode change from the peer, version 2, claiming a 64-byte token at byte 10. Every size
    // below 11 + 64 = 75 must go unanswered.
    bytes[0] = SonvaleWire::ModeChange;
    bytes[1] = 2;
    bytes[10] = 64;
    for (int size = 1; size < 75; ++size)
    {
        ControlSession::Replies replies;
        session.handleDatagram (bytes.data(), size, phone, now, replies);
        EXPECT_TRUE (replies.empty()) << size << " bytes";
    }
}

TEST_F (Session, RefusedPairingsFromAStrangerNeitherDisturbThePeerNorGoUnbounded)
{
    pairAndStart();
    const auto stranger = Endpoint::fromText ("10.0.0.66", 4000);

    size_t answered = 0;
    for (int i = 0; i < 1000; ++i)
    {
        // 1000 requests 0.1 ms apart span 100 ms.
        now += 0.1; // 10,000 a second for a tenth of a second
        answered += handle (SonvaleWire::buildPairRequest (1, "nottoken"), stranger).size();
    }

    EXPECT_EQ (session.getConnectionState(), State::Streaming);
    EXPECT_GT (answered, 0u);
    // Although the requests span only a tenth of a second, at most one more than a second's
    // per-stranger allowance is answered.
    EXPECT_LE (answered, (size_t) (ControlSession::repliesPerStrangerPerSecond + 1))
        << "one stranger gets its own share";
    EXPECT_EQ (handle ({ SonvaleWire::KeepAlive }).size(), 1u) << "the peer is always answered";
}

TEST_F (Session, APhoneAskingEvery100MsIsAnsweredThroughOneStrangersFlood)
{
    const auto phoneDiscovering = Endpoint::fromText ("10.0.0.50", 5555);
    const auto stranger = Endpoint::fromText ("10.0.0.66", 4000);
    int phoneAnswered = 0, phoneAsked = 0;

    // Ten seconds of 20,000 Discovers a second from one stranger, with a phone discovering every 100 ms.
    for (int tick = 0; tick < 200000; ++tick)
    {
        // Each tick adds 0.05 ms, which is 20,000 a second, so 200,000 ticks make ten seconds.
        // Every 2000th tick, 100 ms apart, the phone asks, 100 times in all.
        now += 0.05;
        handle ({ SonvaleWire::Discover }, stranger);

        if (tick % 2000 == 0)
        {
            ++phoneAsked;
            phoneAnswered += (int) handle ({ SonvaleWire::Discover }, phoneDiscovering).size();
        }
    }

    EXPECT_EQ (phoneAsked, 100);
    // The phone has its own address, so the stranger's spent share does not reach it.
    EXPECT_EQ (phoneAnswered, phoneAsked);
}

TEST_F (Session, RepliesToManyForgedSendersAreHeldToTheTotal)
{
    pairAndStart();
    size_t answered = 0;

    // Ten seconds of 20,000 Discovers a second, each from another forged address.
    for (int tick = 0; tick < 200000; ++tick)
    {
        now += 0.05;
        // A new address every tick, so no single sender's share ever runs out and only the shared
        // limit on replies to strangers applies.
        const auto forged = Endpoint { 0x0a000000u + (juce::uint32) tick, 9 };
        answered += handle ({ SonvaleWire::Discover }, forged).size();
    }

    const auto perSecond = ControlSession::strangerRepliesPerSecond;
    // Over ten seconds the answers must stay between 9 and 11 seconds' worth of
    // strangerRepliesPerSecond.
    EXPECT_LE (answered, (size_t) (11 * perSecond)) << "the allowance for ten seconds plus the first burst";
    EXPECT_GE (answered, (size_t) (9 * perSecond)) << "strangers are not shut out altogether";

    // Pairing with session 0 and starting must still succeed after the flood.
    pairAndStart();
    EXPECT_EQ (handle ({ SonvaleWire::KeepAlive }).size(), 1u) << "the peer is never rationed";
}

TEST_F (Session, PairRequestsCarryingTheCredentialsAreAnsweredWhenTheAllowanceIsSpent)
{
    // A thousand forged senders in one millisecond spend the whole shared allowance.
    for (juce::uint32 i = 0; i < 1000; ++i)
        handle ({ SonvaleWire::Discover }, Endpoint { 0x0a010000u + i, 9 });

    // Once the shared allowance is spent, a new sender gets no answer, whether it sends a Discover
    // or a wrong pairing.
    ASSERT_TRUE (handle ({ SonvaleWire::Discover }, Endpoint::fromText ("10.0.0.70", 9)).empty());
    EXPECT_TRUE (handle (SonvaleWire::buildPairRequest (4242, "0badf00e"), Endpoint::fromText ("10.0.0.71", 9)).empty())
        << "a refusal is rationed";

    // A pairing with the right credentials, or with session 0, must be answered and accepted for
    // 50 new senders in a row despite the spent allowance.
    const struct
    {
        const char* name;
        Bytes request;
    } cases[] = {
        { "right session and code", SonvaleWire::buildPairRequest (4242, "0badf00d") },
        { "session 0", SonvaleWire::buildPairRequest (0, "") },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (int i = 0; i < 50; ++i)
        {
            const auto caller = Endpoint { 0x0a020000u + (juce::uint32) i, 7000 + i };
            auto replies = handle (c.request, caller);
            ASSERT_EQ (replies.size(), 1u) << i;
            EXPECT_EQ (replies[0].destination, caller);
            EXPECT_EQ (replies[0].bytes, Bytes ({ 2, 1 }));
        }
    }
}

TEST_F (Session, OneHostGetsOneAllowanceHoweverManyPortsItSendsFrom)
{
    // Port 0 only serves to get the address.
    const auto host = Endpoint::fromText ("10.0.0.80", 0).address;
    size_t answered = 0;

    // One second of 20,000 Discovers a second, spread over 64 ports of one address.
    for (int tick = 0; tick < 20000; ++tick)
    {
        now += 0.05;
        // 64 ports of one address in turn, over 20,000 ticks of 0.05 ms, one second in all.
        answered += handle ({ SonvaleWire::Discover }, Endpoint { host, 30000 + tick % 64 }).size();
    }

    const auto perSecond = ControlSession::repliesPerStrangerPerSecond;
    // The ports share one address's allowance: at least a second's share is answered, and at most
    // the first burst plus one second's share.
    EXPECT_LE (answered, (size_t) (2 * perSecond + 1)) << "the first burst and one second's allowance";
    EXPECT_GE (answered, (size_t) perSecond);
}

// A thousand addresses flood wrong PairRequests and Discovers at 30,000 a second, evenly paced,
// while a paired phone streams. Once every address in the crowd has had its turn, each new phone
// that discovers every 250 ms is answered within two seconds, and pairs at its first request.
TEST_F (Session, NewPhonesGetThroughAThousandAddressesFloodingFairly)
{
    pairAndStart();

    // Each of the 1000 crowd addresses sends once every 1000 ticks, 30 times a second or about
    // every 33 ms. The crowd alternates wrong pairings and Discovers in runs of 1000 ticks.
    constexpr int crowd = 1000, perSecond = 30000, newPhones = 10;
    // Phone k starts 5000 + 600 × k ms after start and retries every 250 ms. The run ends at 5000
    // + 10 × 600 + 2500 = 13,500 ms, 3100 ms after the last phone starts at 10,400.
    constexpr double warmUpMs = 5000.0, phoneEveryMs = 600.0, triesEveryMs = 250.0;
    const auto start = now;
    const auto wrongPairing = SonvaleWire::buildPairRequest (4242, "deadbeef");

    struct NewPhone
    {
        Endpoint address;
        double startMs = 0.0, nextTryMs = 0.0;
        int tries = 0;
        bool answered = false;
        ControlSession::Replies reply;
    };

    std::vector<NewPhone> phones;
    for (int k = 0; k < newPhones; ++k)
    {
        const auto startMs = start + warmUpMs + k * phoneEveryMs;
        phones.push_back ({ Endpoint { 0x0a630000u + (juce::uint32) k, 5000 }, startMs, startMs, 0, false, {} });
    }

    int keepAlivesAnswered = 0, keepAlivesSent = 0;
    auto nextKeepAlive = start;
    const auto endMs = start + warmUpMs + newPhones * phoneEveryMs + 2500.0;

    for (int tick = 0; now < endMs; ++tick)
    {
        // Time is computed from the tick rather than summed, so the spacing stays exact: tick ×
        // 1000 / 30,000 ms.
        now = start + tick * 1000.0 / perSecond;
        const auto sender = Endpoint { 0x7f010000u + (juce::uint32) (tick % crowd), 40000 };
        // Ticks 0 to 999 send wrong pairings, 1000 to 1999 Discovers, and so on in turn.
        const auto wrong = (tick / crowd) % 2 == 0;
        handle (wrong ? wrongPairing : Bytes { SonvaleWire::Discover }, sender);

        for (auto& p : phones)
        {
            // A phone stops once answered. A try is due when now reaches nextTryMs, which then
            // moves 250 ms on.
            if (p.answered || now < p.nextTryMs)
                continue;
            ++p.tries;
            p.nextTryMs += triesEveryMs;
            p.reply = handle ({ SonvaleWire::Discover }, p.address);
            p.answered = !p.reply.empty();
        }

        // The paired phone sends a keep-alive every 1000 ms of the clock.
        if (now >= nextKeepAlive)
        {
            ++keepAlivesSent;
            keepAlivesAnswered += (int) handle ({ SonvaleWire::KeepAlive }).size();
            nextKeepAlive += 1000.0;
        }
    }

    int mostTries = 0;
    for (auto& p : phones)
    {
        SCOPED_TRACE (p.address.addressText().toStdString());
        ASSERT_TRUE (p.answered) << p.tries << " tries";
        // Eight tries 250 ms apart span 1750 ms, so an answer by the eighth comes within two
        // seconds of the first try.
        EXPECT_LE (p.tries, 8) << "answered within two seconds";
        auto fields = SonvaleWire::parseDiscoverReply (p.reply[0].bytes.data(), (int) p.reply[0].bytes.size());
        ASSERT_TRUE (fields.has_value());
        EXPECT_EQ (fields->sessionId, 4242);
        mostTries = juce::jmax (mostTries, p.tries);
    }
    std::cout << "[ figures  ] new phones answered at try " << mostTries << " at the latest\n";

    EXPECT_EQ (keepAlivesAnswered, keepAlivesSent) << "the paired phone is never rationed";
    EXPECT_EQ (session.getConnectionState(), State::Streaming);

    auto pairing = handle (SonvaleWire::buildPairRequest (4242, "0badf00d"), phones.back().address);
    ASSERT_EQ (pairing.size(), 1u) << "paired at the first request, in the middle of the flood";
    EXPECT_EQ (pairing[0].bytes, Bytes ({ 2, 1 }));
}
