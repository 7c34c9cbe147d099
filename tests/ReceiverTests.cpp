/*
 * Tests the receiver's C API through ReceiverSimulation, which runs a sender, a network profile
 * and an audio callback against simulated time and lets a test push raw datagrams of its own. The
 * tests check which configurations the receiver refuses, that it follows clock drift by resampling
 * while its delay holds still, that reordering, duplicates and loss cost nothing audible, that
 * stalls raise the delay at once and calm lowers it only slowly, that stream changes resynchronise
 * cleanly, and that damaged datagrams are counted. The last test pushes from one thread while
 * rendering on another and checks that the counters add up. Most checks read the stats the
 * receiver reports; OutputWatch judges the rendered samples.
 */
#include "ReceiverSimulation.h"
#include "SonvaleWireCore.h"
#include "sonvale_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace ReceiverSimulation;

namespace
{
// Every scenario renders in 128-frame host callbacks; the network profile is looked up by name.
Scenario scenarioOn (const char* profile, double driftPpm = 0.0)
{
    Scenario scenario;
    scenario.network = profileNamed (profile);
    scenario.driftPpm = driftPpm;
    scenario.hostBlockFrames = 128;
    return scenario;
}

// Watches the output for what a listener would hear as a fault: a step between neighbouring
// samples far larger than the tone itself makes, or a level above the tone's.
struct OutputWatch
{
    // Samples before this time are not judged, so the start of playback does not count as a fault.
    double from = 0.0;
    float largestStep = 0.0f;
    float largestLevel = 0.0f;
    // One last value per channel, starting at silence; it is updated even before from, so the
    // first judged step is measured against a real sample.
    std::vector<float> previous;

    // Reads an interleaved buffer, the sample of frame f and channel c being at f * channels + c.
    void operator() (double seconds, const float* out, int frames, int channels)
    {
        if (previous.empty())
            previous.assign ((size_t) channels, 0.0f);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
            {
                const auto value = out[f * channels + c];
                if (seconds >= from)
                {
                    largestStep = std::max (largestStep, std::abs (value - previous[(size_t) c]));
                    largestLevel = std::max (largestLevel, std::abs (value));
                }
                previous[(size_t) c] = value;
            }
    }
};

// The steepest a 1 kHz tone at level 0.5 moves between two samples at 48 kHz, with some room for
// the tone at 44.1 kHz and the fades' own slope.
constexpr float toneStep = (float) (2.0 * 3.14159265358979 * 1000.0 / 44100.0 * 0.5 * 1.1);
} // namespace

// The fields are, in order, output rate, channels, frames per callback, delay mode, fixed delay in
// ms and resampler quality.
TEST (ReceiverTests, ConfigsItCannotServeAreRefusedWithAReason)
{
    struct Case
    {
        const char* name;
        sonvale_receiver_config config;
        bool served;
    };
    const std::vector<Case> cases {
        { "stereo at 48 kHz", { 48000.0, 2, 256, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 0 }, true },
        { "mono at 44.1 kHz, fixed 40 ms", { 44100.0, 1, 1024, SONVALE_RECEIVER_DELAY_FIXED, 40.0, 10 }, true },
        { "no output rate", { 0.0, 2, 256, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 0 }, false },
        { "fractional rate", { 48000.5, 2, 256, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 0 }, false },
        { "three channels", { 48000.0, 3, 256, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 0 }, false },
        { "no frames", { 48000.0, 2, 0, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 0 }, false },
        { "huge callbacks", { 48000.0, 2, 100000, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 0 }, false },
        { "unknown delay mode", { 48000.0, 2, 256, 7, 0.0, 0 }, false },
        { "fixed delay above 250 ms", { 48000.0, 2, 256, SONVALE_RECEIVER_DELAY_FIXED, 300.0, 0 }, false },
        { "fixed delay of nothing", { 48000.0, 2, 256, SONVALE_RECEIVER_DELAY_FIXED, 0.0, 0 }, false },
        { "resampler quality 11", { 48000.0, 2, 256, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 11 }, false },
    };

    // Creation and the error text must agree: a receiver comes back exactly when no reason is
    // given. Destroy runs for every row, with a null pointer when creation was refused.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* receiver = sonvale_receiver_create (&c.config);
        EXPECT_EQ (receiver != nullptr, c.served);
        EXPECT_EQ (sonvale_receiver_config_error (&c.config) == nullptr, c.served);
        sonvale_receiver_destroy (receiver);
    }
    EXPECT_EQ (sonvale_receiver_create (nullptr), nullptr);
    EXPECT_NE (sonvale_receiver_config_error (nullptr), nullptr);
}

