/*
 * Runs the real sonvale-host and sonvale-listen tools as child processes on loopback and checks
 * what each one prints, returns and writes. The LoopbackSession fixture creates a temporary
 * folder. Its streamEachCase starts one host, waits until the host reports it is playing, and then
 * runs recordOneCase for each Case in turn. After the host exits, every recording is compared
 * against the host's own record of its input. The ListenerFailures tests run the listener alone
 * with bad or unanswered options and expect one error line and a specific exit status. Two tests
 * stand in for the plug-in with a UDP socket served by a thread, which scripts discovery, pairing
 * and streaming replies.
 */
#include "SonvaleWire.h"
#include "StreamComparison.h"
#include "Utf8Text.h"
#include "ChildProcessOutput.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// The whole road on loopback, with every part a real process: sonvale-host loads the built VST3
// bundle and plays a test signal through it in real time, and one sonvale-listen after another
// discovers it, pairs, asks for a mode and records. Each recording must be a bit-exact excerpt of
// what the host fed in, with no packet lost, out of order or corrupted.
namespace
{
// Each listener gets this as --seconds. The recording must then reach at least
// minimumRecordedSeconds, which is 0.5 × 48000 = 24000 frames.
constexpr double recordSeconds = 1.0;
constexpr double minimumRecordedSeconds = 0.5;

// Time for the host to load the bundle, plus what each receiver needs beyond its recording.
constexpr double hostStartSeconds = 2.0;
// The host's play time grows with the number of cases because receivers run one after another.
// With four cases it is 2.0 + 4 × (1.0 + 0.5) = 8.0 seconds.
constexpr double perReceiverOverheadSeconds = 0.5;
// Upper bound for waiting on any child process to finish.
constexpr int processTimeoutMs = 30000;

// What one receiver run must report. protocol, packetFrames and, for protocol 2 only, modeCode are
// compared with the fields of the listener's JSON report.
struct Case
{
    const char* name;
    const char* mode; // nullptr: no mode request, so protocol 1
    int protocol;
    int modeCode;
    int packetFrames;
};

// No mode is requested here, so the report must show protocol 1 with 128-frame packets. Normal and
// Lossless expect 256-frame packets instead.
const Case protocolOne { "protocol 1", nullptr, 1, 0, 128 };
const Case low { "Low", "low", 2, 0, 128 };
const Case normal { "Normal", "normal", 2, 1, 256 };
const Case lossless { "Lossless", "lossless", 2, 2, 256 };

// Returns nullopt when no WAV reader can be made, and then sampleRate is left untouched. Otherwise
// it fills sampleRate and reads every channel over the file's whole length.
std::optional<juce::AudioBuffer<float>> readWav (const juce::File& file, double& sampleRate)
{
    juce::WavAudioFormat wav;
    // With the true flag, the reader takes over the released stream and deletes it if opening
    // fails, so nothing leaks on either path.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;

    sampleRate = reader->sampleRate;
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

class LoopbackSession : public ::testing::Test
{
protected:
    // Each test gets a fresh, not yet existing folder, so leftover files from an earlier run
    // cannot be mistaken for new output.
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("sonvale-end-to-end", {}, false);
        ASSERT_TRUE (folder.createDirectory().wasOk());
    }

    // Removes the sent and received WAV files and the JSON reports together with the folder.
    void TearDown() override { folder.deleteRecursively(); }

    // Starts the host, records each case in turn with its own receiver, and checks every recording
    // against what the host fed to the plug-in.
    void streamEachCase (int channels, std::initializer_list<Case> cases)
    {
        // The host writes what it fed to the plug-in here through --record-input. This file is the
        // reference every recording is searched in.
        const auto sentFile = folder.getChildFile ("sent.wav");
        const auto hostSeconds =
            hostStartSeconds + (double) cases.size() * (recordSeconds + perReceiverOverheadSeconds);

        juce::ChildProcess host;
        // Fixed at 48000 Hz and 256-frame blocks, which the report and rate checks below rely on.
        ASSERT_TRUE (startChild (
            host, juce::StringArray { SONVALE_HOST_TOOL, "--play", SONVALE_VST3_PLUGIN, "--rate", "48000", "--block",
                                      "256", "--channels", juce::String (channels), "--seconds",
                                      juce::String (hostSeconds), "--record-input", sentFile.getFullPathName() }));

        // Loading the bundle makes a short-lived instance for the scan before the one that plays;
        // the receivers start once the player runs, so that none discovers the scan's instance.
        auto hostOutput = readOutputUntil (host, "Playing");
        ASSERT_TRUE (hostOutput.contains ("Playing")) << hostOutput;

        // Only cases that finished without a fatal failure are added, so the comparison loop never
        // opens a recording that was not made.
        std::vector<std::pair<Case, juce::File>> recordings;
        for (auto& c : cases)
        {
            const auto received = folder.getChildFile (juce::String (c.name).removeCharacters (" ") + ".wav");
            recordOneCase (c, channels, received);
            // An ASSERT inside recordOneCase returns only from that helper, so the failure is
            // detected here. The host is killed rather than left playing until its time runs out.
            if (HasFatalFailure())
            {
                host.kill();
                return;
            }
            recordings.emplace_back (c, received);
        }

        // The rest of the host's output is collected before waiting for it to exit. The host's own
        // input/output identity line is checked as well.
        hostOutput += readAllOutput (host);
        ASSERT_TRUE (host.waitForProcessToFinish (processTimeoutMs));
        EXPECT_EQ (host.getExitCode(), 0u) << hostOutput;
        EXPECT_TRUE (hostOutput.contains ("output identical to input: yes")) << hostOutput;

        double sentRate = 0.0;
        const auto sent = readWav (sentFile, sentRate);
        ASSERT_TRUE (sent.has_value());
        // A channel-count mismatch would make the per-channel comparison meaningless, so it ends
        // the test.
        ASSERT_EQ (sent->getNumChannels(), channels);

        for (auto& [c, file] : recordings)
        {
            SCOPED_TRACE (c.name);
            double receivedRate = 0.0;
            const auto received = readWav (file, receivedRate);
            ASSERT_TRUE (received.has_value());
            EXPECT_EQ (receivedRate, 48000.0);
            ASSERT_EQ (received->getNumChannels(), channels);
            EXPECT_GE (received->getNumSamples(), (int) (minimumRecordedSeconds * 48000));

            // A receiver joins a stream that is already running, so its first frame must be
            // located in the sent signal. A recording that matches nowhere fails here.
            const auto start = StreamComparison::findStart (*sent, *received);
            ASSERT_TRUE (start.has_value()) << "the recording does not begin anywhere in the sent signal";

            // Counts the frames that differ from the located start onward. isExact requires none.
            const auto match = StreamComparison::compareFrom (*sent, *received, *start);
            EXPECT_TRUE (match.isExact())
                << match.mismatchedFrames << " frames differ, the first at " << match.firstMismatch;
        }
    }

    // Runs one listener against the running host on loopback and waits for it. It requires exit
    // status 0, then checks the JSON report against the Case and the channel count.
    void recordOneCase (const Case& c, int channels, const juce::File& received)
    {
        SCOPED_TRACE (c.name);
        // The report sits next to the recording. For example, Lossless.wav gets Lossless.json.
        const auto reportFile = received.withFileExtension ("json");

        juce::StringArray arguments { SONVALE_LISTEN_TOOL,
                                      "--host",
                                      "127.0.0.1",
                                      "--seconds",
                                      juce::String (recordSeconds),
                                      "--timeout",
                                      "10",
                                      "--out",
                                      received.getFullPathName(),
                                      "--report",
                                      reportFile.getFullPathName() };
        // Without --mode the listener makes no mode request, which is what protocolOne expects.
        if (c.mode != nullptr)
            arguments.addArray ({ "--mode", c.mode });

        juce::ChildProcess listener;
        ASSERT_TRUE (startChild (listener, arguments));
        // The output is kept so that every failed expectation below can print it.
        const auto output = readAllOutput (listener);
        ASSERT_TRUE (listener.waitForProcessToFinish (processTimeoutMs));
        ASSERT_EQ (listener.getExitCode(), 0u) << output;

        const auto report = juce::JSON::parse (reportFile);
        ASSERT_TRUE (report.isObject()) << output;

        EXPECT_EQ ((int) report["protocol"], c.protocol) << output;
        EXPECT_EQ ((int) report["packetFrames"], c.packetFrames) << output;
        // Protocol 1 makes no mode request, so modeCode is compared only for protocol 2.
        if (c.protocol == 2)
        {
            EXPECT_EQ ((int) report["modeCode"], c.modeCode) << output;
        }
        EXPECT_EQ ((int) report["channels"], channels) << output;
        EXPECT_EQ ((int) report["sampleRate"], 48000) << output;
        EXPECT_GT ((juce::int64) report["packets"], 0) << output;

        // Every error counter must be zero. The failure message names the counter that is not.
        for (auto* counter : { "lost", "reordered", "late", "crcErrors", "headerErrors", "restarts" })
            EXPECT_EQ ((juce::int64) report[counter], 0) << counter << "\n" << output;
    }

    // Per-test temporary directory, created in SetUp and removed with its contents in TearDown.
    juce::File folder;
};
} // namespace

