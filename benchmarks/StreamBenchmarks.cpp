#include "PluginProcessor.h"
#include "StreamComparison.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

// Real-time measurements of the streaming path, each run once for several seconds: a processor
// in this process is fed blocks at the pace of an audio device, and a phone socket on loopback
// pairs with it and receives. Every sample carries its own frame number, so the phone knows which
// block each packet came from and can tell a lost or misplaced sample from a correct one.
// Needs port 49320: run inside scripts/netns.sh (scripts/bench.sh does).
namespace
{
using Clock = std::chrono::steady_clock;

constexpr double keepAliveIntervalMs = 1000.0;
constexpr int replyTimeoutMs = 2000;

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// Channel 0 carries the frame number, channel 1 the frame number and a half: exact in a float
// for the first 2^23 frames, which is more than any run here feeds.
float encodedSample (juce::int64 frame, int channel) { return (float) frame + (channel == 0 ? 0.0f : 0.5f); }

// The phone's side: pairs, asks for a mode, starts the stream, and on its own thread notes when
// each packet arrived and whether every sample in it is the one expected.
class BenchPhone : public juce::Thread
{
public:
    struct Arrival
    {
        juce::uint32 sequence = 0;
        juce::int64 firstFrame = 0;
        int frames = 0;
        double timeMs = 0.0;
        bool intact = false;
    };

    BenchPhone() : juce::Thread ("BenchPhone")
    {
        socket.bindToPort (0, "127.0.0.1");
        int bytes = 8 * 1024 * 1024;
        setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
        arrivals.reserve (1 << 20);
    }

    ~BenchPhone() override { stopThread (1000); }

    // Pairs and, for a mode of 0 to 2, asks for it; -1 keeps protocol 1. Then starts receiving.
    bool connect (int mode)
    {
        send (SonvaleWire::buildPairRequest (0, {}));
        if (!awaitReply (SonvaleWire::PairReply))
            return false;

        if (mode >= 0)
        {
            SonvaleWire::ModeChangeFields request;
            request.requestId = 1;
            request.mode = (juce::uint8) mode;
            send (SonvaleWire::buildModeChange (request));
            if (!awaitReply (SonvaleWire::ModeAck))
                return false;
        }

        startThread();
        send ({ (char) SonvaleWire::StartStream });
        return true;
    }

    void keepAlive() { send ({ (char) SonvaleWire::KeepAlive }); }

    void run() override
    {
        std::vector<char> buffer (65536);

        while (!threadShouldExit())
        {
            if (socket.waitUntilReady (true, 5) <= 0)
                continue;

            juce::String address;
            int port = 0;
            const auto size = socket.read (buffer.data(), (int) buffer.size(), false, address, port);
            const auto arrival = nowMs();

            if (size > 0)
                if (auto packet = SonvaleWire::parseAudioPacket (buffer.data(), size))
                {
                    arrivals.push_back (describe (*packet, arrival));
                    ++arrivalCount;
                }
        }
    }

    // Read arrivals only once the thread has stopped; arrivalCount may be watched meanwhile.
    std::vector<Arrival> arrivals;
    std::atomic<size_t> arrivalCount { 0 };

private:
    static Arrival describe (const SonvaleWire::ParsedAudioPacket& packet, double arrivalMs)
    {
        const auto& header = packet.header;
        const auto sampleAt = [&packet] (int index)
        {
            const auto bits = SonvaleWire::readUInt32LE (packet.payload + 4 * index);
            float value;
            std::memcpy (&value, &bits, sizeof (value));
            return value;
        };

        Arrival arrival { header.sequence, (juce::int64) sampleAt (0), header.frames, arrivalMs, packet.crcMatches };
        for (int f = 0; f < header.frames && arrival.intact; ++f)
            for (int c = 0; c < header.channels; ++c)
                arrival.intact =
                    arrival.intact && sampleAt (f * header.channels + c) == encodedSample (arrival.firstFrame + f, c);

        return arrival;
    }

    void send (const SonvaleWire::Bytes& bytes)
    {
        socket.write ("127.0.0.1", SonvaleProcessor::udpPort, bytes.data(), (int) bytes.size());
    }

