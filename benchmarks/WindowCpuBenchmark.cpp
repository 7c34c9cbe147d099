// What an open window costs the process of the host that shows it, measured on a real (virtual) X
// display: first the floor, an empty window of the framework's with a 30 Hz timer; then the window
// with nothing to show (no phone, the host's transport stopped); then the window while streaming
// to a phone on loopback, with the host feeding audio in real time. Prints the CPU time of each
// phase as a share of one core, split by thread, the X server's share, and the areas of the window
// that were painted. Run it with scripts/window-cpu.sh (its own network namespace and display).

#include "DisplaySupport.h"
#include "LocalHttpServer.h"
#include "PairingUri.h"
#include "PluginEditor.h"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <vector>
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
    if (name == "Conductor")
        return "this tool's conductor";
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

// Runs a function on the message thread and waits until it has run.
void callOnMessageThread (std::function<void()> function)
{
    juce::WaitableEvent done;
    juce::MessageManager::callAsync (
        [&]
        {
            function();
            done.signal();
        });
    done.wait (-1);
}

// Measures one phase: the CPU time that the process, each of its threads and the X server spend
// while it lasts, and what the window paints meanwhile. Called off the message thread, which keeps
// running the window throughout.
PhaseResult measurePhase (HostWindow* window, pid_t xServerPid, int milliseconds)
{
    callOnMessageThread (
        [window]
        {
            if (window != nullptr)
                window->paintedAreas.clear();
        });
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

    callOnMessageThread (
        [&]
        {
            if (window != nullptr)
                result.paintedAreas = window->paintedAreas;
        });
    return result;
}

struct Phase
{
    const char* name;
    PhaseResult result;
};

void printReport (const std::vector<Phase>& phases, juce::int64 datagrams)
{
    const auto row = [&] (const juce::String& name, const std::function<juce::String (const PhaseResult&)>& cell)
    {
        std::cout << std::left << std::setw (30) << name;
        for (const auto& phase : phases)
            std::cout << std::setw (18) << cell (phase.result);
        std::cout << "\n";
    };

    std::cout << "\nCPU per phase, as a share of one core\n" << std::left << std::setw (30) << "";
    for (const auto& phase : phases)
        std::cout << std::setw (18) << phase.name;
    std::cout << "\n";

    row ("phase length", [] (const PhaseResult& r) { return juce::String (r.seconds, 1) + " s"; });
    row ("whole process", [] (const PhaseResult& r) { return percent (r.processCore); });

    auto names = reportRows;
    for (const auto& phase : phases)
        for (const auto& [name, share] : phase.result.threadCore)
            names.addIfNotAlreadyThere (name);

    for (const auto& name : names)
        row ("  " + name, [&name] (const PhaseResult& r)
             { return percent (r.threadCore.count (name) != 0 ? r.threadCore.at (name) : 0.0); });

    row ("X server (Xvfb)", [] (const PhaseResult& r) { return percent (r.xServerCore); });
    std::cout << "datagrams the phone received while streaming: " << datagrams << "\n";

    for (const auto& phase : phases)
    {
        std::cout << "\nareas painted, " << phase.name << " (x, y, width, height: paints)\n";
        if (phase.result.paintedAreas.empty())
            std::cout << "  none\n";

        juce::int64 pixels = 0;
        for (const auto& [area, count] : phase.result.paintedAreas)
        {
            const auto& [x, y, w, h] = area;
            std::cout << "  (" << x << ", " << y << ", " << w << ", " << h << "): " << count << "\n";
            pixels += (juce::int64) w * h * count;
        }
        std::cout << "  pixels painted per second: " << juce::roundToInt ((double) pixels / phase.result.seconds)
                  << "\n";
    }
}

// The floor under the idle window's figure: a window of the framework's that shows nothing, with a
// 30 Hz timer that does nothing. On Linux the framework also runs a timer at the display's refresh
// rate for every window it shows, whatever the window does.
struct EmptyWindow : juce::Component, juce::Timer
{
    EmptyWindow()
    {
        setSize (520, 420);
        addToDesktop (0);
        setVisible (true);
        startTimerHz (30);
    }

    ~EmptyWindow() override { removeFromDesktop(); }

    void timerCallback() override {}
};

// The host's side of the evening, walked through while the message thread runs the window; it
// stops the message loop at the end. An empty text means every step worked.
juce::String conductPhases (SonvaleProcessor& processor, const std::function<HostWindow*()>& openWindow,
                            pid_t xServerPid, int phaseMilliseconds, std::vector<Phase>& phases, juce::int64& datagrams)
{
    std::unique_ptr<EmptyWindow> emptyWindow;
    callOnMessageThread ([&] { emptyWindow = std::make_unique<EmptyWindow>(); });
    juce::Thread::sleep (settleMs);
    phases.push_back ({ "empty window", measurePhase (nullptr, xServerPid, phaseMilliseconds) });
    callOnMessageThread ([&] { emptyWindow.reset(); });

    HostWindow* window = nullptr;
    callOnMessageThread ([&] { window = openWindow(); });
    if (window == nullptr)
        return "no window could be opened; is DISPLAY set? (scripts/window-cpu.sh)";

    juce::Thread::sleep (settleMs);
    phases.push_back ({ "window idle", measurePhase (window, xServerPid, phaseMilliseconds) });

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

    phases.push_back ({ "streaming", measurePhase (window, xServerPid, phaseMilliseconds) });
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

    std::unique_ptr<SonvaleEditor> editor;
    std::unique_ptr<HostWindow> window;
    const auto openWindow = [&]() -> HostWindow*
    {
        editor = std::make_unique<SonvaleEditor> (processor, environment);
        window = std::make_unique<HostWindow> (*editor);
        window->addToDesktop (0);
        window->setVisible (true);
        return window->getPeer() != nullptr ? window.get() : nullptr;
    };

    const pid_t xServerPid = juce::SystemStats::getEnvironmentVariable ("XVFB_PID", "0").getIntValue();
    std::cout << "display " << juce::SystemStats::getEnvironmentVariable ("DISPLAY", "?") << "; "
              << phaseMilliseconds / 1000
              << " s per phase: an empty window with a 30 Hz timer, the plug-in's window idle, then streaming"
              << std::endl;

    ignoreXErrors();
    std::vector<Phase> phases;
    juce::int64 datagrams = 0;
    juce::String error;

    std::thread conductor (
        [&]
        {
            juce::Thread::setCurrentThreadName ("Conductor");
            error = conductPhases (processor, openWindow, xServerPid, phaseMilliseconds, phases, datagrams);
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });

    juce::MessageManager::getInstance()->runDispatchLoop();
    conductor.join();

    if (window != nullptr)
        window->removeFromDesktop();
    window.reset();
    editor.reset();

    if (error.isNotEmpty())
    {
        std::cerr << "WindowCpuBenchmark: " << error << "\n";
        return 1;
    }

    printReport (phases, datagrams);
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