// All four cases share one host run, each with its own receiver, one after another.
TEST_F (LoopbackSession, StereoStreamArrivesBitExactInEveryMode)
{
    streamEachCase (2, { protocolOne, low, normal, lossless });
}

// A single-channel bus, checked in protocol 1 and in Lossless only.
TEST_F (LoopbackSession, MonoBusStreamsOneChannelBitExact) { streamEachCase (1, { protocolOne, lossless }); }

namespace
{
// Exit status and printed output of one listener run.
struct ListenerRun
{
    juce::uint32 exitCode = 0;
    juce::String output;

    // Counts lines starting with the tool's prefix. The failure tests require exactly one such
    // line.
    int errorLines() const
    {
        int count = 0;
        for (auto& line : juce::StringArray::fromLines (output))
            count += line.startsWith ("sonvale-listen:") ? 1 : 0;
        return count;
    }
};

// Prepends the listener tool to the given options. When the process cannot start, the result is
// status 255 and "could not start". The result of waitForProcessToFinish is not checked, so the
// exit code is read either way.
ListenerRun runListener (const juce::StringArray& options)
{
    juce::StringArray arguments { SONVALE_LISTEN_TOOL };
    arguments.addArray (options);

    juce::ChildProcess listener;
    if (!startChild (listener, arguments))
        return { 255, "could not start" };

    ListenerRun run;
    run.output = readAllOutput (listener);
    listener.waitForProcessToFinish (processTimeoutMs);
    run.exitCode = listener.getExitCode();
    return run;
}

// One refused invocation: its options, the exit status it must end with, and text its output must
// contain.
struct FailureCase
{
    const char* name;
    juce::StringArray options;
    juce::uint32 exitCode;
    const char* message;
};

// Each of the three checks prints the case name and the full output when it fails.
void expectFailure (const FailureCase& c)
{
    const auto run = runListener (c.options);
    EXPECT_EQ (run.exitCode, c.exitCode) << c.name << "\n" << run.output;
    EXPECT_EQ (run.errorLines(), 1) << c.name << "\n" << run.output;
    EXPECT_TRUE (run.output.contains (c.message)) << c.name << "\n" << run.output;
}
} // namespace