    bool awaitReply (juce::uint8 type)
    {
        std::vector<char> buffer (256);
        const auto deadline = nowMs() + replyTimeoutMs;

        while (nowMs() < deadline)
        {
            if (socket.waitUntilReady (true, 10) <= 0)
                continue;

            juce::String address;
            int port = 0;
            const auto size = socket.read (buffer.data(), (int) buffer.size(), false, address, port);
            if (size > 0 && (juce::uint8) buffer[0] == type)
                return true;
        }

        return false;
    }

    juce::DatagramSocket socket { false };
};

// Feeds numbered blocks to processBlock at the pace of an audio device, as a host's audio thread
// would, and notes when each block went in.
struct PacedFeed
{
    double sampleRate = 48000.0;
    int channels = 2;
    int blockFrames = 128;
    std::vector<double> blockEntryMs;

    void play (SonvaleProcessor& processor, BenchPhone* phone, double seconds)
    {
        // Blocks fed before the start has been handled are not captured; a stream that began
        // mid-packet would then end short of a packet and read as a loss.
        for (int i = 0; i < 2000 && phone != nullptr && processor.getConnectionState() != SonvaleProcessor::Streaming;
             ++i)
            juce::Thread::sleep (1);

        const auto blocks = (int) std::ceil (seconds * sampleRate / blockFrames);
        const auto blockDuration = std::chrono::duration<double> ((double) blockFrames / sampleRate);
        juce::AudioBuffer<float> buffer (channels, blockFrames);
        juce::MidiBuffer midi;
        blockEntryMs.assign ((size_t) blocks, 0.0);

        const auto start = Clock::now();
        auto nextKeepAlive = nowMs() + keepAliveIntervalMs;

        for (int b = 0; b < blocks; ++b)
        {
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (blockDuration * b));

            for (int c = 0; c < channels; ++c)
                for (int f = 0; f < blockFrames; ++f)
                    buffer.setSample (c, f, encodedSample ((juce::int64) b * blockFrames + f, c));

            blockEntryMs[(size_t) b] = nowMs();
            processor.processBlock (buffer, midi);

            if (phone != nullptr && nowMs() >= nextKeepAlive)
            {
                phone->keepAlive();
                nextKeepAlive += keepAliveIntervalMs;
            }
        }
    }

    juce::int64 framesFed() const { return (juce::int64) blockEntryMs.size() * blockFrames; }
};

// Lets the last packets arrive: the ring drains within a few passes of the network thread.
void waitForDrain (const BenchPhone& phone)
{
    auto count = phone.arrivalCount.load();
    for (int quiet = 0; quiet < 20;)
    {
        juce::Thread::sleep (10);
        const auto now = phone.arrivalCount.load();
        quiet = now == count ? quiet + 1 : 0;
        count = now;
    }
}

juce::StringArray threadIds()
{
    juce::StringArray ids;
    for (auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        ids.add (task.getFileName());
    return ids;
}

// The thread that appears when a processor is made is its network thread. (Its name is longer
// than the 15 characters that Linux keeps, so /proc does not show it.)
std::optional<juce::String> threadStartedBy (const juce::StringArray& idsBefore)
{
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        juce::StringArray started;
        for (auto& id : threadIds())
            if (!idsBefore.contains (id))
                started.add (id);

        if (started.size() == 1)
            return started[0];
        juce::Thread::sleep (5);
    }
    return std::nullopt;
}

// CPU time that a thread of this process has used so far, in seconds.
std::optional<double> threadCpuSeconds (const juce::String& id)
{
    const auto task = juce::File ("/proc/self/task").getChildFile (id);

    const auto schedstat = task.getChildFile ("schedstat").loadFileAsString();
    if (schedstat.isNotEmpty())
        return (double) schedstat.upToFirstOccurrenceOf (" ", false, false).getLargeIntValue() * 1.0e-9;

    // Without scheduler statistics: user and system time in clock ticks, after the name.
    const auto stat = task.getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false);
    const auto fields = juce::StringArray::fromTokens (stat, " ", "");
    if (fields.size() <= 12)
        return std::nullopt;

    return (double) (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / (double) sysconf (_SC_CLK_TCK);
}

