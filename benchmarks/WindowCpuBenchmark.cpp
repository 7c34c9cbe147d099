// What an open window costs the process of the host that shows it, measured on a real (virtual) X
// display: first with nothing to show (no phone, the host's transport stopped), then while
// streaming to a phone on loopback, with the host feeding audio in real time. Prints the CPU time
// of each phase as a share of one core, split by thread, the X server's share, and the areas of
// the window that were painted. Run it with scripts/window-cpu.sh (its own network namespace and
// display).

#include "DisplaySupport.h"
#include "LocalHttpServer.h"
#include "PairingUri.h"
#include "PluginEditor.h"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <map>
#include <thread>
#include <tuple>

#include <sys/types.h>
#include <unistd.h>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockFrames = 256;
constexpr int keepAliveIntervalMs = 1000;
constexpr int settleMs = 1000;
constexpr int pairTimeoutMs = 2000;

// CPU time in nanoseconds from one of the kernel's CPU clocks; -1 when it cannot be read.
juce::int64 cpuNanoseconds (clockid_t clock)
{
    timespec t {};
    if (clock_gettime (clock, &t) != 0)
        return -1;
    return (juce::int64) t.tv_sec * 1000000000 + t.tv_nsec;
}

// The clock of one thread of this process, named by its kernel id; the same encoding that the C
// library's pthread_getcpuclockid uses (CPUCLOCK_SCHED, per thread).
clockid_t threadCpuClock (pid_t tid) { return (clockid_t) ((~(unsigned) tid << 3) | 2 | 4); }

// CPU time of every thread that lives now, by name, so that each phase can be split by thread.
std::map<pid_t, std::pair<juce::String, juce::int64>> threadTimes()
{
    std::map<pid_t, std::pair<juce::String, juce::int64>> times;

    for (const auto& entry : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        const auto tid = (pid_t) entry.getFileName().getIntValue();
        const auto name = entry.getChildFile ("comm").loadFileAsString().trim();
        const auto ns = cpuNanoseconds (threadCpuClock (tid));
        if (ns >= 0)
            times[tid] = { name, ns };
    }

    return times;
}

// Sorts a thread into the rows of the report.
juce::String roleOf (pid_t tid, const juce::String& name)
{
    if (tid == getpid())
        return "message thread (window)";
    if (name.startsWith ("SonvaleNetwork"))
        return "network thread";
    if (name == "HostAudio")
        return "host audio thread";
    if (name == "Phone")
        return "phone on loopback";
    return "other: " + name;
}

const juce::StringArray reportRows { "message thread (window)", "network thread", "host audio thread",
                                     "phone on loopback" };

// The host's window around the plug-in's editor, as a DAW wraps it. Everything the peer paints
// passes through here, so the clip of each paint is the area that was repainted.
struct HostWindow : juce::Component
{
    explicit HostWindow (juce::Component& editor)
    {
        addAndMakeVisible (editor);
        setSize (editor.getWidth(), editor.getHeight());
    }

    void paintOverChildren (juce::Graphics& g) override
    {
        const auto area = g.getClipBounds();
        ++paintedAreas[{ area.getX(), area.getY(), area.getWidth(), area.getHeight() }];
    }

    std::map<std::tuple<int, int, int, int>, int> paintedAreas;
};

// The host's audio thread: a block every 256 frames at 48 kHz, like an audio device's callback.
class HostAudio : public juce::Thread
{
public:
    explicit HostAudio (juce::AudioProcessor& processorToFeed) : juce::Thread ("HostAudio"), processor (processorToFeed)
    {
    }

    ~HostAudio() override { stopThread (2000); }

    void run() override
    {
        juce::AudioBuffer<float> buffer (2, blockFrames);
        juce::MidiBuffer midi;
        juce::Random random (1);
        using Clock = std::chrono::steady_clock;
        const auto blockDuration = std::chrono::duration<double> ((double) blockFrames / sampleRate);
        const auto start = Clock::now();

        for (juce::int64 block = 0; !threadShouldExit(); ++block)
        {
            const auto due = start + std::chrono::duration_cast<Clock::duration> (blockDuration * (double) block);
            std::this_thread::sleep_until (due);

            for (int c = 0; c < 2; ++c)
                for (int f = 0; f < blockFrames; ++f)
                    buffer.setSample (c, f, random.nextFloat() * 0.1f - 0.05f);

            processor.processBlock (buffer, midi);
        }
    }

private:
    juce::AudioProcessor& processor;
};

// A phone on loopback: pairs with the credentials of the pairing URI, starts the stream, keeps it
// alive and takes every packet it is sent.
class Phone : public juce::Thread
{
public:
    explicit Phone (const PairingUri& uriToUse) : juce::Thread ("Phone"), uri (uriToUse)
    {
        socket.bindToPort (0, "127.0.0.1");
    }