// For drift of -500 and +500 ppm, the first 20 s let the receiver settle; from 20 to 60 s the
// output is cut into 4800-frame windows, a tenth of a second at 48 kHz. Each window must match a
// tone at 1000 · (1 + drift · 1e-6) Hz, 1000.5 Hz for +500 ppm, to better than -80 dB, while the
// estimated drift, the lock and a delay held within 0.5 ms of its settled value show the drift was
// followed by resampling.
TEST (ReceiverTests, DriftIsFollowedByResamplingAndTheDelayHoldsStill)
{
    for (const auto drift : { -500.0, 500.0 })
    {
        SCOPED_TRACE (drift);
        Simulation simulation (scenarioOn ("wired LAN", drift));
        ASSERT_TRUE (simulation.isValid());

        simulation.runUntil (20.0);
        const auto settled = simulation.stats();

        std::vector<float> window;
        double worstResidual = -300.0;
        simulation.runUntil (60.0,
                             [&] (double, const float* out, int frames)
                             {
                                 window.insert (window.end(), out, out + frames * 2);
                                 if (window.size() >= 4800 * 2)
                                 {
                                     worstResidual = std::max (
                                         worstResidual, sineResidualDb (window.data(), 4800, 2,
                                                                        1000.0 * (1.0 + drift * 1.0e-6) / 48000.0));
                                     window.clear();
                                 }
                             });

        const auto stats = simulation.stats();
        EXPECT_NEAR (stats.drift_ppm, drift, 1.0);
        EXPECT_EQ (stats.locked, 1);
        EXPECT_NEAR (stats.delay_ms, stats.target_delay_ms, 0.05);
        EXPECT_NEAR (stats.delay_ms, settled.delay_ms, 0.5);
        EXPECT_EQ (stats.packets_concealed, 0u);
        EXPECT_EQ (stats.packets_late, 0u);
        EXPECT_LT (worstResidual, -80.0);
    }
}

// 25 s of 128-frame packets at 48 kHz is 375 a second, 9375 in all, hence the bound of 9000. The
// extra packet, with sequence 100, was played long before, so it must be counted exactly once as
// duplicate or late and change nothing else.
TEST (ReceiverTests, ReorderingAndDuplicatesCostNothing)
{
    Simulation simulation (scenarioOn ("reorder burst"));
    simulation.runUntil (25.0);
    const auto before = simulation.stats();

    // A packet of the stream sent again, long after it was played: a duplicate, nothing more.
    SonvaleWire::AudioPacketHeader header;
    header.sessionId = 0x5a17;
    header.sampleRate = 48000;
    header.channels = 2;
    header.frames = 128;
    header.sequence = 100;
    // Timestamp (sequence + 1) · 128, as the last test builds its packets.
    header.timestamp = 101 * 128;
    std::vector<float> samples (256, 0.25f);
    const auto packet = SonvaleWire::buildAudioPacket (header, samples.data());
    simulation.pushRaw (packet);
    simulation.runUntil (30.0);

    const auto after = simulation.stats();
    // The first burst teaches the target how late reordered packets come; after it none is lost.
    EXPECT_GT (before.packets_received, 9000u);
    EXPECT_LE (before.packets_concealed, 2u);
    EXPECT_EQ (after.packets_concealed, before.packets_concealed);
    EXPECT_EQ (after.packets_lost, 0u);
    EXPECT_EQ (after.resyncs, 0u);
    EXPECT_EQ (after.packets_duplicate + after.packets_late, before.packets_duplicate + before.packets_late + 1);
    EXPECT_EQ (after.callbacks_silent, before.callbacks_silent);
}

// At 1% loss over 30 s of about 11250 packets, some 112 are lost, well above 50. Every lost packet
// must be concealed rather than left as a silent callback, and the output may neither step faster
// than the tone nor rise above its level by more than 1%.
TEST (ReceiverTests, LostPacketsFadeOutAndBackInWithoutAClick)
{
    auto scenario = scenarioOn ("wired LAN");
    scenario.network.lossRate = 0.01;
    Simulation simulation (scenario);
    OutputWatch watch;
    watch.from = 1.0;
    simulation.runUntil (30.0, [&] (double t, const float* out, int frames) { watch (t, out, frames, 2); });

    const auto stats = simulation.stats();
    EXPECT_GT (stats.packets_concealed, 50u);
    EXPECT_EQ (stats.packets_lost, stats.packets_concealed);
    EXPECT_EQ (stats.packets_late, 0u);
    // A loss is not an empty buffer.
    EXPECT_LE (stats.callbacks_silent, 2u);
    EXPECT_LT (watch.largestStep, toneStep);
    EXPECT_LE (watch.largestLevel, 0.5f * 1.01f);
}