struct StreamCheck
{
    juce::int64 packets = 0, lostPackets = 0, damagedPackets = 0, framesMissing = 0;

    bool lossFree() const { return packets > 0 && lostPackets == 0 && damagedPackets == 0 && framesMissing == 0; }
};

// Voluntary context switches of one thread: each is a wait that ended, so their rate is the
// thread's wake-ups per second.
std::optional<juce::int64> threadWakeUps (const juce::String& id)
{
    const auto status = juce::File ("/proc/self/task").getChildFile (id).getChildFile ("status").loadFileAsString();
    const auto line = status.fromFirstOccurrenceOf ("voluntary_ctxt_switches:", false, false);
    if (line.isEmpty())
        return std::nullopt;
    return line.trim().getLargeIntValue();
}

// Compares what arrived with what was fed after the stream began: consecutive sequence numbers,
// every sample as fed, and every frame from the first one received to the last one fed.
StreamCheck checkStream (const std::vector<BenchPhone::Arrival>& arrivals, juce::int64 framesFed)
{
    StreamCheck check;
    if (arrivals.empty())
        return check;

    auto expectedFrame = arrivals.front().firstFrame;
    for (size_t i = 0; i < arrivals.size(); ++i)
    {
        const auto& a = arrivals[i];
        ++check.packets;
        if (i > 0)
            check.lostPackets += (juce::int64) (juce::uint32) (a.sequence - arrivals[i - 1].sequence - 1);
        if (!a.intact || a.firstFrame != expectedFrame)
            ++check.damagedPackets;
        expectedFrame = a.firstFrame + a.frames;
    }

    check.framesMissing = framesFed - expectedFrame;
    return check;
}

void reportPercentiles (benchmark::State& state, const char* name, std::vector<double> values)
{
    const auto summary = StreamComparison::summarise (std::move (values));
    state.counters[std::string (name) + "_median_ms"] = summary.median;
    state.counters[std::string (name) + "_p99_ms"] = summary.p99;
    state.counters[std::string (name) + "_max_ms"] = summary.max;
}

int modeForPacketFrames (int frames) { return frames == 128 ? SonvaleWire::Low : SonvaleWire::Lossless; }
} // namespace

// Latency from a block entering processBlock to the arrival of the packet that carries it, at
// 48 kHz stereo. "oldest" is for each packet's first sample, which waited longest; "newest" for
// its last. Arguments: packet frames (128 = Low, 256 = Lossless), host block frames.
static void BM_Latency (benchmark::State& state)
{
    const auto packetFrames = (int) state.range (0);
    PacedFeed feed;
    feed.blockFrames = (int) state.range (1);

    for (auto _ : state)
    {
        SonvaleProcessor processor;
        processor.prepareToPlay (feed.sampleRate, feed.blockFrames);
        BenchPhone phone;
        if (!phone.connect (modeForPacketFrames (packetFrames)))
        {
            state.SkipWithError ("the plug-in did not answer: run inside scripts/netns.sh");
            return;
        }

        feed.play (processor, &phone, 10.0);
        waitForDrain (phone);
        phone.stopThread (1000);

        std::vector<double> oldest, newest;
        for (auto& a : phone.arrivals)
        {
            const auto firstBlock = (size_t) (a.firstFrame / feed.blockFrames);
            const auto lastBlock = (size_t) ((a.firstFrame + a.frames - 1) / feed.blockFrames);
            if (lastBlock < feed.blockEntryMs.size())
            {
                oldest.push_back (a.timeMs - feed.blockEntryMs[firstBlock]);
                newest.push_back (a.timeMs - feed.blockEntryMs[lastBlock]);
            }
        }

        state.counters["packets"] = (double) oldest.size();
        reportPercentiles (state, "oldest", oldest);
        reportPercentiles (state, "newest", newest);
        state.counters["lossFree"] = checkStream (phone.arrivals, feed.framesFed()).lossFree() ? 1 : 0;
    }
}
BENCHMARK (BM_Latency)
    ->Args ({ 128, 128 })
    ->Args ({ 256, 128 })
    ->Args ({ 256, 256 })
    ->Args ({ 128, 512 })
    ->Iterations (1)
    ->Unit (benchmark::kSecond);

