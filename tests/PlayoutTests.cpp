#include "ChildProcessOutput.h"
#include "MarkedTone.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>

// What a listener hears, end to end on an imperfect network: sonvale-host plays a marked 1 kHz
// tone through the built bundle in real time, sonvale-netsim impairs the traffic as busy Wi-Fi
// would, and sonvale-listen plays the stream through the receive engine on a virtual output whose
// clock may run fast. The played file must be the sent tone, continuous apart from the losses the
// report counts, with no audio dropped or repeated; the delay must settle within the engine's
// bounds, and the receiver's counts must agree with what the relay says it did.
namespace
{
constexpr int relayPort = 49330;
constexpr double listenSeconds = 12.0;
constexpr double relaySeconds = listenSeconds + 4.0;
constexpr double hostSeconds = relaySeconds + 3.0;
constexpr int processTimeoutMs = 60000;
constexpr double outputRate = 48000.0;
// More than the longest delay's worth of 256-frame packets at 48 kHz.
constexpr juce::int64 tailPackets = 60;

// The engine's outer bound on the playout delay.
constexpr double largestDelayMs = 250.0;
// The tone is judged in windows of whole cycles; a window whose fit leaves more than this residual,
// or whose level is off, is disturbed (a click, a gap or a fade).
constexpr int toneWindowFrames = 240;
constexpr double residualLimit = 0.03;
constexpr double levelTolerance = 0.05;
// The audio before this is the engine finding its feet.
constexpr double settleSeconds = 1.0;
// How far apart two marks may be beyond a whole number of spacings: the resampling ratio's
// excursions while the delay is eased (the engine stretches by at most 1 %), well below one packet
// of audio dropped or repeated (128 frames of a 4800-frame spacing are 2.7 %).
constexpr double spacingTolerance = 0.015;

// The tone on the first channel, window by window: a sine fitted by least squares (with an
// offset), and the residual and level compared with the sent tone's. The engine eases delay changes
// by resampling up to 1 % off the nominal rate, so each window tries frequencies around the tone's.
struct ToneCheck
{
    int windows = 0;
    int disturbedWindows = 0;
    int disturbances = 0; // runs of consecutive disturbed windows
    std::vector<bool> disturbed;
};

// The residual (relative to the level) and the amplitude of the best sine at this frequency.
std::pair<double, double> fitSine (const float* samples, double hz)
{
    const auto w = juce::MathConstants<double>::twoPi * hz / outputRate;

    // Normal equations for x ≈ a·sin + b·cos + c, solved by elimination.
    double m[3][4] {};
    for (int i = 0; i < toneWindowFrames; ++i)
    {
        const double basis[3] { std::sin (w * i), std::cos (w * i), 1.0 };
        for (int r = 0; r < 3; ++r)
        {
            for (int c = 0; c < 3; ++c)
                m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * samples[i];
        }
    }
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 3; ++r)
            if (r != p)
            {
                const auto factor = m[r][p] / m[p][p];
                for (int c = 0; c < 4; ++c)
                    m[r][c] -= factor * m[p][c];
            }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], dc = m[2][3] / m[2][2];

    double residual = 0.0;
    for (int i = 0; i < toneWindowFrames; ++i)
    {
        const auto error = samples[i] - (a * std::sin (w * i) + b * std::cos (w * i) + dc);
        residual += error * error;
    }
    return { std::sqrt (residual / toneWindowFrames), std::hypot (a, b) };
}

ToneCheck checkTone (const float* samples, int frames, double hz, double level)
{
    ToneCheck check;

    for (int start = 0; start + toneWindowFrames <= frames; start += toneWindowFrames)
    {
        auto best = fitSine (samples + start, hz);
        for (int step = -6; step <= 6; ++step)
        {
            const auto fit = fitSine (samples + start, hz * (1.0 + 0.0025 * step));
            if (fit.first < best.first)
                best = fit;
        }

        const auto bad = best.first / level > residualLimit || std::abs (best.second - level) > levelTolerance * level;
        check.disturbances += bad && (check.disturbed.empty() || !check.disturbed.back()) ? 1 : 0;
        check.disturbedWindows += bad ? 1 : 0;
        check.disturbed.push_back (bad);
        ++check.windows;
    }
    return check;
}