// An 80 ms stall at 20 s: the target, under 12 ms before, must grow by more than the stall at
// once, and the delay must reach it by 50 s without a lost packet.
TEST (ReceiverTests, StallsRaiseTheDelayAtOnceAndCalmLowersItSlowly)
{
    auto scenario = scenarioOn ("wired LAN");
    scenario.network.stallsAt = { { 20.0, 0.080 } };
    Simulation simulation (scenario);

    simulation.runUntil (19.0);
    const auto calm = simulation.stats();
    simulation.runUntil (21.0);
    const auto justAfter = simulation.stats();
    simulation.runUntil (50.0);
    const auto grown = simulation.stats();

    EXPECT_LT (calm.target_delay_ms, 12.0);
    EXPECT_GT (justAfter.target_delay_ms, calm.target_delay_ms + 80.0);
    EXPECT_NEAR (grown.delay_ms, grown.target_delay_ms, 1.0);
    EXPECT_EQ (grown.packets_lost, 0u);

    // Lateness is remembered for ten minutes; then the delay is given back at a pace no one hears.
    simulation.runUntil (630.0);
    const auto shrinking = simulation.stats();
    simulation.runUntil (640.0);
    const auto later = simulation.stats();
    EXPECT_LT (shrinking.target_delay_ms, calm.target_delay_ms + 1.0);
    EXPECT_LT (later.delay_ms, shrinking.delay_ms);
    EXPECT_GT (later.delay_ms, shrinking.delay_ms - 10.0 * 0.5 - 0.5);
    EXPECT_EQ (later.callbacks_silent, grown.callbacks_silent);
}