// The expectations group the statuses this way: 2 for malformed arguments, 3 when nothing answers
// within the timeout, and 1 when the output cannot be set up.
TEST (ListenerFailures, BadArgumentsAndSilenceGiveOneLineAndTheirExitStatus)
{
    // Nothing listens on this port inside the test's network namespace.
    const FailureCase cases[] = {
        { "not a URI", { "http://example.com" }, 2, "malformed pairing URI" },
        { "URI without token", { "sonvale://pair?v=1&host=127.0.0.1&port=49320&session=1" }, 2, "missing token" },
        { "unknown mode", { "--host", "127.0.0.1", "--mode", "loud" }, 2, "bad option --mode loud" },
        { "URI and host", { "sonvale://pair?v=1&host=h&port=1&session=1&token=ab", "--host", "h" }, 2, "either" },
        { "no answer to pairing",
          { "sonvale://pair?v=1&host=127.0.0.1&port=49399&session=1&token=abcd", "--timeout", "0.3" },
          3,
          "no answer from 127.0.0.1:49399 to PairRequest" },
        { "no answer to discovery",
          { "--host", "127.0.0.1", "--port", "49399", "--timeout", "0.3" },
          3,
          "no answer from 127.0.0.1:49399 to Discover" },
    };

    for (auto& c : cases)
        expectFailure (c);

    // The name does not exist yet, so its existence afterwards can only come from the listener.
    const auto recording = juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getNonexistentChildFile ("sonvale-unanswered", ".wav", false);
    expectFailure (
        { "no answer, with a recording asked for",
          { "--host", "127.0.0.1", "--port", "49399", "--timeout", "0.3", "--out", recording.getFullPathName() },
          3,
          "no answer" });
    // A run that never received audio must not create the file it was told to write.
    EXPECT_FALSE (recording.exists()) << "no empty recording is left behind";

    const auto played = recording.getSiblingFile ("sonvale-unplayed.wav");
    // This case gives no --timeout. The expected message names the playback format that was
    // refused.
    expectFailure (
        { "a fixed delay beyond the engine's bound",
          { "--host", "127.0.0.1", "--port", "49399", "--play-to", played.getFullPathName(), "--delay-ms", "300" },
          1,
          "cannot play 48000 Hz, 2 channels, 256-frame callbacks: " });
    expectFailure (
        { "no answer, with a virtual output",
          { "--host", "127.0.0.1", "--port", "49399", "--timeout", "0.3", "--play-to", played.getFullPathName() },
          3,
          "no answer" });
    EXPECT_FALSE (played.exists()) << "no empty file of what was played is left behind";
    // The device name is quoted in the message, so the test looks for it with its quotes.
    expectFailure ({ "an output device that does not exist",
                     { "--host", "127.0.0.1", "--play", "--device", "no such device" },
                     1,
                     "no output device named \"no such device\"" });
    // --play and --play-to together are an argument error, status 2.
    expectFailure ({ "both outputs",
                     { "--host", "127.0.0.1", "--play", "--play-to", played.getFullPathName() },
                     2,
                     "either --play or --play-to" });
}

