/*
 * Tests the network loop and the processor around it. The IdleLoop fixture drives a NetworkLoop by
 * hand, handing it datagrams and host progress and asking how long it would wait; the live tests
 * run a processor with paced host threads and flooding senders and check every received packet for
 * sequence gaps, wrong or stale samples and mislabelled formats. PacedHost numbers each frame so
 * that StreamCheck can tell lost, repeated or old audio apart. Further tests cover following the
 * local address inside a Linux network namespace, the thread name, long datagrams, logging of
 * socket setup failures, stopping without a wake-up, simultaneous binds of the port and a crowd of
 * flooding addresses during discovery and pairing.
 */
#include "PhoneFixture.h"

#include <cstdlib>
#include <thread>

#if JUCE_LINUX
#    include <sched.h>
#endif

namespace
{
// A loop with no thread and no bound socket, driven step by step.
struct IdleLoop : ::testing::Test
{
    // Members are constructed in declaration order, so ring and format exist before the session
    // and loop that are built from them.
    CaptureRing ring;
    StreamFormat format;
    ControlSession session { ring, format, { 4242, "0badf00d" }, "studio" };
    NetworkLoop loop { session, ring, format };
    // The address every handled datagram claims to come from.
    const Endpoint phone = Endpoint::fromText ("127.0.0.1", 9);

    // Calls handleDatagram directly with no socket read, so the test chooses the time each
    // datagram arrives.
    void handle (const SonvaleWire::Bytes& bytes, double now = 1000.0)
    {
        loop.handleDatagram (bytes.data(), (int) bytes.size(), phone, now);
    }

    // A paired phone streaming at 48 kHz, after the first step has written its diagnostics line.
    void startStreamingAt48k()
    {
        format.sampleRate = 48000.0;
        handle (SonvaleWire::buildPairRequest (0, ""));
        handle ({ SonvaleWire::StartStream });
        loop.runStreamingStep (1000.0);
    }

    // Stands for the host having processed more frames; the loop reads the host's progress from
    // format.samplesProcessed.
    void hostProcesses (int frames) { format.samplesProcessed += (juce::uint64) frames; }

    // Writes frames of 0.25 into the ring; both channel pointers share one buffer, and only the
    // first channels of them are passed.
    void feed (int channels, int frames)
    {
        std::vector<float> samples ((size_t) frames, 0.25f);
        const float* pointers[] = { samples.data(), samples.data() };
        ring.write (pointers, channels, frames);
    }
};
} // namespace

TEST_F (IdleLoop, WaitsForNothingWithoutAStreamAndForTheNextPacketWithOne)
{
    EXPECT_LT (loop.nextWaitMs (1000.0), 0) << "no phone: nothing is due";

    handle (SonvaleWire::buildPairRequest (0, ""));
    EXPECT_LT (loop.nextWaitMs (1000.0), 0) << "a Ready phone never times out";

    format.sampleRate = 48000.0;
    handle ({ SonvaleWire::StartStream });
    loop.runStreamingStep (1000.0); // writes the first diagnostics line, so that is not due next

    // 128 frames at 24 kHz take 5.33 ms to arrive: the loop wakes a little before and then polls.
    format.sampleRate = 24000.0;
    hostProcesses (128);
    // 5.33 ms away, so the loop returns a 4 ms wait, a little under it.
    EXPECT_EQ (loop.nextWaitMs (1000.0), 4);
    format.sampleRate = 48000.0;
    // Back at 48 kHz and 3 ms later the block is due but nothing is in the ring, so the loop
    // polls.
    EXPECT_EQ (loop.nextWaitMs (1003.0), (int) NetworkLoop::awaitingBlockPollMs)
        << "woken early for a block that has not come yet";

    hostProcesses (100);
    feed (2, 100);
    // 28 frames at 48 kHz are 0.58 ms, which gives a 1 ms wait.
    EXPECT_EQ (loop.nextWaitMs (1005.0), 1) << "28 frames still missing";

    feed (2, 28);
    EXPECT_EQ (loop.nextWaitMs (1005.0), 0) << "a whole packet is ready";

    // Once streaming stops nothing is due again.
    session.setStreaming (false);
    EXPECT_LT (loop.nextWaitMs (1005.0), 0);
}

TEST_F (IdleLoop, WaitsForTheSilenceDeadlineWithAStreamingPeer)
{
    handle (SonvaleWire::buildPairRequest (0, ""));
    handle ({ SonvaleWire::StartStream }, 1000.0);
    // Stepping at 5999 ms keeps the diagnostics line from being due, so the 2 ms wait comes from
    // the silence deadline 5000 ms after StartStream at 1000.
    loop.runStreamingStep (5999.0);

    // Quiet host: polled every 20 ms, but the deadline at 6000 ms comes first.
    EXPECT_EQ (loop.nextWaitMs (5999.5), 2) << "the rule looks just after more than 5000 ms have passed";
}