// Each row changes the stream at 10 s and must cause exactly one resync, with no click or
// overshoot and the delay back on its target. Packets of 256 frames rather than 128 may add 128
// frames, 128/48 ms, about 2.7 ms, at 48 kHz; the new rate may add 2.5 ms; the other rows may add
// nothing beyond 0.2 ms of slack.
TEST (ReceiverTests, StreamChangesResynchroniseWithoutNoiseOrDelayGrowth)
{
    // The target may grow only by what the new stream's own shape needs: longer packets, or the
    // converter between unequal rates.
    struct Case
    {
        const char* name;
        SenderEvent::Kind kind;
        double value;
        double structuralGrowthMs;
    };
    const std::vector<Case> cases {
        { "new sample rate", SenderEvent::Kind::sampleRate, 44100.0, 2.5 },
        { "mono host", SenderEvent::Kind::channels, 1.0, 0.0 },
        { "protocol 1 to 2", SenderEvent::Kind::protocol2, 256.0, 128.0 / 48.0 },
        { "new pairing", SenderEvent::Kind::newPairing, 0.0, 0.0 },
        { "sender pause", SenderEvent::Kind::pause, 3.0, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto scenario = scenarioOn ("wired LAN");
        scenario.events.push_back ({ 10.0, c.kind, c.value });
        Simulation simulation (scenario);
        OutputWatch watch;
        watch.from = 1.0;
        const auto watchAll = [&] (double t, const float* out, int frames) { watch (t, out, frames, 2); };

        simulation.runUntil (9.0, watchAll);
        const auto before = simulation.stats();
        simulation.runUntil (25.0, watchAll);
        const auto after = simulation.stats();

        EXPECT_EQ (after.resyncs, 1u);
        EXPECT_LT (watch.largestStep, toneStep);
        EXPECT_LE (watch.largestLevel, 0.5f * 1.01f);
        EXPECT_LT (after.target_delay_ms, before.target_delay_ms + c.structuralGrowthMs + 0.2);
        EXPECT_NEAR (after.delay_ms, after.target_delay_ms, 1.0);
        EXPECT_EQ (after.packets_lost, 0u);
        // A sender that stops has not left the buffer short.
        EXPECT_EQ (after.callbacks_silent, before.callbacks_silent);
        // Only the sample-rate row ends at 44.1 kHz; the others keep the 48 kHz stream.
        EXPECT_EQ (after.stream_sample_rate, c.kind == SenderEvent::Kind::sampleRate ? 44100u : 48000u);
    }
}

// The invalid list must each raise packets_invalid by one: a flipped bit at byte 100 that breaks
// the CRC, a packet one byte short, one with 40 channels, and a lone type byte. The foreign list,
// shaped like pair and keep-alive replies or empty, must be ignored without being counted, and the
// real stream must carry on without a resync or concealment.
TEST (ReceiverTests, ForeignAndDamagedDatagramsAreIgnoredOrCounted)
{
    Simulation simulation (scenarioOn ("wired LAN"));
    simulation.runUntil (3.0);
    const auto before = simulation.stats();

    SonvaleWire::AudioPacketHeader header;
    header.protocol = 2;
    header.sessionId = 0x5a17;
    header.modeCode = 1;
    header.sampleRate = 48000;
    header.channels = 2;
    header.frames = 256;
    std::vector<float> samples (512, 0.1f);
    auto damaged = SonvaleWire::buildAudioPacket (header, samples.data());
    damaged[100] ^= 1; // the CRC no longer matches
    auto truncated = SonvaleWire::buildAudioPacket (header, samples.data());
    truncated.pop_back();
    header.channels = 40; // more than a stream may carry
    const auto tooWide = SonvaleWire::buildAudioPacket (header, std::vector<float> (40 * 256).data());

    const std::vector<std::vector<char>> invalid { damaged, truncated, tooWide, { 4 } };
    // The keep-alive-shaped datagram carries the stream's session 0x5a17 in little-endian order.
    const std::vector<std::vector<char>> foreign { { 2, 1 }, { 7, 1, 0x17, 0x5a, 2 }, {}, { 11, 2, 0, 0 } };
    for (const auto& datagram : invalid)
        simulation.pushRaw (datagram);
    for (const auto& datagram : foreign)
        simulation.pushRaw (datagram);
    simulation.runUntil (6.0);

    const auto after = simulation.stats();
    EXPECT_EQ (after.packets_invalid, before.packets_invalid + invalid.size());
    EXPECT_EQ (after.resyncs, 0u);
    EXPECT_EQ (after.packets_concealed, 0u);
    EXPECT_GT (after.packets_received, before.packets_received);
}

TEST (ReceiverTests, PushAndRenderMayRunOnTwoThreadsAtOnce)
{
    sonvale_receiver_config config { 48000.0, 2, 256, SONVALE_RECEIVER_DELAY_ADAPTIVE, 0.0, 0 };
    auto* receiver = sonvale_receiver_create (&config);
    ASSERT_NE (receiver, nullptr);

    // 20000 packets of 128 frames, numbered from 0 with timestamp (i + 1) · 128 and arrival time i
    // · 128 / 48000 s.
    constexpr int packets = 20000;
    std::vector<std::vector<char>> datagrams;
    SonvaleWire::AudioPacketHeader header;
    header.sessionId = 3;
    header.sampleRate = 48000;
    header.channels = 2;
    header.frames = 128;
    std::vector<float> samples (256, 0.125f);
    for (int i = 0; i < packets; ++i)
    {
        header.sequence = (std::uint32_t) i;
        header.timestamp = (std::uint64_t) (i + 1) * 128;
        datagrams.push_back (SonvaleWire::buildAudioPacket (header, samples.data()));
    }

    // The network side runs ahead as fast as it can; the audio side renders meanwhile and reads
    // the counters, as an app's display would from a third place.
    std::atomic<bool> pushed { false };
    std::thread network (
        [&]
        {
            for (int i = 0; i < packets; ++i)
                sonvale_receiver_push (receiver, datagrams[(size_t) i].data(), datagrams[(size_t) i].size(),
                                       i * 128.0 / 48000.0);
            pushed = true;
        });

    std::vector<float> out (512);
    double now = 0.0;
    sonvale_receiver_stats stats {};
    // Each pass advances time by one 256-frame callback; silent callbacks can never outnumber
    // callbacks at any moment the stats are read.
    while (!pushed)
    {
        now += 256.0 / 48000.0;
        sonvale_receiver_render (receiver, out.data(), 256, now);
        sonvale_receiver_get_stats (receiver, &stats);
        EXPECT_LE (stats.callbacks_silent, stats.callbacks);
    }
    network.join();
    // One more render after the join lets the receiver take in what was pushed last before the
    // final stats are read.
    sonvale_receiver_render (receiver, out.data(), 256, now);
    sonvale_receiver_get_stats (receiver, &stats);
    sonvale_receiver_destroy (receiver);

    // Every packet was either taken in, turned away at the full queue, or found too late or twice.
    EXPECT_EQ (stats.packets_received + stats.packets_dropped + stats.packets_late + stats.packets_duplicate,
               (std::uint64_t) packets);
    EXPECT_EQ (stats.packets_invalid, 0u);
    for (const auto sample : out)
        EXPECT_TRUE (std::isfinite (sample));
}