// CPU time of the network thread per second of wall time, as a percentage of one core: argument 0
// waits with no phone paired; 1 streams 48 kHz stereo in protocol 1 (128-frame packets); 2
// streams it in Lossless (256-frame packets). Blocks of 256 frames.
static void BM_NetworkThreadCpu (benchmark::State& state)
{
    const auto scenario = (int) state.range (0);
    constexpr double seconds = 10.0;

    for (auto _ : state)
    {
        const auto idsBefore = threadIds();
        SonvaleProcessor processor;
        const auto networkThread = threadStartedBy (idsBefore);
        if (!networkThread.has_value())
        {
            state.SkipWithError ("could not tell the network thread among this process's threads");
            return;
        }

        PacedFeed feed;
        feed.blockFrames = 256;
        processor.prepareToPlay (feed.sampleRate, feed.blockFrames);
        std::unique_ptr<BenchPhone> phone;

        if (scenario > 0)
        {
            phone = std::make_unique<BenchPhone>();
            if (!phone->connect (scenario == 1 ? -1 : SonvaleWire::Lossless))
            {
                state.SkipWithError ("the plug-in did not answer: run inside scripts/netns.sh");
                return;
            }
        }

        const auto cpuBefore = threadCpuSeconds (*networkThread);
        const auto wakeUpsBefore = threadWakeUps (*networkThread);
        const auto wallBefore = nowMs();

        if (scenario > 0)
            feed.play (processor, phone.get(), seconds);
        else
            juce::Thread::sleep ((int) (seconds * 1000));

        const auto cpuAfter = threadCpuSeconds (*networkThread);
        const auto wakeUpsAfter = threadWakeUps (*networkThread);
        const auto wallSeconds = (nowMs() - wallBefore) / 1000.0;

        if (wakeUpsBefore.has_value() && wakeUpsAfter.has_value())
            state.counters["wake_ups_per_second"] = (double) (*wakeUpsAfter - *wakeUpsBefore) / wallSeconds;

        if (!cpuBefore.has_value() || !cpuAfter.has_value())
        {
            state.SkipWithError ("cannot read the network thread's CPU time from /proc");
            return;
        }

        state.counters["cpu_percent_of_core"] = 100.0 * (*cpuAfter - *cpuBefore) / wallSeconds;
        if (phone != nullptr)
        {
            waitForDrain (*phone);
            phone->stopThread (1000);
            state.counters["packets"] = (double) phone->arrivals.size();
            state.counters["lossFree"] = checkStream (phone->arrivals, feed.framesFed()).lossFree() ? 1 : 0;
        }
    }
}
BENCHMARK (BM_NetworkThreadCpu)->Arg (0)->Arg (1)->Arg (2)->Iterations (1)->Unit (benchmark::kSecond);

// The waits of the earlier network thread's idle pass (up to 1 ms for a datagram, then 5 ms of
// sleep) with none of its work: what polling on a clock alone costs on this machine, to read the
// waiting figure above against.
static void BM_IdleWaitReference (benchmark::State& state)
{
    struct IdleLoop : juce::Thread
    {
        IdleLoop() : juce::Thread ("IdleLoop") { socket.bindToPort (0, "127.0.0.1"); }
        ~IdleLoop() override { stopThread (1000); }

        void run() override
        {
            while (!threadShouldExit())
            {
                socket.waitUntilReady (true, 1);
                sleep (5);
            }
        }

        juce::DatagramSocket socket { false };
    };

    for (auto _ : state)
    {
        const auto idsBefore = threadIds();
        IdleLoop loop;
        loop.startThread();
        const auto id = threadStartedBy (idsBefore);
        const auto cpuBefore = id.has_value() ? threadCpuSeconds (*id) : std::nullopt;
        const auto wallBefore = nowMs();
        juce::Thread::sleep (10000);
        const auto cpuAfter = id.has_value() ? threadCpuSeconds (*id) : std::nullopt;

        if (!cpuBefore.has_value() || !cpuAfter.has_value())
        {
            state.SkipWithError ("cannot read the loop's CPU time from /proc");
            return;
        }

        state.counters["cpu_percent_of_core"] = 100.0 * (*cpuAfter - *cpuBefore) / ((nowMs() - wallBefore) / 1000.0);
    }
}
BENCHMARK (BM_IdleWaitReference)->Iterations (1)->Unit (benchmark::kSecond);