TEST_F (IdleLoop, FollowingTheAddressWakesOnlyEveryFewSeconds)
{
    loop.refreshLocalAddress();
    // The real clock is passed because the address check was scheduled from it; the wait must lie
    // within 100 ms of the full check interval without exceeding it.
    const auto wait = loop.nextWaitMs (juce::Time::getMillisecondCounterHiRes());
    EXPECT_GT (wait, (int) NetworkLoop::addressCheckIntervalMs - 100);
    EXPECT_LE (wait, (int) NetworkLoop::addressCheckIntervalMs);
    // The refresh found some address.
    EXPECT_TRUE (session.getLocalAddress().isNotEmpty());
}

TEST_F (IdleLoop, AHostThatStopsCallingBackIsPolledLessOften)
{
    startStreamingAt48k();

    hostProcesses (64);
    feed (2, 64);
    // 64 frames at 48 kHz are 1.33 ms, which gives a 1 ms wait.
    EXPECT_EQ (loop.nextWaitMs (1000.0), 1) << "64 frames missing take 1.3 ms";
    // 40 ms later with no new host frames the loop still polls at the fast rate.
    EXPECT_EQ (loop.nextWaitMs (1040.0), (int) NetworkLoop::awaitingBlockPollMs)
        << "a short pause between blocks keeps the pace";
    // 60 ms without host progress switches to the slower poll.
    EXPECT_EQ (loop.nextWaitMs (1060.0), (int) NetworkLoop::quietHostPollMs) << "a host quiet for longer is polled";

    hostProcesses (32);
    feed (2, 32);
    // New host frames with their audio give a 1 ms wait again at once.
    EXPECT_EQ (loop.nextWaitMs (1060.0), 1) << "fresh audio brings the pace back at once";
}

TEST_F (IdleLoop, NoWakeIsSpentBeforeTheHostsNextBlockCanCome)
{
    startStreamingAt48k();

    // Blocks of 480 frames (10 ms) and packets of 128: after the packets of one block are sent,
    // the next audio is 10 ms away although the packet needs only 2.67 ms of it.
    hostProcesses (480);
    // This first call lets the loop see the first block; its wait is not checked.
    loop.nextWaitMs (1000.0);
    hostProcesses (480);
    // The next 480-frame block cannot come before 10 ms after the last, so the loop waits 9 ms
    // rather than the 2.67 ms one packet would need.
    EXPECT_EQ (loop.nextWaitMs (1010.0), 9);
}

TEST_F (IdleLoop, SendFailuresAndDroppedBlocksShowInTheDiagnosticsLine)
{
    handle (SonvaleWire::buildPairRequest (0, ""));
    handle ({ SonvaleWire::StartStream });

    // Fills the ring until less than two 4096-frame blocks fit; the two writes after this are the
    // ones the line counts as dropped.
    while (ring.getFreeSpace() >= 2 * 4096)
        feed (2, 4096);
    feed (2, 4096);
    feed (2, 4096);

    // With the socket shut, the reply to the KeepAlive below is the send counted as failed.
    loop.shutdownSocket();
    handle ({ SonvaleWire::KeepAlive });

    const auto line = loop.getDiagnosticsLine (2, 128);
    EXPECT_TRUE (line.endsWith (" sendFailures=1 droppedBlocks=2")) << line;
}

namespace
{
// Feeds the processor from its own thread at the pace of real audio, each frame numbered so that
// any lost, repeated or stale sample shows: left is the frame number, right the same plus a half.
struct PacedHost : juce::Thread
{
    PacedHost (SonvaleProcessor& p, int framesPerBlock)
        : juce::Thread ("PacedHost"), processor (p), frames (framesPerBlock)
    {
    }

    ~PacedHost() override { stopThread (2000); }