// The marks: the second channel less the first leaves the bursts alone; each burst's position is
// its energy's centre.
std::vector<double> findMarks (const float* first, const float* second, int frames)
{
    constexpr float threshold = 0.1f;
    constexpr int quietGap = 48;

    std::vector<double> marks;
    double weighted = 0.0, energy = 0.0;
    int lastLoud = -quietGap - 1;

    for (int i = 0; i < frames; ++i)
    {
        const auto d = (double) (second[i] - first[i]);
        if (std::abs (d) > threshold)
            lastLoud = i;
        if (i - lastLoud <= quietGap)
        {
            weighted += i * d * d;
            energy += d * d;
        }
        else if (energy > 0.0)
        {
            marks.push_back (weighted / energy);
            weighted = energy = 0.0;
        }
    }
    return marks;
}

// What was played against what was sent: the tone judged from a second after the sound begins
// (the engine finding its feet before that), and the spacing of every pair of marks that no
// disturbance touches. A dropped or repeated stretch shows as a click in the tone or, when it
// happens to keep the tone's phase, as marks a wrong distance apart.
struct PlayedAudioCheck
{
    bool hasSound = false;
    ToneCheck tone;
    int marks = 0, compared = 0;
    std::vector<juce::String> misplaced;
};

PlayedAudioCheck checkPlayedAudio (const juce::AudioBuffer<float>& played, double clockPpm)
{
    PlayedAudioCheck check;
    const auto frames = played.getNumSamples();
    const auto* first = played.getReadPointer (0);
    const auto* second = played.getReadPointer (1);

    int start = 0;
    while (start < frames && std::abs (first[start]) < 0.5f * (float) MarkedTone::toneLevel)
        ++start;
    start += (int) (settleSeconds * outputRate);
    check.hasSound = start + (int) outputRate < frames;
    if (!check.hasSound)
        return check;

    // The output's clock runs fast, so it plays more frames in a second of the sender's: the tone
    // falls a little lower on it and the marks lie further apart.
    const auto stretch = 1.0 + clockPpm * 1.0e-6;
    check.tone = checkTone (first + start, frames - start, MarkedTone::toneHz / stretch, MarkedTone::toneLevel);

    const auto spacing = MarkedTone::markSpacingSeconds * outputRate * stretch;
    const auto marks = findMarks (first + start, second + start, frames - start);
    check.marks = (int) marks.size();

    // A mark next to a disturbance may itself be cut; its neighbours are then not compared.
    const auto nearDisturbance = [&check] (double position)
    {
        const auto window = (int) (position / toneWindowFrames);
        for (int w = window - 2; w <= window + 2; ++w)
            if (w >= 0 && w < (int) check.tone.disturbed.size() && check.tone.disturbed[(size_t) w])
                return true;
        return false;
    };

    for (size_t i = 1; i < marks.size(); ++i)
    {
        if (nearDisturbance (marks[i - 1]) || nearDisturbance (marks[i]))
            continue;
        const auto distance = marks[i] - marks[i - 1];
        const auto whole = std::round (distance / spacing);
        ++check.compared;
        if (whole < 1.0 || std::abs (distance - whole * spacing) > spacingTolerance * whole * spacing + 1.0)
            check.misplaced.push_back ("marks at " + juce::String (marks[i - 1] + start, 1) + " and "
                                       + juce::String (marks[i] + start, 1) + " are " + juce::String (distance, 1)
                                       + " frames apart, not a multiple of " + juce::String (spacing, 1));
    }
    return check;
}

juce::Array<juce::var> sequencesIn (const juce::var& list, juce::int64 first, juce::int64 last)
{
    juce::Array<juce::var> inside;
    if (auto* array = list.getArray())
        for (auto& s : *array)
            if ((juce::int64) s >= first && (juce::int64) s <= last)
                inside.add (s);
    return inside;
}

struct PlayoutRun
{
    juce::var listen, relay;
    juce::AudioBuffer<float> played;
    juce::String output;
};