// The command line holds bytes, not necessarily UTF-8. A pairing URI with malformed UTF-8 is
// refused like any other malformed URI, and the message quoting it is itself well-formed.
// The bytes come from a POSIX shell; the conversion itself is tested on every platform in WireTests.
#if !JUCE_WINDOWS
TEST (ListenerFailures, PairingUriWithMalformedUtf8IsRefusedCleanly)
{
    // The shell's printf makes the bytes, so that no malformed text passes through a juce::String here.
    juce::ChildProcess listener;
    // The shell receives the listener path as $0, and exec replaces the shell with the listener.
    // The exit status checked below is therefore the listener's own.
    ASSERT_TRUE (startChild (
        listener, juce::StringArray { "/bin/sh", "-c",
                                      "exec \"$0\" \"$(printf 'sonvale://pair?eHs\\200;\\001\\251\\001\\373O`')\"",
                                      SONVALE_LISTEN_TOOL }));

    // Read as bytes: the framework's text conversion is the very thing under test.
    std::string output;
    char buffer[256];

    // Reads until readProcessOutput returns zero or less, appending only the bytes actually read.
    for (int bytesRead; (bytesRead = listener.readProcessOutput (buffer, (int) sizeof (buffer))) > 0;)
        output.append (buffer, (size_t) bytesRead);

    ASSERT_TRUE (listener.waitForProcessToFinish (processTimeoutMs));
    EXPECT_EQ (listener.getExitCode(), 2u) << output;
    EXPECT_NE (output.find ("malformed pairing URI"), std::string::npos) << output;
    // The UTF-8 form of the Unicode replacement character must appear, so the malformed bytes were
    // replaced rather than copied into the message.
    EXPECT_NE (output.find ("\xef\xbf\xbd"), std::string::npos) << output;
    EXPECT_TRUE (Utf8Text::isWellFormed (output.data(), output.size())) << output;
}
#endif