    // Blocks are timed on an absolute timeline: due moves on one block each round, so a late wake
    // shortens the next sleep instead of adding drift, and when behind the next block goes at
    // once.
    void run() override
    {
        juce::AudioBuffer<float> block (2, frames);
        juce::MidiBuffer midi;
        const auto blockMs = frames * 1000.0 / 48000.0;
        auto due = juce::Time::getMillisecondCounterHiRes();

        while (!threadShouldExit())
        {
            for (int f = 0; f < frames; ++f)
            {
                // Floats hold whole numbers exactly up to 2^24, about 350 s of frames at 48 kHz,
                // far longer than any of these tests run.
                const auto number = (float) (nextFrame + (juce::uint64) f);
                block.setSample (0, f, number);
                block.setSample (1, f, number + 0.5f);
            }
            processor.processBlock (block, midi);
            // Atomic because the test thread reads it as the number of frames fed so far.
            nextFrame += (juce::uint64) frames;

            due += blockMs;
            const auto wait = due - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0)
                juce::Thread::sleep ((int) wait);
        }
    }

    SonvaleProcessor& processor;
    const int frames;
    std::atomic<juce::uint64> nextFrame { 0 };
};

// Sends junk, refused pairings and Discovers from strangers at a bounded rate.
struct Flood : juce::Thread
{
    explicit Flood (int datagramsPerSecond) : juce::Thread ("Flood"), rate (datagramsPerSecond) {}
    ~Flood() override { stopThread (2000); }

    void run() override
    {
        // Two sockets on other loopback addresses, so the flood comes from senders that are not
        // the paired phone.
        juce::DatagramSocket strangers[] = { juce::DatagramSocket (false), juce::DatagramSocket (false) };
        strangers[0].bindToPort (0, "127.0.0.2");
        strangers[1].bindToPort (0, "127.0.0.3");

        // Cycled in turn: unparseable bytes, a PairRequest with made-up credentials, a Discover,
        // and a StartStream and a Disconnect from unpaired senders.
        const SonvaleWire::Bytes kinds[] = {
            { 0x42, 0x13, 0x37 },        SonvaleWire::buildPairRequest (1, "nottoken"),
            { SonvaleWire::Discover },   { SonvaleWire::StartStream },
            { SonvaleWire::Disconnect },
        };

        auto due = juce::Time::getMillisecondCounterHiRes();
        while (!threadShouldExit())
        {
            // A burst every millisecond.
            for (int i = 0; i < rate / 1000; ++i, ++sent)
            {
                const auto& bytes = kinds[(size_t) sent % std::size (kinds)];
                // The parity of sent alternates the two sockets.
                strangers[sent % 2].write ("127.0.0.1", SonvaleProcessor::udpPort, bytes.data(), (int) bytes.size());
            }

            due += 1.0;
            const auto wait = due - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0)
                juce::Thread::sleep ((int) wait);
        }
    }

    const int rate;
    // Written only by the flood thread and read by the test after stopThread.
    int sent = 0;
};

// Checks packets in arrival order against PacedHost's numbering: sequence numbers must run on by
// one, each left sample must equal the expected frame number and each right one that plus 0.5, and
// the largest lag behind the host is kept.
struct StreamCheck
{
    juce::uint32 expectedSequence = 0;
    bool first = true;
    juce::uint64 expectedFrame = 0;
    int packets = 0, sequenceGaps = 0, wrongSamples = 0, staleBy = 0;

    void take (const SonvaleWire::ParsedAudioPacket& packet, juce::uint64 framesFedNow)
    {
        const auto& header = packet.header;
        if (!first && header.sequence != expectedSequence)
            ++sequenceGaps;

        // Copied into a float vector rather than read through the byte pointer, which need not be
        // aligned for floats; the layout is interleaved stereo.
        std::vector<float> samples ((size_t) (header.frames * header.channels));
        std::memcpy (samples.data(), packet.payload, samples.size() * sizeof (float));

        // The first packet sets the starting frame, since the stream may begin after the host has
        // fed frames.
        if (first)
            expectedFrame = (juce::uint64) samples[0];

        for (int f = 0; f < header.frames; ++f, ++expectedFrame)
            if (samples[(size_t) (2 * f)] != (float) expectedFrame
                || samples[(size_t) (2 * f + 1)] != (float) expectedFrame + 0.5f)
                ++wrongSamples;

        // expectedFrame is now one past the packet's last frame, so with 10000 frames fed and a
        // last frame of 9871 the lag is 128.
        staleBy = juce::jmax (staleBy, (int) (framesFedNow - expectedFrame));
        // After a gap the check resyncs to the received sequence, so one gap counts once.
        expectedSequence = header.sequence + 1;
        first = false;
        ++packets;
    }
};
} // namespace

TEST_F (LiveProcessor, PhoneKeepsStreamingExactlyThroughAStrangersFlood)
{
    prepare (48000.0, 128);
    pair (phone);
    phone.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));

    // Wine relays every socket call through its server, at a small part of the native speed.
#if JUCE_WINDOWS
    constexpr int floodPerSecond = 2000;