// The highest sample rate streamed for 3 s with nothing lost, damaged or left behind, climbing a
// ladder of rates until one fails. Arguments: packet frames (128 = protocol 1, 256 = Lossless),
// channels. Blocks of 512 frames.
static void BM_HighestLossFreeRate (benchmark::State& state)
{
    const auto packetFrames = (int) state.range (0);
    const auto channels = (int) state.range (1);
    const double rates[] = { 48000, 96000, 192000, 384000, 768000, 1536000 };

    for (auto _ : state)
    {
        double highest = 0.0, firstFailing = 0.0;

        for (auto rate : rates)
        {
            SonvaleProcessor processor;
            PacedFeed feed;
            feed.sampleRate = rate;
            feed.channels = channels;
            feed.blockFrames = 512;

            juce::AudioProcessor::BusesLayout layout;
            const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            processor.setBusesLayout (layout);
            processor.prepareToPlay (rate, feed.blockFrames);

            BenchPhone phone;
            if (!phone.connect (packetFrames == 128 ? -1 : SonvaleWire::Lossless))
            {
                state.SkipWithError ("the plug-in did not answer: run inside scripts/netns.sh");
                return;
            }

            feed.play (processor, &phone, 3.0);
            waitForDrain (phone);
            phone.stopThread (1000);

            if (!checkStream (phone.arrivals, feed.framesFed()).lossFree())
            {
                firstFailing = rate;
                break;
            }

            highest = rate;
        }

        state.counters["highest_loss_free_rate_hz"] = highest;
        state.counters["first_failing_rate_hz"] = firstFailing;
        state.counters["channels"] = channels;
    }
}
BENCHMARK (BM_HighestLossFreeRate)
    ->Args ({ 128, 2 })
    ->Args ({ 256, 2 })
    ->Args ({ 256, 1 })
    ->Iterations (1)
    ->Unit (benchmark::kSecond);

// Round trip of a Discover on loopback, from the send to the reply's arrival: median and 99th
// percentile over 2000 requests, one at a time. The asking socket pairs first: replies to the
// peer are not rationed as replies to strangers are.
static void BM_DiscoverReplyTime (benchmark::State& state)
{
    for (auto _ : state)
    {
        SonvaleProcessor processor;
        juce::DatagramSocket phone (false);
        phone.bindToPort (0, "127.0.0.1");
        std::vector<double> replyMs;
        char buffer[512];

        const auto ask = [&] (const SonvaleWire::Bytes& request)
        {
            const auto sent = nowMs();
            phone.write ("127.0.0.1", SonvaleProcessor::udpPort, request.data(), (int) request.size());
            if (phone.waitUntilReady (true, replyTimeoutMs) != 1
                || phone.read (buffer, (int) sizeof (buffer), false) <= 0)
                return false;
            replyMs.push_back (nowMs() - sent);
            return true;
        };

        if (!ask (SonvaleWire::buildPairRequest (0, {})))
        {
            state.SkipWithError ("no reply: run inside scripts/netns.sh");
            return;
        }

        replyMs.clear();
        for (int i = 0; i < 2000; ++i)
            if (!ask ({ (char) SonvaleWire::Discover }))
            {
                state.SkipWithError ("a Discover went unanswered");
                return;
            }

        std::sort (replyMs.begin(), replyMs.end());
        state.counters["median_ms"] = replyMs[replyMs.size() / 2];
        state.counters["p99_ms"] = replyMs[replyMs.size() * 99 / 100];
    }
}
BENCHMARK (BM_DiscoverReplyTime)->Iterations (1)->Unit (benchmark::kSecond);