    ~Phone() override { stopThread (2000); }

    bool pair()
    {
        send (SonvaleWire::buildPairRequest (uri.sessionId, uri.token));
        if (socket.waitUntilReady (true, pairTimeoutMs) != 1)
            return false;

        unsigned char reply[16] = {};
        return socket.read (reply, (int) sizeof (reply), false) == 2 && reply[0] == 2 && reply[1] == 1;
    }

    void run() override
    {
        send ({ (char) SonvaleWire::StartStream });
        auto nextKeepAlive = juce::Time::getMillisecondCounterHiRes() + keepAliveIntervalMs;
        std::vector<char> datagram (65536);

        while (!threadShouldExit())
        {
            if (socket.waitUntilReady (true, 50) == 1)
                while (socket.read (datagram.data(), (int) datagram.size(), false) > 0)
                    ++datagrams;

            if (juce::Time::getMillisecondCounterHiRes() >= nextKeepAlive)
            {
                send ({ (char) SonvaleWire::KeepAlive });
                nextKeepAlive += keepAliveIntervalMs;
            }
        }
    }

    std::atomic<juce::int64> datagrams { 0 };

private:
    void send (const SonvaleWire::Bytes& bytes)
    {
        socket.write ("127.0.0.1", uri.port, bytes.data(), (int) bytes.size());
    }

    PairingUri uri;
    juce::DatagramSocket socket;
};

struct PhaseResult
{
    double seconds = 0.0;
    double processCore = 0.0;
    double xServerCore = -1.0;
    std::map<juce::String, double> threadCore;
    std::map<std::tuple<int, int, int, int>, int> paintedAreas;
};

juce::String percent (double shareOfCore)
{
    return shareOfCore < 0.0 ? juce::String ("n/a") : juce::String (shareOfCore * 100.0, 3) + " %";
}

juce::int64 processCpu (pid_t pid)
{
    clockid_t clock {};
    if (pid <= 0 || clock_getcpuclockid (pid, &clock) != 0)
        return -1;
    return cpuNanoseconds (clock);
}

// Measures one phase: the CPU time that the process, each of its threads and the X server spend
// while it lasts, and what the window paints meanwhile. Called off the message thread, which keeps
// running the window throughout.
PhaseResult measurePhase (HostWindow& window, pid_t xServerPid, int milliseconds)
{
    juce::MessageManager::callAsync ([&window] { window.paintedAreas.clear(); });
    const auto threadsBefore = threadTimes();
    const auto processBefore = cpuNanoseconds (CLOCK_PROCESS_CPUTIME_ID);
    const auto xServerBefore = processCpu (xServerPid);
    const auto started = juce::Time::getMillisecondCounterHiRes();

    juce::Thread::sleep (milliseconds);

    PhaseResult result;
    result.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    const auto coreShare = [&] (juce::int64 ns) { return (double) ns / 1.0e9 / result.seconds; };
    result.processCore = coreShare (cpuNanoseconds (CLOCK_PROCESS_CPUTIME_ID) - processBefore);

    const auto xServerAfter = processCpu (xServerPid);
    if (xServerBefore >= 0 && xServerAfter >= 0)
        result.xServerCore = coreShare (xServerAfter - xServerBefore);

    for (const auto& [tid, nameAndTime] : threadTimes())
    {
        const auto before = threadsBefore.find (tid);
        const auto spent = nameAndTime.second - (before != threadsBefore.end() ? before->second.second : 0);
        result.threadCore[roleOf (tid, nameAndTime.first)] += coreShare (spent);
    }

    juce::WaitableEvent copied;
    juce::MessageManager::callAsync (
        [&]
        {
            result.paintedAreas = window.paintedAreas;
            copied.signal();
        });
    copied.wait (-1);
    return result;
}