class PlayoutThroughRelay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("sonvale-playout", {}, false);
        ASSERT_TRUE (folder.createDirectory().wasOk());
    }

    void TearDown() override { folder.deleteRecursively(); }

    // Host, relay and listener as processes; the played file and both reports come back.
    void playThroughRelay (const juce::StringArray& relayOptions, const juce::StringArray& listenOptions,
                           PlayoutRun& run)
    {
        const auto played = folder.getChildFile ("played.wav");
        const auto listenReport = folder.getChildFile ("listen.json");
        const auto relayReport = folder.getChildFile ("relay.json");

        juce::ChildProcess host;
        ASSERT_TRUE (startChild (host, juce::StringArray { SONVALE_HOST_TOOL, "--play", SONVALE_VST3_PLUGIN, "--rate",
                                                           "48000", "--block", "256", "--channels", "2", "--signal",
                                                           "marked-tone", "--seconds", juce::String (hostSeconds) }));
        // Receivers start once the player runs, so that none finds the scan's short-lived instance.
        run.output << readOutputUntil (host, "Playing");
        ASSERT_TRUE (run.output.contains ("Playing")) << run.output;

        juce::StringArray relayArguments { SONVALE_NETSIM_TOOL,
                                           "--listen",
                                           juce::String (relayPort),
                                           "--to",
                                           "127.0.0.1:49320",
                                           "--seconds",
                                           juce::String (relaySeconds),
                                           "--report",
                                           relayReport.getFullPathName() };
        relayArguments.addArray (relayOptions);
        juce::ChildProcess relay;
        ASSERT_TRUE (startChild (relay, relayArguments));
        run.output << readOutputUntil (relay, "Relaying");
        ASSERT_TRUE (run.output.contains ("Relaying")) << run.output;

        juce::StringArray listenArguments { SONVALE_LISTEN_TOOL,
                                            "--host",
                                            "127.0.0.1",
                                            "--port",
                                            juce::String (relayPort),
                                            "--mode",
                                            "normal",
                                            "--seconds",
                                            juce::String (listenSeconds),
                                            "--timeout",
                                            "10",
                                            "--play-to",
                                            played.getFullPathName(),
                                            "--report",
                                            listenReport.getFullPathName() };
        listenArguments.addArray (listenOptions);
        juce::ChildProcess listener;
        ASSERT_TRUE (startChild (listener, listenArguments));
        const auto listenOutput = readAllOutput (listener);
        run.output << listenOutput;
        ASSERT_TRUE (listener.waitForProcessToFinish (processTimeoutMs));
        EXPECT_EQ (listener.getExitCode(), 0u) << run.output;

        run.output << readAllOutput (relay);
        ASSERT_TRUE (relay.waitForProcessToFinish (processTimeoutMs));
        EXPECT_EQ (relay.getExitCode(), 0u) << run.output;
        run.output << readAllOutput (host);
        ASSERT_TRUE (host.waitForProcessToFinish (processTimeoutMs));

        run.listen = juce::JSON::parse (listenReport);
        run.relay = juce::JSON::parse (relayReport);
        ASSERT_TRUE (run.listen.isObject()) << run.output;
        ASSERT_TRUE (run.relay.isObject()) << run.output;
        ASSERT_TRUE (run.listen["engine"].isObject()) << run.output;
        EXPECT_EQ ((int) run.listen["output"]["framesNotWritten"], 0) << run.output;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (
            wav.createReaderFor (played.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->sampleRate, outputRate);
        ASSERT_EQ (reader->numChannels, 2u);
        run.played.setSize (2, (int) reader->lengthInSamples);
        reader->read (&run.played, 0, run.played.getNumSamples(), 0, true, true);
    }

    // The played tone is the sent one: continuous outside the losses the engine counted, and its
    // marks a whole number of spacings apart, so no audio was dropped or repeated.
    static void expectSentAudio (const PlayoutRun& run, double clockPpm, juce::int64 countedEvents)
    {
        const auto& engine = run.listen["engine"];
        const auto check = checkPlayedAudio (run.played, clockPpm);
        ASSERT_TRUE (check.hasSound) << "less than two seconds of sound were played\n" << run.output;

        std::cout << "Played tone: " << check.tone.windows << " windows, " << check.tone.disturbedWindows
                  << " disturbed in " << check.tone.disturbances << " places, against " << countedEvents << " counted; "
                  << check.marks << " marks, " << check.compared << " spacings compared, " << check.misplaced.size()
                  << " wrong" << std::endl;

        // Most of the tone must be clean, or counting its disturbances proves nothing.
        EXPECT_LT (check.tone.disturbedWindows, check.tone.windows / 4) << run.output;
        EXPECT_LE (check.tone.disturbances, countedEvents)
            << check.tone.disturbances << " clicks, gaps or fades in the tone, but the engine counted only "
            << countedEvents << " (concealed " << engine["packetsConcealed"].toString() << ", silent callbacks "
            << engine["callbacksSilent"].toString() << ")\n"
            << run.output;

        EXPECT_GT (check.compared, check.marks / 2) << run.output;
        for (auto& wrong : check.misplaced)
            ADD_FAILURE() << wrong;
    }

    // The delay stays within the engine's bounds. How close it comes to its target in a short run
    // depends on how late this machine lets the packets go, so that is left to the benchmark.
    static void expectDelayWithinBounds (const PlayoutRun& run)
    {
        const auto& engine = run.listen["engine"];
        EXPECT_GT ((double) engine["delayP50Ms"], 0.0) << run.output;
        EXPECT_LE ((double) engine["delayP50Ms"], (double) engine["delayP99Ms"]) << run.output;
        EXPECT_LE ((double) engine["delayP99Ms"], largestDelayMs) << run.output;
        EXPECT_GT ((double) engine["delayMs"], 0.0) << run.output;
        EXPECT_LE ((double) engine["delayMs"], largestDelayMs) << run.output;
        EXPECT_GT ((double) engine["targetDelayMs"], 0.0) << run.output;
        EXPECT_LE ((double) engine["targetDelayMs"], largestDelayMs) << run.output;
        EXPECT_TRUE ((bool) engine["locked"]) << run.output;
        EXPECT_EQ ((int) engine["resyncs"], 0) << run.output;
        EXPECT_EQ ((int) engine["packetsInvalid"], 0) << run.output;
        EXPECT_EQ ((int) engine["packetsDropped"], 0) << run.output;
    }

    juce::File folder;
};
} // namespace