// Strangers sending junk, refused pairings and Discovers at a set rate from several sockets, in
// bursts every millisecond; counts what it really sent.
class StrangerFlood : public juce::Thread
{
public:
    explicit StrangerFlood (int datagramsPerSecond) : juce::Thread ("StrangerFlood"), rate (datagramsPerSecond)
    {
        for (int i = 0; i < 4; ++i)
        {
            sockets.push_back (std::make_unique<juce::DatagramSocket> (false));
            sockets.back()->bindToPort (0, "127.0.0." + juce::String (2 + i));
        }
    }

    ~StrangerFlood() override { stopThread (2000); }

    void run() override
    {
        const SonvaleWire::Bytes kinds[] = {
            { 0x42, 0x13, 0x37, 0x00 },
            SonvaleWire::buildPairRequest (1, "nottoken"),
            { SonvaleWire::Discover },
            { SonvaleWire::KeepAlive },
        };

        const auto start = Clock::now();
        for (juce::int64 tick = 0; !threadShouldExit(); ++tick)
        {
            std::this_thread::sleep_until (start + std::chrono::milliseconds (tick));
            const auto due = (juce::int64) rate * (tick + 1) / 1000;

            for (; sent < due; ++sent)
            {
                const auto& bytes = kinds[(size_t) sent % std::size (kinds)];
                sockets[(size_t) sent % sockets.size()]->write ("127.0.0.1", SonvaleProcessor::udpPort, bytes.data(),
                                                                (int) bytes.size());
            }
        }
    }

    const int rate;
    std::atomic<juce::int64> sent { 0 };

private:
    std::vector<std::unique_ptr<juce::DatagramSocket>> sockets;
};

// The highest rate of strangers' datagrams at which a paired phone streaming 48 kHz stereo in
// protocol 1 loses nothing for 20 s and is never dropped, climbing a ladder of rates.
static void BM_HighestHarmlessFloodRate (benchmark::State& state)
{
    const int rates[] = { 25000, 50000, 100000, 200000 };
    constexpr double seconds = 20.0;

    for (auto _ : state)
    {
        double highest = 0.0, firstFailing = 0.0, achievedAtHighest = 0.0;

        for (auto rate : rates)
        {
            SonvaleProcessor processor;
            PacedFeed feed;
            processor.prepareToPlay (feed.sampleRate, feed.blockFrames);

            BenchPhone phone;
            if (!phone.connect (-1))
            {
                state.SkipWithError ("the plug-in did not answer: run inside scripts/netns.sh");
                return;
            }

            StrangerFlood flood (rate);
            flood.startThread();
            const auto wallBefore = nowMs();
            feed.play (processor, &phone, seconds);
            flood.stopThread (2000);
            const auto achieved = (double) flood.sent / ((nowMs() - wallBefore) / 1000.0);
            waitForDrain (phone);
            phone.stopThread (1000);

            const auto stillStreaming = processor.getConnectionState() == SonvaleProcessor::Streaming;
            if (!stillStreaming || !checkStream (phone.arrivals, feed.framesFed()).lossFree())
            {
                firstFailing = rate;
                break;
            }

            highest = rate;
            achievedAtHighest = achieved;
        }

        state.counters["highest_harmless_flood_per_second"] = highest;
        state.counters["achieved_flood_per_second"] = achievedAtHighest;
        state.counters["first_failing_flood_per_second"] = firstFailing;
    }
}
BENCHMARK (BM_HighestHarmlessFloodRate)->Iterations (1)->Unit (benchmark::kSecond);

// The plug-in logs a diagnostics line every 2 seconds of streaming; it would break up the table.
struct SilentLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

int main (int argc, char** argv)
{
    SilentLogger logger;
    juce::Logger::setCurrentLogger (&logger);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    juce::Logger::setCurrentLogger (nullptr);
    return 0;
}