void printReport (const PhaseResult& idle, const PhaseResult& streaming, juce::int64 datagrams)
{
    const auto row = [] (const juce::String& name, const juce::String& a, const juce::String& b)
    { std::cout << std::left << std::setw (30) << name << std::setw (14) << a << b << "\n"; };

    std::cout << "\nCPU per phase, as a share of one core\n";
    row ("", "idle", "streaming");
    row ("phase length", juce::String (idle.seconds, 1) + " s", juce::String (streaming.seconds, 1) + " s");
    row ("whole process", percent (idle.processCore), percent (streaming.processCore));
    auto rows = reportRows;
    for (const auto* phase : { &idle, &streaming })
        for (const auto& [name, share] : phase->threadCore)
            rows.addIfNotAlreadyThere (name);

    const auto shareIn = [] (const PhaseResult& phase, const juce::String& name)
    { return phase.threadCore.count (name) != 0 ? phase.threadCore.at (name) : 0.0; };

    for (const auto& name : rows)
        row ("  " + name, percent (shareIn (idle, name)), percent (shareIn (streaming, name)));
    row ("X server (Xvfb)", percent (idle.xServerCore), percent (streaming.xServerCore));
    std::cout << "datagrams the phone received while streaming: " << datagrams << "\n";

    for (const auto* phase : { &idle, &streaming })
    {
        std::cout << "\nareas painted while " << (phase == &idle ? "idle" : "streaming")
                  << " (x, y, width, height: paints)\n";
        if (phase->paintedAreas.empty())
            std::cout << "  none\n";

        juce::int64 pixels = 0;
        for (const auto& [area, count] : phase->paintedAreas)
        {
            const auto& [x, y, w, h] = area;
            std::cout << "  (" << x << ", " << y << ", " << w << ", " << h << "): " << count << "\n";
            pixels += (juce::int64) w * h * count;
        }
        std::cout << "  pixels painted per second: " << juce::roundToInt ((double) pixels / phase->seconds) << "\n";
    }
}

// The host's side of the evening: the window stays open on the message thread while this walks
// through the phases, then it stops the message loop. An empty text means every step worked.
juce::String conductPhases (SonvaleProcessor& processor, HostWindow& window, pid_t xServerPid, int phaseMilliseconds,
                            PhaseResult& idle, PhaseResult& streaming, juce::int64& datagrams)
{
    juce::Thread::sleep (settleMs);
    idle = measurePhase (window, xServerPid, phaseMilliseconds);

    juce::String error;
    const auto uri = PairingUri::parse (processor.getQrPayload(), error);
    if (!uri.has_value())
        return "the window's pairing URI does not parse: " + error;

    processor.prepareToPlay (sampleRate, blockFrames);
    HostAudio audio (processor);
    Phone phone (*uri);
    if (!phone.pair())
        return "the plug-in did not accept the pairing";

    audio.startThread();
    phone.startThread();
    juce::Thread::sleep (settleMs);

    if (processor.getConnectionState() != SonvaleProcessor::Streaming)
        return "the phone's start did not reach the plug-in";

    streaming = measurePhase (window, xServerPid, phaseMilliseconds);
    const auto stillStreaming = processor.getConnectionState() == SonvaleProcessor::Streaming;

    phone.stopThread (2000);
    audio.stopThread (2000);
    datagrams = phone.datagrams;

    return stillStreaming ? juce::String() : juce::String ("the stream stopped before the phase ended");
}

int run (int phaseMilliseconds)
{
    TemporaryHomeFolder home;

    SonvaleProcessor processor;
    if (processor.getLocalIpAddress() == SonvaleProcessor::portInUseText)
    {
        std::cerr << "WindowCpuBenchmark: UDP port " << SonvaleProcessor::udpPort
                  << " is busy; run it in a namespace of its own (scripts/window-cpu.sh)\n";
        return 1;
    }

    // The window's clock stands still, so it never asks for an update check while measured.
    SonvaleEditor::Environment environment;
    environment.updateDocumentUrl = "http://127.0.0.1:9/plugin-version.json";
    environment.millisecondCounter = [] { return (juce::uint32) 0; };
    SonvaleEditor editor (processor, environment);

    HostWindow window (editor);
    ignoreXErrors();
    window.addToDesktop (0);
    window.setVisible (true);
    if (window.getPeer() == nullptr)
    {
        std::cerr << "WindowCpuBenchmark: no window could be opened; is DISPLAY set? (scripts/window-cpu.sh)\n";
        return 1;
    }

    const pid_t xServerPid = juce::SystemStats::getEnvironmentVariable ("XVFB_PID", "0").getIntValue();
    std::cout << "window open on display " << juce::SystemStats::getEnvironmentVariable ("DISPLAY", "?") << "; "
              << phaseMilliseconds / 1000 << " s idle, then " << phaseMilliseconds / 1000 << " s streaming"
              << std::endl;

    PhaseResult idle, streaming;
    juce::int64 datagrams = 0;
    juce::String error;

    std::thread conductor (
        [&]
        {
            error = conductPhases (processor, window, xServerPid, phaseMilliseconds, idle, streaming, datagrams);
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });

    juce::MessageManager::getInstance()->runDispatchLoop();
    conductor.join();
    window.removeFromDesktop();

    if (error.isNotEmpty())
    {
        std::cerr << "WindowCpuBenchmark: " << error << "\n";
        return 1;
    }

    printReport (idle, streaming, datagrams);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const auto seconds = argc > 1 ? juce::String (argv[1]).getIntValue() : 20;
    if (argc > 2 || seconds <= 0)
    {
        std::cerr << "usage: WindowCpuBenchmark [SECONDS_PER_PHASE]   (default: 20)\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    return run (seconds * 1000);
}
