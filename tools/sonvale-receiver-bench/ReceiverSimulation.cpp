/*
 * Simulates a sender host, a network and an output device on one simulated clock, and feeds the
 * receive engine through its C interface. runUntil advances the callback time one callback at a
 * time. Before each callback, produceUntil lets the sender catch up by applying scripted or
 * periodic events and running host blocks; each block cuts whole packets from the captured frames
 * and passes them to sendPacket. sendPacket builds a tone packet, may drop it, and queues it with
 * an arrival time from networkDelay; the callback then pushes every packet that has arrived and
 * renders. A single seeded generator supplies all the randomness, so the same seed and call order
 * give the same run.
 */
#include "ReceiverSimulation.h"

#include "SonvaleWireCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace ReceiverSimulation
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// Converts the table's millisecond figures to seconds; the stall, reorder, pause and rate-change
// fields keep their zero defaults, which turns them off.
NetworkProfile makeProfile (const char* name, double latencyMs, double jitterMs, double loss)
{
    NetworkProfile profile;
    profile.name = name;
    profile.latencySeconds = latencyMs / 1000.0;
    profile.jitterSeconds = jitterMs / 1000.0;
    profile.lossRate = loss;
    return profile;
}
} // namespace

const std::vector<NetworkProfile>& profiles()
{
    // A static local builds the table on the first call, so the references that profileNamed hands
    // out stay valid for the rest of the program.
    static const std::vector<NetworkProfile> table = []
    {
        std::vector<NetworkProfile> list;
        list.push_back (makeProfile ("wired LAN", 0.3, 0.05, 0.0));

        auto good = makeProfile ("good Wi-Fi", 1.5, 0.5, 0.0005);
        good.stallEverySeconds = 60.0;
        good.stallMinSeconds = 0.005;
        good.stallMaxSeconds = 0.020;
        list.push_back (good);

        auto busy = makeProfile ("busy Wi-Fi", 2.0, 2.0, 0.005);
        busy.stallEverySeconds = 20.0;
        busy.stallMinSeconds = 0.030;
        busy.stallMaxSeconds = 0.150;
        list.push_back (busy);

        auto reorder = makeProfile ("reorder burst", 1.5, 0.5, 0.0);
        reorder.reorderEverySeconds = 10.0;
        reorder.reorderBurstPackets = 12;
        list.push_back (reorder);

        auto pause = makeProfile ("sender pause", 0.3, 0.05, 0.0);
        pause.pauseEverySeconds = 120.0;
        pause.pauseSeconds = 3.0;
        list.push_back (pause);

        auto rate = makeProfile ("rate change", 0.3, 0.05, 0.0);
        rate.rateChangeEverySeconds = 180.0;
        list.push_back (rate);
        return list;
    }();
    return table;
}

// Linear search for an exact, case-sensitive name; an unknown name throws instead of falling back
// to a default.
const NetworkProfile& profileNamed (const std::string& name)
{
    for (const auto& profile : profiles())
        if (profile.name == name)
            return profile;
    throw std::invalid_argument ("no network profile named " + name);
}