#else
    // 30 datagrams every millisecond.
    constexpr int floodPerSecond = 30000;
#endif
    PacedHost host (processor, 128);
    Flood flood (floodPerSecond);
    host.startThread();
    flood.startThread();

    StreamCheck check;
    int keepAliveReplies = 0;
    SonvaleWire::Bytes storage;
    // Six seconds of streaming under the flood.
    const auto end = juce::Time::getMillisecondCounterHiRes() + 6000.0;
    auto nextKeepAlive = 0.0;

    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        // A KeepAlive every second keeps the phone's session alive.
        if (juce::Time::getMillisecondCounterHiRes() >= nextKeepAlive)
        {
            phone.send ({ SonvaleWire::KeepAlive });
            nextKeepAlive = juce::Time::getMillisecondCounterHiRes() + 1000.0;
        }

        auto bytes = phone.receive (100);
        if (!bytes)
            continue;
        storage = *bytes;
        // KeepAliveReply is told apart by its first byte; anything else is tried as an audio
        // packet.
        if ((juce::uint8) storage[0] == SonvaleWire::KeepAliveReply)
        {
            auto reply = SonvaleWire::parseKeepAliveReply (storage.data(), (int) storage.size());
            keepAliveReplies += reply && reply->state == SonvaleProcessor::Streaming ? 1 : 0;
        }
        else if (auto packet = SonvaleWire::parseAudioPacket (storage.data(), (int) storage.size()))
        {
            check.take (*packet, host.nextFrame);
        }
    }

    // The flood stops first, so the host is still feeding while the last stranger datagrams
    // arrive.
    flood.stopThread (2000);
    host.stopThread (2000);

    std::cout << "[ figures  ] " << flood.sent << " stranger datagrams, " << check.packets << " packets, audio at most "
              << check.staleBy * 1000 / 48000 << " ms old\n";
    EXPECT_GT (flood.sent, 5 * floodPerSecond);
    // Six seconds at 48000 / 128 is 2250 packets, and 90 % of that is 2025.
    EXPECT_GT (check.packets, 6 * 48000 / 128 * 9 / 10) << "nearly every packet of six seconds arrived";
    EXPECT_EQ (check.sequenceGaps, 0);
    EXPECT_EQ (check.wrongSamples, 0);
    // 12000 frames at 48 kHz are 250 ms.
    EXPECT_LT (check.staleBy, 48000 / 4) << "no packet carries audio a quarter of a second old";
    EXPECT_GE (keepAliveReplies, 5) << "the phone was answered throughout";
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Streaming);
}

TEST_F (LiveProcessor, RateAndChannelChangesWhileStreamingNeverMislabelAPacket)
{
    prepare (48000.0, 64);
    pair (phone);
    phone.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (stateBecomes (SonvaleProcessor::Streaming));

    // Stereo at 48 kHz carries positive pairs (x, x + 0.5); mono at 96 kHz carries negatives.
    std::atomic<bool> done { false };
    std::thread host (
        [&]
        {
            juce::AudioBuffer<float> stereo (2, 64), mono (1, 64);
            juce::MidiBuffer midi;
            float counter = 1.0f;

            // Each round re-prepares the processor, alternating 48 kHz stereo and 96 kHz mono
            // while packets are in flight, with seven blocks per round.
            for (int round = 0; !done; ++round)
            {
                const bool useMono = round % 2 == 1;
                processor.prepareToPlay (useMono ? 96000.0 : 48000.0, 64);

                for (int block = 0; block < 7 && !done; ++block)
                {
                    for (int f = 0; f < 64; ++f, counter += 1.0f)
                    {
                        stereo.setSample (0, f, counter);
                        stereo.setSample (1, f, counter + 0.5f);
                        // The mono channel carries the negative of the counter, so its audio
                        // cannot pass for stereo.
                        mono.setSample (0, f, -counter);
                    }
                    processor.processBlock (useMono ? mono : stereo, midi);
                    // A 1 ms pause per block lets the network thread send between format changes.
                    juce::Thread::sleep (1);
                }
            }
        });

    int packets = 0, mislabelled = 0, keepAliveAt = 0;
    SonvaleWire::Bytes storage;
    const auto end = juce::Time::getMillisecondCounterHiRes() + 2500.0;

    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        if (packets >= keepAliveAt)
        {
            phone.send ({ SonvaleWire::KeepAlive });
            // A KeepAlive every 200 packets keeps the session alive.
            keepAliveAt = packets + 200;
        }

        auto packet = phone.receiveAudio (storage, 100);
        if (!packet)
            continue;

        ++packets;
        const auto& header = packet->header;
        // The payload is read as floats directly here.
        const auto* samples = reinterpret_cast<const float*> (packet->payload);
        bool consistent = true;

        // A packet must fit one of the two formats as a whole; any other rate and channel pair
        // counts as mislabelled.
        if (header.channels == 2 && header.sampleRate == 48000)
        {
            for (int f = 0; f < header.frames; ++f)
                consistent = consistent && samples[2 * f] > 0.0f && samples[2 * f + 1] == samples[2 * f] + 0.5f;
        }
        else if (header.channels == 1 && header.sampleRate == 96000)
        {
            for (int f = 0; f < header.frames; ++f)
                consistent = consistent && samples[f] < 0.0f;
        }
        else
        {
            consistent = false;
        }

        mislabelled += consistent ? 0 : 1;
    }

    done = true;
    host.join();

    std::cout << "[ figures  ] " << packets << " packets across format changes\n";
    EXPECT_GT (packets, 100);
    EXPECT_EQ (mislabelled, 0);
}

