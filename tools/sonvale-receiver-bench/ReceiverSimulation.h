#pragma once

#include "sonvale_receiver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

// A plug-in, a network and an output device in simulated time, driving the receive engine through
// its C interface: deterministic for a seed, with no clock, socket or thread.
namespace ReceiverSimulation
{
// How the network treats the packets; the table below names the usual ones.
struct NetworkProfile
{
    std::string name;
    double latencySeconds = 0.001; // the fixed part of the path
    double jitterSeconds = 0.0;    // mean of an exponential extra delay
    double lossRate = 0.0;
    double stallEverySeconds = 0.0; // mean interval between stalls (0: none)
    double stallMinSeconds = 0.0, stallMaxSeconds = 0.0;
    double reorderEverySeconds = 0.0; // a burst of reordered packets this often (0: none)
    int reorderBurstPackets = 0;
    double pauseEverySeconds = 0.0; // the host's transport stops this often (0: never)
    double pauseSeconds = 0.0;
    double rateChangeEverySeconds = 0.0;             // the host switches between 48 and 44.1 kHz this often
    std::vector<std::pair<double, double>> stallsAt; // (start, length) in seconds, besides the random ones
};

const std::vector<NetworkProfile>& profiles();
const NetworkProfile& profileNamed (const std::string& name);

// Something the sender does at a given time.
struct SenderEvent
{
    enum class Kind
    {
        pause,      // the host stops processing for `value` seconds
        sampleRate, // the host runs at `value` Hz from now on (the plug-in empties its ring)
        channels,   // the host's layout becomes `value` channels
        protocol2,  // a mode change is accepted: protocol 2, `value` frames per packet
        newPairing  // a new plug-in instance: new session, sequence and time stamps from 0
    };

    double time = 0.0;
    Kind kind = Kind::pause;
    double value = 0.0;
};

struct Scenario
{
    NetworkProfile network;
    double driftPpm = 0.0; // the sender's clock against the output's
    int callbackFrames = 256;
    int packetFrames = 128;
    int protocol = 1;
    int hostBlockFrames = 256;
    double streamRate = 48000.0;
    double outputRate = 48000.0;
    int streamChannels = 2;
    int outputChannels = 2;
    bool fixedDelay = false;
    double fixedDelayMs = 0.0;
    double toneHz = 1000.0;
    float toneLevel = 0.5f;
    std::uint64_t seed = 1;
    std::vector<SenderEvent> events;
};

// How far below a sine the rest of a stretch of one channel lies, in dB: a sine of free
// frequency (within ±0.2 % of the guess), phase and level, plus an offset, is fitted by least
// squares and the remainder compared with it.
double sineResidualDb (const float* interleaved, int frames, int channels, double cyclesPerFrameGuess);

class Simulation
{
public:
    // Called after every callback with its time and output.
    using OutputHandler = std::function<void (double seconds, const float* interleaved, int frames)>;

    explicit Simulation (const Scenario& scenario);
    ~Simulation();

    bool isValid() const noexcept { return receiver != nullptr; }

    // Runs callbacks until the given simulated time.
    void runUntil (double seconds, const OutputHandler& onOutput = {});

    sonvale_receiver_stats stats() const;
    double now() const noexcept { return callbackTime; }
    const Scenario& getScenario() const noexcept { return scenario; }

    // The sender's true rate against the output clock, as a ratio to its nominal rate.
    double trueDriftRatio() const noexcept { return 1.0 + scenario.driftPpm * 1.0e-6; }

    // Time spent inside the engine's calls (steady clock), to weigh its cost.
    double engineSeconds() const noexcept { return engineTime; }

    // Sends a datagram of the caller's, as if it arrived now.
    void pushRaw (const std::vector<char>& datagram);

private:
    struct InFlight
    {
        double arrival;
        std::uint64_t order;
        std::vector<char> bytes;
        bool operator> (const InFlight& other) const
        {
            return arrival != other.arrival ? arrival > other.arrival : order > other.order;
        }
    };

    void produceUntil (double seconds);
    void hostBlock();
    void sendPacket (double buildTime);
    double networkDelay (double sendTime);
    void applyEvent (const SenderEvent& event);

    Scenario scenario;
    sonvale_receiver* receiver = nullptr;
    std::mt19937_64 random;

    // Sender.
    double hostTime = 0.0; // when the next host block completes
    double senderRate = 48000.0;
    int senderChannels = 2;
    int senderProtocol = 1;
    int senderPacketFrames = 128;
    std::uint16_t sessionId = 0x5a17;
    std::uint32_t sequence = 0;
    std::uint64_t samplesProcessed = 0;
    std::uint64_t ringFrames = 0; // frames captured but not yet sent
    std::uint64_t toneFrame = 0;  // sender frame index of the next frame to send
    size_t nextEvent = 0;
    double nextPause = 0.0, nextRateChange = 0.0;
    std::vector<float> packetSamples;

    // Network.
    double stallStart = 0.0, stallEnd = 0.0, nextStall = 0.0;
    double nextReorder = 0.0;
    int reorderLeft = 0;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> inFlight;
    std::uint64_t sendOrder = 0;

    // Output device.
    double callbackTime = 0.0;
    double engineTime = 0.0;
    std::vector<float> output;
};
} // namespace ReceiverSimulation