TEST (ListenerFailures, RefusedPairingAndRefusedModeAreReportedByName)
{
    // Given the bundle folder, which on Windows stands for the module inside it.
    juce::ChildProcess host;
    // This host plays for 3 seconds. The two listener runs below must pair within that window.
    ASSERT_TRUE (
        startChild (host, juce::StringArray { SONVALE_HOST_TOOL, "--play", SONVALE_VST3_BUNDLE, "--seconds", "3" }, 0));

    // A session other than 0 needs the right token, and no real token has letters beyond f.
    expectFailure ({ "wrong token",
                     { "sonvale://pair?v=1&host=127.0.0.1&port=49320&session=1&token=zzzzzzzz", "--timeout", "10" },
                     4,
                     "pairing refused by 127.0.0.1:49320" });

    // Session 0 pairs without credentials, but a mode request that names a token must match.
    const auto run = runListener ({ "sonvale://pair?v=1&host=127.0.0.1&port=49320&session=0&token=zzzzzzzz", "--mode",
                                    "low", "--timeout", "10" });
    // Either refusal reason is accepted. Both must report the mode still in force, and the run
    // must also print the one-line refusal.
    EXPECT_EQ (run.exitCode, 4u) << run.output;
    EXPECT_TRUE (run.output.contains ("Mode Low: SessionMismatch (mode in force Normal")
                 || run.output.contains ("Mode Low: TokenMismatch (mode in force Normal"))
        << run.output;
    EXPECT_TRUE (run.output.contains ("sonvale-listen: mode change refused: ")) << run.output;

    // The host exits on its own once its 3 seconds are over.
    EXPECT_TRUE (host.waitForProcessToFinish (processTimeoutMs));
}

// A plug-in that a DAW reloads between the phone's discovery and its pairing: the first instance
// is gone and the new one has drawn new credentials.
TEST (ListenerFailures, StaleDiscoveredCredentialsEarnAFreshDiscovery)
{
    // This socket stands in for a plug-in on loopback, answering only on port 49398.
    juce::DatagramSocket plugIn (false);
    ASSERT_TRUE (plugIn.bindToPort (49398, "127.0.0.1"));
    // Set by the test thread after the listener returns. The answering loop checks it at least
    // every 20 ms.
    std::atomic<bool> stop { false };

    std::thread answering (
        [&]
        {
            int discoveries = 0;
            while (!stop)
            {
                // Waits at most 20 ms, so a stop request is noticed promptly.
                if (plugIn.waitUntilReady (true, 20) != 1)
                    continue;

                char buffer[256];
                juce::String sender;
                int senderPort = 0;
                // Datagrams with no bytes are skipped, since the first byte selects the message
                // type.
                const auto length = plugIn.read (buffer, (int) sizeof (buffer), false, sender, senderPort);
                if (length < 1)
                    continue;

                SonvaleWire::Bytes reply;

                // The first discovery advertises session 111 with one token, and every later one
                // advertises session 222 with another. Pairing succeeds only with 222 and its
                // token, so the first attempt is refused and the listener has to discover again.
                if (buffer[0] == SonvaleWire::Discover)
                {
                    const auto reloaded = ++discoveries > 1;
                    reply = SonvaleWire::buildDiscoverReply ({ (juce::uint16) (reloaded ? 222 : 111), 49398,
                                                               reloaded ? "bbbbbbbb" : "aaaaaaaa", "Waiting", 0,
                                                               "Sonvale", "127.0.0.1" });
                }
                else if (auto request = SonvaleWire::parsePairRequest (buffer, length))
                {
                    reply = SonvaleWire::buildPairReply (request->sessionId == 222 && request->token == "bbbbbbbb");
                }

                if (!reply.empty())
                    plugIn.write (sender, senderPort, reply.data(), (int) reply.size());
            }
        });

    const auto run = runListener ({ "--host", "127.0.0.1", "--port", "49398", "--seconds", "0.3", "--timeout", "2" });
    stop = true;
    answering.join();

    EXPECT_TRUE (run.output.contains ("Pairing refused; discovering again")) << run.output;
    EXPECT_TRUE (run.output.contains ("(session 222")) << run.output;
    EXPECT_TRUE (run.output.contains ("Paired")) << run.output;
}