// The check itself, on recordings made here: the marked tone as sent, and with the faults a receiver
// could commit.
TEST (PlayedAudioCheck, FindsGapsClicksAndDroppedAudioInTheMarkedTone)
{
    constexpr int seconds = 4;
    const auto sent = []
    {
        juce::AudioBuffer<float> audio (2, seconds * (int) outputRate);
        const auto markLength = (int) (MarkedTone::markSeconds * outputRate);
        const auto period = (int) (MarkedTone::markSpacingSeconds * outputRate);
        for (int f = 0; f < audio.getNumSamples(); ++f)
        {
            const auto t = f / outputRate;
            const auto tone =
                MarkedTone::toneLevel * std::sin (juce::MathConstants<double>::twoPi * MarkedTone::toneHz * t);
            const auto into = f % period;
            const auto mark = into < markLength
                                  ? MarkedTone::markLevel * 0.5
                                        * (1.0 - std::cos (juce::MathConstants<double>::twoPi * into / markLength))
                                        * std::sin (juce::MathConstants<double>::twoPi * MarkedTone::markHz * t)
                                  : 0.0;
            audio.setSample (0, f, (float) tone);
            audio.setSample (1, f, (float) (tone + mark));
        }
        return audio;
    }();

    // Cuts frames out (negative count) or puts silence in at a point.
    const auto edit = [&sent] (int at, int count)
    {
        juce::AudioBuffer<float> edited (2, sent.getNumSamples() + count);
        edited.clear();
        for (int c = 0; c < 2; ++c)
        {
            edited.copyFrom (c, 0, sent, c, 0, at);
            const auto resume = count < 0 ? at - count : at;
            edited.copyFrom (c, at + juce::jmax (0, count), sent, c, resume, sent.getNumSamples() - resume);
        }
        return edited;
    };

    struct Case
    {
        const char* name;
        int at, count;
        int disturbances;
        bool misplaced;
    };
    const Case cases[] = {
        { "as sent", 0, 0, 0, false },
        { "a packet of silence inserted", 130000, 256, 1, false },
        { "a packet dropped", 130000, -256, 1, false },
        { "ten whole cycles dropped, no click", 130000, -480, 0, true },
    };

    for (auto& c : cases)
    {
        const auto check = checkPlayedAudio (c.count == 0 ? sent : edit (c.at, c.count), 0.0);
        ASSERT_TRUE (check.hasSound) << c.name;
        EXPECT_EQ (check.tone.disturbances, c.disturbances) << c.name;
        EXPECT_EQ (!check.misplaced.empty(), c.misplaced) << c.name;
        EXPECT_GE (check.marks, 25) << c.name;
        EXPECT_GE (check.compared, check.marks - 4) << c.name;
    }
}