namespace
{
// Result of a fit at one fixed frequency: the energy left after the fit and the energy of the
// fitted sine, both summed over the frames.
struct SineFit
{
    double residualEnergy = 0.0;
    double toneEnergy = 0.0;
};

// Reads only channel 0, stepping by the channel count. The frequency is in cycles per frame: 1000
// Hz at 48000 Hz is 1/48 ≈ 0.02083.
SineFit fitSineAt (const float* x, int frames, int channels, double cyclesPerFrame)
{
    // Sums for the least-squares fit of a·sin + b·cos + c, the sines from a rotation.
    const auto step = 2.0 * pi * cyclesPerFrame;
    const auto cosStep = std::cos (step), sinStep = std::sin (step);
    // s and co start at sin 0 and cos 0 and advance by the angle-addition formulas, so the loop
    // needs no sin or cos call per frame.
    double s = 0.0, co = 1.0;
    double ss = 0, cc = 0, sc = 0, sSum = 0, cSum = 0, xs = 0, xc = 0, xSum = 0, xx = 0;
    for (int n = 0; n < frames; ++n)
    {
        const double v = x[(size_t) n * (size_t) channels];
        ss += s * s;
        cc += co * co;
        sc += s * co;
        sSum += s;
        cSum += co;
        xs += v * s;
        xc += v * co;
        xSum += v;
        xx += v * v;
        // nextS goes into a temporary because the cosine update still needs the old s.
        const auto nextS = s * cosStep + co * sinStep;
        co = co * cosStep - s * sinStep;
        s = nextS;
    }

    // Solve the 3 × 3 normal equations by Cramer's rule.
    const double m[3][3] = { { ss, sc, sSum }, { sc, cc, cSum }, { sSum, cSum, (double) frames } };
    const double r[3] = { xs, xc, xSum };
    const auto det3 = [] (const double a[3][3])
    {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
               + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const auto det = det3 (m);
    double solution[3] {};
    for (int k = 0; k < 3; ++k)
    {
        double replaced[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                replaced[i][j] = j == k ? r[i] : m[i][j];
        // Cramer's rule: component k is the determinant with column k replaced by the right-hand
        // side, divided by the full determinant.
        solution[k] = det3 (replaced) / det;
    }

    SineFit fit;
    // For a least-squares solution the residual energy is Σx² minus solution·(right-hand side);
    // the clamp at 0 absorbs rounding that could make it slightly negative.
    fit.residualEnergy = std::max (0.0, xx - (solution[0] * xs + solution[1] * xc + solution[2] * xSum));
    // A sine of amplitude √(a²+b²) has a mean square of half its amplitude squared, so multiplying
    // by the frame count gives its energy; the offset c is not counted.
    fit.toneEnergy = 0.5 * (solution[0] * solution[0] + solution[1] * solution[1]) * frames;
    return fit;
}
} // namespace

double sineResidualDb (const float* interleaved, int frames, int channels, double cyclesPerFrameGuess)
{
    // The residual is smooth and has one minimum over so narrow a range: a golden-section search.
    const auto golden = (std::sqrt (5.0) - 1.0) / 2.0;
    // The bracket is ±0.2 % of the guess; for a guess of 1/48 it runs from about 0.020792 to
    // 0.020875 cycles per frame.
    auto low = cyclesPerFrameGuess * 0.998, high = cyclesPerFrameGuess * 1.002;
    // a and b are the interior points at the golden ratio. Each step reuses one of them, so it
    // needs only one new fit.
    auto a = high - golden * (high - low), b = low + golden * (high - low);
    auto fa = fitSineAt (interleaved, frames, channels, a).residualEnergy;
    auto fb = fitSineAt (interleaved, frames, channels, b).residualEnergy;
    // Each step shrinks the bracket by golden ≈ 0.618, so the initial width of 0.004 × guess falls
    // below 1e-12 × guess after about 46 steps, before the 60-step cap.
    for (int i = 0; i < 60 && high - low > cyclesPerFrameGuess * 1.0e-12; ++i)
    {
        // A lower residual at a puts the minimum in [low, b], so b becomes the upper end and a
        // takes b's place; the else branch mirrors this.
        if (fa < fb)
        {
            high = b;
            b = a;
            fb = fa;
            a = high - golden * (high - low);
            fa = fitSineAt (interleaved, frames, channels, a).residualEnergy;
        }
        else
        {
            low = a;
            a = b;
            fa = fb;
            b = low + golden * (high - low);
            fb = fitSineAt (interleaved, frames, channels, b).residualEnergy;
        }
    }
    // A last fit at the midpoint of the final bracket supplies the reported energies.
    const auto fit = fitSineAt (interleaved, frames, channels, 0.5 * (low + high));
    if (fit.toneEnergy <= 0.0)
        return 0.0;
    // The 1e-30 floor keeps log10 finite when the fit is exact. A residual of 1e-6 of the tone
    // energy gives -60 dB.
    return 10.0 * std::log10 (std::max (fit.residualEnergy, 1.0e-30) / fit.toneEnergy);
}

// The generator is seeded from the scenario. receiver may come back null, which isValid reports.
// The events are sorted by time so that produceUntil can consume them with a single index.
Simulation::Simulation (const Scenario& scenarioToRun) : scenario (scenarioToRun), random (scenarioToRun.seed)
{
    sonvale_receiver_config config {};
    config.output_sample_rate = scenario.outputRate;
    config.output_channels = scenario.outputChannels;
    config.frames_per_callback = scenario.callbackFrames;
    config.delay_mode = scenario.fixedDelay ? SONVALE_RECEIVER_DELAY_FIXED : SONVALE_RECEIVER_DELAY_ADAPTIVE;
    config.fixed_delay_ms = scenario.fixedDelayMs;
    receiver = sonvale_receiver_create (&config);

    senderRate = scenario.streamRate;
    senderChannels = scenario.streamChannels;
    senderProtocol = scenario.protocol;
    senderPacketFrames = scenario.packetFrames;
    std::sort (scenario.events.begin(), scenario.events.end(),
               [] (const SenderEvent& a, const SenderEvent& b) { return a.time < b.time; });

    // The sender starts at a random moment within the first callback.
    hostTime = std::uniform_real_distribution<double> (0.0, 0.005) (random)
               + scenario.hostBlockFrames / (senderRate * trueDriftRatio());
    // Periodic schedules start one period in; a period of 0 means the matching check in
    // produceUntil never fires.
    nextPause = scenario.network.pauseEverySeconds;
    nextRateChange = scenario.network.rateChangeEverySeconds;
    nextReorder = scenario.network.reorderEverySeconds;
    // The first stall time is exponential with mean stallEverySeconds; each later one follows the
    // previous stall's end by another such draw.
    if (scenario.network.stallEverySeconds > 0.0)
        nextStall = std::exponential_distribution<double> (1.0 / scenario.network.stallEverySeconds) (random);
    // One callback of interleaved output, reused by every render.
    output.resize ((size_t) (scenario.callbackFrames * scenario.outputChannels));
}

Simulation::~Simulation() { sonvale_receiver_destroy (receiver); }

void Simulation::applyEvent (const SenderEvent& event)
{
    // A pause only moves the next block's completion later, so no frames are captured during the
    // gap. Rate and channel changes drop the frames still in the ring.
    switch (event.kind)
    {
        case SenderEvent::Kind::pause:
            hostTime += event.value;
            break;
        case SenderEvent::Kind::sampleRate:
            senderRate = event.value;
            ringFrames = 0;
            break;
        case SenderEvent::Kind::channels:
            senderChannels = (int) event.value;
            ringFrames = 0;
            break;
        // The ring is kept; the next host block cuts packets of the new size from it.
        case SenderEvent::Kind::protocol2:
            senderProtocol = 2;
            senderPacketFrames = (int) event.value;
            break;
        case SenderEvent::Kind::newPairing:
            // 30·x + 7 is always odd, so it is never 0 mod 65536, and the new id always differs
            // from the previous one.
            sessionId = (std::uint16_t) (sessionId * 31 + 7);
            sequence = 0;
            samplesProcessed = 0;
            ringFrames = 0;
            break;
    }
}

void Simulation::hostBlock()
{
    // The block's audio is captured, then the network thread sends what makes whole packets.
    const auto completed = hostTime;
    samplesProcessed += (std::uint64_t) scenario.hostBlockFrames;
    ringFrames += (std::uint64_t) scenario.hostBlockFrames;

    auto wake = completed;
    // Sends as many whole packets as the ring holds and keeps the remainder. With 100-frame blocks
    // and 128-frame packets, the first block sends nothing and the second sends one, leaving 72
    // frames.
    while (ringFrames >= (std::uint64_t) senderPacketFrames)
    {
        // Each packet leaves 50 to 200 µs after the one before it, so the packets of one block go
        // out slightly apart.
        wake += std::uniform_real_distribution<double> (0.00005, 0.0002) (random);
        sendPacket (wake);
        ringFrames -= (std::uint64_t) senderPacketFrames;
    }

    // The next block completes one block later at the drifted rate: at +500 ppm, 128 frames at 48
    // kHz take about 2.6653 ms instead of 2.6667 ms.
    hostTime += scenario.hostBlockFrames / (senderRate * trueDriftRatio());
}

void Simulation::produceUntil (double seconds)
{
    // Each pass handles one thing, in priority order: a due scripted event, a due periodic pause,
    // a due rate switch, or else one host block. It then starts over, so every event due at the
    // same moment is applied before the block runs.
    while (hostTime <= seconds)
    {
        if (nextEvent < scenario.events.size() && scenario.events[nextEvent].time <= hostTime)
        {
            applyEvent (scenario.events[nextEvent++]);
            continue;
        }
        if (scenario.network.pauseEverySeconds > 0.0 && hostTime >= nextPause)
        {
            nextPause += scenario.network.pauseEverySeconds;
            applyEvent ({ hostTime, SenderEvent::Kind::pause, scenario.network.pauseSeconds });
            continue;
        }
        if (scenario.network.rateChangeEverySeconds > 0.0 && hostTime >= nextRateChange)
        {
            nextRateChange += scenario.network.rateChangeEverySeconds;
            // Toggles between 48000 and 44100; any other current rate switches to 48000.
            applyEvent ({ hostTime, SenderEvent::Kind::sampleRate, senderRate == 48000.0 ? 44100.0 : 48000.0 });
            continue;
        }
        hostBlock();
    }
}

void Simulation::sendPacket (double buildTime)
{
    const auto frames = senderPacketFrames;
    const auto channels = senderChannels;
    packetSamples.resize ((size_t) (frames * channels));
    for (int f = 0; f < frames; ++f)
    {
        // Channel 0 carries the sine and every other channel carries its negation.
        const auto phase = 2.0 * pi * scenario.toneHz * (double) (toneFrame + (std::uint64_t) f) / senderRate;
        const auto value = scenario.toneLevel * (float) std::sin (phase);
        for (int c = 0; c < channels; ++c)
            packetSamples[(size_t) (f * channels + c)] = c == 0 ? value : -value;
    }
    // toneFrame advances even for packets dropped below, so a loss leaves a gap in the tone
    // instead of shifting it.
    toneFrame += (std::uint64_t) frames;

    SonvaleWire::AudioPacketHeader header;
    header.protocol = senderProtocol;
    header.sessionId = sessionId;
    header.modeCode = 1;
    // Lost packets also use up a sequence number, so the receiver sees gaps in the sequence.
    header.sequence = sequence++;
    header.sampleRate = (std::uint32_t) senderRate;
    header.channels = channels;
    header.frames = frames;
    header.timestamp = samplesProcessed;

    // The loss draw is always made, so changing lossRate does not change the number of draws per
    // packet.
    if (std::uniform_real_distribution<double> (0.0, 1.0) (random) < scenario.network.lossRate)
        return;

    // sendOrder breaks ties in arrival time, so packets that arrive together, as after a stall,
    // are popped in the order they were sent.
    inFlight.push ({ buildTime + networkDelay (buildTime), sendOrder++,
                     SonvaleWire::buildAudioPacket (header, packetSamples.data()) });
}

double Simulation::networkDelay (double sendTime)
{
    // Adds jitter, stall hold-back and reorder spread to the fixed latency. Because it also
    // advances the stall and reorder schedules, the result depends on the order of calls.
    const auto& network = scenario.network;
    auto delay = network.latencySeconds;
    if (network.jitterSeconds > 0.0)
        delay += std::exponential_distribution<double> (1.0 / network.jitterSeconds) (random);

    // A stall holds every packet sent during it until it ends, then lets them go in a burst.
    if (network.stallEverySeconds > 0.0 && sendTime >= nextStall)
    {
        // A stall that lies wholly between two sends touches no packet; the schedule only moves on
        // once a send time passes nextStall.
        stallStart = nextStall;
        stallEnd = stallStart
                   + std::uniform_real_distribution<double> (network.stallMinSeconds, network.stallMaxSeconds) (random);
        nextStall = stallEnd + std::exponential_distribution<double> (1.0 / network.stallEverySeconds) (random);
    }
    // A packet sent 10 ms into a 30 ms stall waits 20 ms more, so every packet sent during the
    // stall leaves at its end.
    if (sendTime >= stallStart && sendTime < stallEnd)
        delay += stallEnd - sendTime;
    // Scripted stalls add their hold-back on top of any random stall.
    for (const auto& [start, length] : network.stallsAt)
        if (sendTime >= start && sendTime < start + length)
            delay += start + length - sendTime;

    // Every reorderEverySeconds, the next reorderBurstPackets packets each get up to 6 ms of extra
    // delay. That exceeds the 2.67 ms spacing of 128-frame packets at 48 kHz, so packets can
    // overtake one another.
    if (network.reorderEverySeconds > 0.0 && sendTime >= nextReorder)
    {
        nextReorder += network.reorderEverySeconds;
        reorderLeft = network.reorderBurstPackets;
    }
    if (reorderLeft > 0)
    {
        --reorderLeft;
        delay += std::uniform_real_distribution<double> (0.0, 0.006) (random);
    }

    return delay;
}

void Simulation::runUntil (double seconds, const OutputHandler& onOutput)
{
    const auto interval = scenario.callbackFrames / scenario.outputRate;
    // The 1e-12 slack keeps a callback that ends exactly at seconds despite rounding. At 256
    // frames and 48 kHz, one second holds 187.5 callbacks, so runUntil(1.0) runs 187 and leaves
    // the rest for the next call.
    while (callbackTime + interval <= seconds + 1.0e-12)
    {
        callbackTime += interval;
        // The sender runs first, so every packet that could arrive by this callback is already
        // queued.
        produceUntil (callbackTime);

        // Only the engine's push and render calls are timed.
        const auto started = std::chrono::steady_clock::now();
        while (!inFlight.empty() && inFlight.top().arrival <= callbackTime)
        {
            const auto& packet = inFlight.top();
            // Each packet is pushed with its own simulated arrival time, not the callback time.
            sonvale_receiver_push (receiver, packet.bytes.data(), packet.bytes.size(), packet.arrival);
            inFlight.pop();
        }

        sonvale_receiver_render (receiver, output.data(), scenario.callbackFrames, callbackTime);
        engineTime += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        // The handler receives the shared output buffer, which the next callback overwrites.
        if (onOutput)
            onOutput (callbackTime, output.data(), scenario.callbackFrames);
    }
}

void Simulation::pushRaw (const std::vector<char>& datagram)
{
    // Stamped with the time of the last callback; the clock does not advance.
    sonvale_receiver_push (receiver, datagram.data(), datagram.size(), callbackTime);
}

sonvale_receiver_stats Simulation::stats() const
{
    sonvale_receiver_stats result {};
    sonvale_receiver_get_stats (receiver, &result);
    return result;
}
} // namespace ReceiverSimulation