// A relay or port forward between the receiver and the plug-in: the plug-in advertises its own
// address and port, yet everything must go to the address and port the user gave.
TEST (ListenerRouting, HostAndPortCarryEveryRequestWhateverTheReplyAdvertises)
{
    juce::DatagramSocket plugIn (false);
    ASSERT_TRUE (plugIn.bindToPort (49397, "127.0.0.1"));
    std::atomic<bool> stop { false };
    // Only the answering thread writes this. The test reads it after join, so no lock is needed.
    std::vector<int> typesSeen;

    std::thread answering (
        [&]
        {
            bool streaming = false;
            juce::String receiver;
            int receiverPort = 0;
            juce::uint32 sequence = 0;

            while (!stop)
            {
                // While streaming, one silent packet goes out per loop pass, before waiting up to
                // 5 ms for a request. The timestamp counts frames, so sequence 3 carries 3 × 128 =
                // 384.
                if (streaming)
                {
                    SonvaleWire::AudioPacketHeader header;
                    header.protocol = 2;
                    header.sessionId = 77;
                    header.modeCode = SonvaleWire::Low;
                    header.sequence = sequence;
                    header.sampleRate = 48000;
                    header.channels = 2;
                    header.frames = 128;
                    header.timestamp = 128 * (juce::uint64) sequence++;
                    // Two channels of 128 frames, all zeros.
                    const std::vector<float> silence (2 * 128, 0.0f);
                    const auto packet = SonvaleWire::buildAudioPacket (header, silence.data());
                    plugIn.write (receiver, receiverPort, packet.data(), (int) packet.size());
                }

                if (plugIn.waitUntilReady (true, 5) != 1)
                    continue;

                char buffer[256];
                juce::String sender;
                int senderPort = 0;
                const auto length = plugIn.read (buffer, (int) sizeof (buffer), false, sender, senderPort);
                if (length < 1)
                    continue;

                // Every datagram's type byte is recorded, including those that get no reply.
                typesSeen.push_back ((juce::uint8) buffer[0]);
                SonvaleWire::Bytes reply;

                if (buffer[0] == SonvaleWire::Discover)
                    reply = SonvaleWire::buildDiscoverReply (
                        { 77, 49320, "abcd1234", "Waiting", 0, "Sonvale - elsewhere", "192.0.2.7" });
                else if (buffer[0] == SonvaleWire::PairRequest)
                    reply = SonvaleWire::buildPairReply (true);
                else if (auto request = SonvaleWire::parseModeChange (buffer, length))
                    reply = SonvaleWire::buildModeAck (
                        { 77, request->requestId, true, request->mode, 48000, 2, 0, SonvaleWire::Accepted });
                else if (buffer[0] == SonvaleWire::StartStream)
                {
                    // Audio goes back to wherever StartStream came from.
                    streaming = true;
                    receiver = sender;
                    receiverPort = senderPort;
                }
                else if (buffer[0] == SonvaleWire::KeepAlive)
                    reply = SonvaleWire::buildKeepAliveReply ({ 77, 2 });
                else if (buffer[0] == SonvaleWire::Disconnect)
                    streaming = false;

                if (!reply.empty())
                    plugIn.write (sender, senderPort, reply.data(), (int) reply.size());
            }
        });

    const auto run = runListener (
        { "--host", "127.0.0.1", "--port", "49397", "--mode", "low", "--seconds", "1.3", "--timeout", "3" });
    juce::Thread::sleep (50); // the Disconnect is on its way
    stop = true;
    answering.join();

    EXPECT_EQ (run.exitCode, 0u) << run.output;
    EXPECT_TRUE (run.output.contains ("advertises 192.0.2.7")) << run.output;
    // Each of the six message types must have reached the port given on the command line at least
    // once.
    for (auto type : { SonvaleWire::Discover, SonvaleWire::PairRequest, SonvaleWire::ModeChange,
                       SonvaleWire::StartStream, SonvaleWire::KeepAlive, SonvaleWire::Disconnect })
        EXPECT_NE (std::find (typesSeen.begin(), typesSeen.end(), (int) type), typesSeen.end())
            << "message type " << (int) type << " did not reach the given port\n"
            << run.output;
}