TEST_F (PlayoutThroughRelay, BusyWifiPlaysTheSentToneWithEveryLossCounted)
{
    // Duplicates and reordering are added to the busy Wi-Fi profile, and stalls come more often,
    // so that a short run meets each of them.
    PlayoutRun run;
    playThroughRelay ({ "--profile", "busy-wifi", "--seed", "19", "--stall-every", "5", "--duplicate", "1%",
                        "--reorder", "1%", "--reorder-ms", "4" },
                      {}, run);
    if (HasFatalFailure())
        return;

    const auto& engine = run.listen["engine"];
    const auto& relayed = run.relay["toReceiver"];
    const auto first = (juce::int64) run.listen["firstSequence"];
    const auto last = (juce::int64) run.listen["lastSequence"];
    ASSERT_GT (last - first, 1000) << run.output;

    // Over the span the receiver heard, its counts are what the relay did.
    const auto dropped = sequencesIn (relayed["droppedSequences"], first, last).size();
    const auto duplicated = sequencesIn (relayed["duplicatedSequences"], first, last).size();
    const auto reordered = sequencesIn (relayed["reorderedSequences"], first, last).size();
    EXPECT_GT (dropped, 0) << run.output;
    EXPECT_GT (duplicated, 0) << run.output;
    EXPECT_GT (reordered, 0) << run.output;
    EXPECT_GT ((int) relayed["stalls"], 0) << run.output;

    // The receiver's own network-side count sees exactly what the relay did.
    EXPECT_EQ ((int) run.listen["lost"], dropped) << run.output;
    EXPECT_EQ ((int) run.listen["reordered"], reordered) << run.output;
    EXPECT_EQ ((int) run.listen["late"], duplicated) << run.output;

    // The engine: every dropped packet's place was played without it; a duplicate is ignored, or
    // counted late when its place had already been played; every place played without its packet
    // was concealed.
    // The last packets heard were still waiting to be played when the receiver stopped.
    const auto droppedBeforeTheEnd = sequencesIn (relayed["droppedSequences"], first, last - tailPackets).size();
    const auto lost = (int) engine["packetsLost"], late = (int) engine["packetsLate"];
    const auto duplicatesIgnored = (int) engine["packetsDuplicate"];
    EXPECT_GE (lost, droppedBeforeTheEnd) << run.output;
    EXPECT_LE (lost, dropped) << run.output;
    EXPECT_LE (duplicatesIgnored, duplicated) << run.output;
    EXPECT_GE (duplicatesIgnored + late, duplicated) << run.output;
    const auto lateDuplicates = duplicated - duplicatesIgnored;
    EXPECT_EQ ((int) engine["packetsConcealed"], lost + late - lateDuplicates) << run.output;

    expectSentAudio (run, 0.0, (juce::int64) engine["packetsConcealed"] + (juce::int64) engine["callbacksSilent"]);
    expectDelayWithinBounds (run);
}

TEST_F (PlayoutThroughRelay, FastOutputClockIsFollowedWithoutDroppingAudio)
{
    constexpr double clockPpm = 300.0;
    PlayoutRun run;
    playThroughRelay ({ "--profile", "wired", "--seed", "5" }, { "--clock-ppm", juce::String (clockPpm) }, run);
    if (HasFatalFailure())
        return;

    const auto& engine = run.listen["engine"];
    EXPECT_EQ ((int) run.relay["toReceiver"]["dropped"], 0) << run.output;
    EXPECT_EQ ((int) engine["packetsLost"], 0) << run.output;

    // The output asks for 300 ppm more frames than the sender makes; in a short run that is a few
    // milliseconds, which the engine must absorb by resampling without a gap or a repeat (checked
    // below) and without its delay leaving its bounds.
    expectSentAudio (run, clockPpm, (juce::int64) engine["packetsConcealed"] + (juce::int64) engine["callbacksSilent"]);
    expectDelayWithinBounds (run);
}