// Network namespaces, in which a test may add and remove addresses, are Linux's.
#if JUCE_LINUX
namespace
{
// True when the shell command exits with status 0.
bool run (const juce::String& command) { return std::system (command.toRawUTF8()) == 0; }

// Sends a Discover and parses the DiscoverReply if one arrives; otherwise gives nullopt.
std::optional<SonvaleWire::DiscoverReplyFields> discover (Phone& who)
{
    who.send ({ SonvaleWire::Discover });
    if (auto reply = who.receiveType (SonvaleWire::DiscoverReply))
        return SonvaleWire::parseDiscoverReply (reply->data(), (int) reply->size());
    return std::nullopt;
}
} // namespace

// Moves this test's process into a network namespace of its own, with only loopback up, where it
// may add and remove addresses freely.
TEST (AddressFollowsTheNetwork, NewAndVanishedAddressesReachUriAndDiscoverWhileThePhoneStreams)
{
    // Skipped when the namespace cannot be made or loopback cannot be brought up in it.
    if (unshare (CLONE_NEWNET) != 0 || !run ("ip link set lo up"))
        GTEST_SKIP() << "needs the right to make a network namespace";

    // This kernel may lack the dummy interface type; a second address on loopback is listed the same way.
    const auto device =
        run ("ip link add sonvale0 type dummy 2>/dev/null && ip link set sonvale0 up") ? "sonvale0" : "lo";

    CapturingLogger log;
    SonvaleProcessor processor;
    ASSERT_TRUE (SonvaleProcessorTestAccess::isNetworkThreadRunning (processor));
    // The address in use before the test adds its own; it must differ from the added one so that a
    // change can be seen.
    const auto fallback = processor.getLocalIpAddress();
    ASSERT_NE (fallback, "192.168.50.2");

    Phone phone;
    processor.prepareToPlay (48000.0, 128);
    phone.send (SonvaleWire::buildPairRequest (0, ""));
    ASSERT_TRUE (phone.receiveType (SonvaleWire::PairReply).has_value());
    phone.send ({ SonvaleWire::StartStream });
    ASSERT_TRUE (waitFor ([&] { return processor.getConnectionState() == SonvaleProcessor::Streaming; }));

    PacedHost host (processor, 128);
    host.startThread();

    StreamCheck check;
    SonvaleWire::Bytes storage;
    // Keeps the phone alive and checks its audio for up to ms or until the condition holds, and
    // returns whether it held at the end.
    const auto streamFor = [&] (double ms, const std::function<bool()>& until)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
        auto nextKeepAlive = 0.0;
        while (juce::Time::getMillisecondCounterHiRes() < end && !until())
        {
            if (juce::Time::getMillisecondCounterHiRes() >= nextKeepAlive)
            {
                phone.send ({ SonvaleWire::KeepAlive });
                nextKeepAlive = juce::Time::getMillisecondCounterHiRes() + 1000.0;
            }
            if (auto packet = phone.receiveAudio (storage, 50))
                check.take (*packet, host.nextFrame);
        }
        return until();
    };

    // One full address check interval plus two seconds of slack.
    const auto checkWindow = NetworkLoop::addressCheckIntervalMs + 2000.0;
    ASSERT_TRUE (run (juce::String ("ip addr add 192.168.50.2/24 dev ") + device));
    // The QR payload must carry the new address as its host.
    EXPECT_TRUE (streamFor (checkWindow, [&] { return processor.getQrPayload().contains ("host=192.168.50.2&"); }))
        << processor.getQrPayload();

    // A phone that has not paired must be told the new address by Discover.
    Phone bystander;
    auto reply = discover (bystander);
    ASSERT_TRUE (reply.has_value());
    EXPECT_EQ (reply->address, "192.168.50.2");
    EXPECT_EQ (processor.getLocalIpAddress(), "192.168.50.2");

    ASSERT_TRUE (run (juce::String ("ip addr del 192.168.50.2/24 dev ") + device));
    EXPECT_TRUE (streamFor (checkWindow, [&] { return processor.getLocalIpAddress() == fallback; }));
    // 300 ms more of streaming after the fallback returns, before the host stops.
    streamFor (300.0, [] { return false; });
    host.stopThread (2000);

    EXPECT_EQ (discover (bystander)->address, fallback);
    // One candidates line at load plus one for each of the two changes.
    EXPECT_EQ (log.linesStartingWith ("Sonvale local IPv4 candidates: ").size(), 3) << "once at load, once per change";
    EXPECT_GT (check.packets, 500);
    EXPECT_EQ (check.sequenceGaps, 0) << "the paired phone streamed on without a gap";
    EXPECT_EQ (check.wrongSamples, 0);
    EXPECT_EQ (processor.getConnectionState(), SonvaleProcessor::Streaming);
}
#endif