#if JUCE_LINUX
// JACK with its dummy backend stands in for a sound card; its clock is the machine's, so this
// proves the device path (open, callbacks, counters), not figures.
TEST (PlayoutOnJack, PlaysThroughJackForAFewSecondsWithoutError)
{
    const auto jackd = juce::File ("/usr/bin/jackd");
    if (!jackd.existsAsFile())
        GTEST_SKIP() << "jackd is not installed";

    // A server of this test's own, so that no other JACK user on the machine is disturbed.
    const auto serverName = "sonvale-test-" + juce::String (juce::Random::getSystemRandom().nextInt (1 << 30));
    setenv ("JACK_DEFAULT_SERVER", serverName.toRawUTF8(), 1);

    juce::ChildProcess server;
    ASSERT_TRUE (server.start (juce::StringArray { "/bin/sh", "-c",
                                                   "jackd --no-realtime -n \"$0\" -d dummy -r 48000 -p 256 "
                                                   ">/dev/null 2>&1 & echo $!; wait",
                                                   serverName }));
    const auto serverPid = readOutputUntil (server, "\n").trim().getIntValue();
    ASSERT_GT (serverPid, 0);
    const auto stopServer = [&]
    {
        ::kill (serverPid, SIGTERM);
        server.waitForProcessToFinish (10000);
    };

    // Wait, with a bound, until the server offers its output.
    juce::String devices;
    for (int attempt = 0; attempt < 50 && !devices.contains ("JACK: system"); ++attempt)
    {
        juce::ChildProcess lister;
        if (startChild (lister, juce::StringArray { SONVALE_LISTEN_TOOL, "--list-devices" }))
            devices = readAllOutput (lister);
        lister.waitForProcessToFinish (10000);
        if (!devices.contains ("JACK: system"))
            juce::Thread::sleep (100);
    }
    if (!devices.contains ("JACK: system"))
    {
        stopServer();
        FAIL() << "the JACK server never offered its output:\n" << devices;
    }

    const auto folder =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("sonvale-jack", {}, false);
    ASSERT_TRUE (folder.createDirectory().wasOk());
    const auto reportFile = folder.getChildFile ("listen.json");

    juce::ChildProcess host;
    ASSERT_TRUE (startChild (host, juce::StringArray { SONVALE_HOST_TOOL, "--play", SONVALE_VST3_PLUGIN, "--signal",
                                                       "marked-tone", "--seconds", "8" }));
    auto output = readOutputUntil (host, "Playing");

    juce::ChildProcess listener;
    ASSERT_TRUE (startChild (listener, juce::StringArray { SONVALE_LISTEN_TOOL, "--host", "127.0.0.1", "--play",
                                                           "--device", "JACK: system", "--seconds", "3", "--timeout",
                                                           "10", "--report", reportFile.getFullPathName() }));
    output << readAllOutput (listener);
    listener.waitForProcessToFinish (processTimeoutMs);
    const auto exitCode = listener.getExitCode();
    output << readAllOutput (host);
    host.waitForProcessToFinish (processTimeoutMs);
    stopServer();

    EXPECT_EQ (exitCode, 0u) << output;
    EXPECT_FALSE (output.contains ("sonvale-listen:")) << output;
    EXPECT_TRUE (output.contains ("Playing on JACK: system")) << output;

    const auto report = juce::JSON::parse (reportFile);
    ASSERT_TRUE (report["engine"].isObject()) << output;
    EXPECT_GT ((juce::int64) report["engine"]["packetsReceived"], 100) << output;
    EXPECT_GT ((juce::int64) report["engine"]["callbacks"], 100) << output;
    EXPECT_GT ((juce::int64) report["output"]["framesPlayed"], 48000) << output;
    EXPECT_EQ ((double) report["output"]["sampleRate"], 48000.0) << output;
    folder.deleteRecursively();
}
#endif