#if JUCE_LINUX
TEST_F (LiveProcessor, NetworkThreadNameFitsWhatLinuxKeeps)
{
    // Reads each thread's name from comm under /proc/self/task.
    const auto threadNames = []
    {
        juce::StringArray names;
        for (const auto& task :
             juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
            names.add (task.getFile().getChildFile ("comm").loadFileAsString().trim());
        return names;
    };

    // The thread names itself as it starts.
    EXPECT_TRUE (waitFor ([&] { return threadNames().contains ("SonvaleNetwork"); }))
        << threadNames().joinIntoString (", ").toStdString();
}
#endif

TEST_F (LiveProcessor, DatagramsLongerThanTheProtocolReadsAreStillAnswered)
{
    // Windows fails a read into a buffer shorter than the datagram instead of cutting it.
    for (int length : { 257, 1500, 9000 })
    {
        // The first byte is Discover and the rest filler, from 257 up to jumbo-frame size.
        SonvaleWire::Bytes discover ((size_t) length, 'x');
        discover[0] = SonvaleWire::Discover;
        phone.send (discover);
        EXPECT_TRUE (phone.receiveType (SonvaleWire::DiscoverReply).has_value()) << length << " bytes";
    }
}

TEST (SetupFailures, EachFailingCallIsLoggedOnceWithTheProductWord)
{
    CapturingLogger log;
    SocketPlatform::SetupFailures failures;

    // report logs each call name once: the repeat and the later report with error 12 add nothing,
    // so only two lines appear.
    failures.report ("setsockopt SO_RCVBUF", 22);
    failures.report ("setsockopt SO_RCVBUF", 22);
    failures.report ("fcntl O_NONBLOCK", 9);
    failures.report ("setsockopt SO_RCVBUF", 12);

    ASSERT_EQ (log.lines.size(), 2) << log.lines.joinIntoString ("\n");
    EXPECT_EQ (log.lines[0],
               "Sonvale socket setup failed: setsockopt SO_RCVBUF: " + SocketPlatform::SetupFailures::describe (22));
    // describe gives the error number followed by a description.
    EXPECT_TRUE (log.lines[1].startsWith ("Sonvale socket setup failed: fcntl O_NONBLOCK: error 9, ")) << log.lines[1];
}

// Without its wake-up the loop cannot be woken for a stop, so it must see the stop by itself.
TEST (WakeUpFailure, IsLoggedAndAStopStillEndsTheThreadWithinItsWait)
{
    CapturingLogger log;
    CaptureRing ring;
    StreamFormat format;
    ControlSession session { ring, format, { 4242, "0badf00d" }, "studio" };

    std::unique_ptr<NetworkLoop> loop;
    {
        // The wake-up failure is forced only while the loop is constructed.
        SocketPlatform::Waiter::ScopedWakeUpFailureForTests failing;
        loop = std::make_unique<NetworkLoop> (session, ring, format);
    }

    const auto lines = log.linesStartingWith ("Sonvale ");
    ASSERT_EQ (lines.size(), 1) << log.lines.joinIntoString ("\n");
    EXPECT_TRUE (lines[0].startsWith ("Sonvale socket setup failed: ")) << lines[0];
    EXPECT_TRUE (lines[0].contains ("wake-up")) << lines[0];

    // With no stream the loop has nothing due, so only the fallback limit ends its waits.
    ASSERT_TRUE (loop->bindToPort()) << "port 49320 is taken";
    loop->startThread();
    ASSERT_TRUE (waitFor ([&] { return loop->isThreadRunning(); }));
    // Three times the unwoken limit, so several of the loop's bounded waits have passed.
    juce::Thread::sleep (3 * SocketPlatform::Waiter::unwokenWaitLimitMs);

    loop->triggerStop();
    // stopThread returns true when the thread ended within 2000 ms.
    EXPECT_TRUE (loop->stopThread (2000)) << "the thread ended by itself rather than being killed";
    EXPECT_FALSE (loop->isThreadRunning());
    loop.reset();
    EXPECT_EQ (log.linesStartingWith ("Sonvale ").size(), 1);
}

TEST (WakeUpFailure, AProcessorWithoutItsWakeUpStillServesAndStops)
{
    CapturingLogger log;
    std::unique_ptr<SonvaleProcessor> processor;
    {
        // Forced only while the processor and its network thread are built.
        SocketPlatform::Waiter::ScopedWakeUpFailureForTests failing;
        processor = std::make_unique<SonvaleProcessor>();
    }
    ASSERT_TRUE (SonvaleProcessorTestAccess::isNetworkThreadRunning (*processor)) << "port 49320 is taken";
    EXPECT_EQ (log.linesStartingWith ("Sonvale socket setup failed: ").size(), 1);

    Phone phone;
    phone.send ({ SonvaleWire::Discover });
    EXPECT_TRUE (phone.receiveType (SonvaleWire::DiscoverReply).has_value());

    // Without the wake-up the stop is seen at the end of a wait of at most 50 ms, well inside the
    // 2000 ms after which the thread would be killed.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    // Destroying the processor stops its network thread; the whole wait must stay under one
    // second.
    processor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 1000.0);
}

// Many loops trying to bind the freed port at the same instant: the exclusive bind lets exactly
// one of them have it, every time.
TEST (PortRetry, ExactlyOneOfManySimultaneousBindsGetsThePort)
{
    // Six loops racing, twenty times over.
    constexpr int contenders = 6, rounds = 20;

    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE (round);
        CaptureRing ring;
        StreamFormat format;
        std::vector<std::unique_ptr<ControlSession>> sessions;
        std::vector<std::unique_ptr<NetworkLoop>> loops;
        for (int i = 0; i < contenders; ++i)
        {
            // Each session has freshly drawn credentials and an empty name.
            sessions.push_back (
                std::make_unique<ControlSession> (ring, format, ControlSession::Credentials::draw(), ""));
            loops.push_back (std::make_unique<NetworkLoop> (*sessions.back(), ring, format));
        }

        std::atomic<bool> go { false };
        std::atomic<int> bound { 0 };
        std::vector<std::thread> threads;
        for (auto& loop : loops)
            threads.emplace_back (
                [&go, &bound, &loop]
                {
                    // Each thread spins until go, so all binds start as close together as
                    // possible.
                    while (!go)
                        std::this_thread::yield();
                    bound += loop->bindToPort() ? 1 : 0;
                });

        go = true;
        for (auto& t : threads)
            t.join();

        // Exactly one bind per round may succeed.
        ASSERT_EQ (bound.load(), 1);
    }
}

namespace
{
// Wrong PairRequests and Discovers from many addresses on 127.0.0.0/8 (127.1.x.y), evenly paced:
// a burst every millisecond, each address in turn.
struct CrowdFlood : juce::Thread
{
    CrowdFlood (int addresses, int datagramsPerSecond, juce::uint16 sessionId)
        : juce::Thread ("CrowdFlood"), rate (datagramsPerSecond),
          wrongPairing (SonvaleWire::buildPairRequest (sessionId, "deadbeef"))
    {
        for (int i = 0; i < addresses; ++i)
        {
            auto socket = std::make_unique<juce::DatagramSocket> (false);
            const auto address = "127.1." + juce::String (i / 250) + "." + juce::String (i % 250 + 1);
            // A socket that fails to bind is left out, so the test compares the count with the
            // addresses asked for.
            if (socket->bindToPort (0, address))
                sockets.push_back (std::move (socket));
        }
    }

    ~CrowdFlood() override { stopThread (2000); }

    // Whether a datagram from a socket bound to 127.1.0.1 arrives from that address.
    bool sourcesAreDistinct()
    {
        juce::DatagramSocket probe (false);
        if (sockets.empty() || !probe.bindToPort (0, "127.0.0.1"))
            return false;

        const char byte = 0;
        sockets.front()->write ("127.0.0.1", probe.getBoundPort(), &byte, 1);
        char buffer[16];
        juce::String sender;
        int senderPort = 0;
        return probe.waitUntilReady (true, 1000) == 1
               && probe.read (buffer, (int) sizeof (buffer), false, sender, senderPort) == 1 && sender == "127.1.0.1";
    }

    void run() override
    {
        const SonvaleWire::Bytes discover { SonvaleWire::Discover };
        const auto count = (int) sockets.size();
        auto due = juce::Time::getMillisecondCounterHiRes();

        while (!threadShouldExit())
        {
            for (int i = 0; i < rate / 1000; ++i, ++sent)
            {
                // (sent / count) % 2 alternates whole passes: one pass over every address sends
                // wrong pairings, the next Discovers.
                const auto& bytes = (sent / count) % 2 == 0 ? wrongPairing : discover;
                sockets[(size_t) (sent % count)]->write ("127.0.0.1", SonvaleProcessor::udpPort, bytes.data(),
                                                         (int) bytes.size());
            }

            due += 1.0;
            const auto wait = due - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0)
                juce::Thread::sleep ((int) wait);
        }
    }

    const int rate;
    const SonvaleWire::Bytes wrongPairing;
    std::vector<std::unique_ptr<juce::DatagramSocket>> sockets;
    // Atomic because the test reads it while the flood thread runs.
    std::atomic<int> sent { 0 };
};
} // namespace

TEST_F (LiveProcessor, ANewPhoneDiscoversAndPairsThroughAThousandAddressesFlooding)
{
    pair (phone);

    // Wine relays every socket call through its server, at a small part of the native speed.
#if JUCE_WINDOWS
    constexpr int addresses = 100, floodPerSecond = 2000;
#else
    constexpr int addresses = 1000, floodPerSecond = 30000;
#endif
    // Wrong pairings carry the real session id, only with the wrong token.
    CrowdFlood flood (addresses, floodPerSecond, session());
    ASSERT_EQ ((int) flood.sockets.size(), addresses);
    if (!flood.sourcesAreDistinct())
        GTEST_SKIP() << "this system sends from 127.0.0.1 whatever address a socket is bound to (Wine does)";

    flood.startThread();

    // Every address in the crowd has its turn first: 200 replies a second go round them all in
    // five seconds, after which those not answered lately go first.
    const auto warmUpEnd = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    int keepAlivesAnswered = 0, keepAlivesSent = 0;
    // About ten KeepAlives, 500 ms apart, across the five-second warm-up.
    while (juce::Time::getMillisecondCounterHiRes() < warmUpEnd)
    {
        ++keepAlivesSent;
        keepAlivesAnswered += keepAlive (phone).has_value() ? 1 : 0;
        juce::Thread::sleep (500);
    }

    Phone newPhone ("127.0.0.9");
    ASSERT_TRUE (newPhone.bound);
    std::optional<SonvaleWire::DiscoverReplyFields> found;
    int tries = 0;
    // Up to eight Discovers, each waiting 250 ms, which is two seconds.
    while (!found && tries < 8)
    {
        ++tries;
        newPhone.send ({ SonvaleWire::Discover });
        if (auto reply = newPhone.receiveType (SonvaleWire::DiscoverReply, 250))
            found = SonvaleWire::parseDiscoverReply (reply->data(), (int) reply->size());
    }

    ASSERT_TRUE (found.has_value()) << "no DiscoverReply within two seconds of asking every 250 ms";
    EXPECT_EQ (found->sessionId, session());
    EXPECT_EQ (found->token, token());

    // Pairs with the credentials the DiscoverReply gave.
    newPhone.send (SonvaleWire::buildPairRequest (found->sessionId, found->token));
    const auto pairing = newPhone.receiveType (SonvaleWire::PairReply, 1000);
    // Read before the flood stops so the count covers only the test's span.
    const auto sent = flood.sent.load();
    flood.stopThread (2000);

    std::cout << "[ figures  ] " << sent << " datagrams from " << addresses
              << " addresses; the new phone was answered at try " << tries << "\n";
    ASSERT_TRUE (pairing.has_value()) << "the PairRequest carrying the credentials went unanswered";
    // The reply must be exactly these two bytes.
    EXPECT_EQ (*pairing, SonvaleWire::Bytes ({ 2, 1 }));
    EXPECT_EQ (keepAlivesAnswered, keepAlivesSent) << "the paired phone was answered throughout";
    // More than four seconds' worth at the set rate.
    EXPECT_GT (sent, 4 * floodPerSecond) << "the flood kept its pace";
}
