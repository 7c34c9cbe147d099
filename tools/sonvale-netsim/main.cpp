/*
 * Relays UDP datagrams on loopback between receivers and the plug-in, imposing a NetworkImpairment
 * profile in each direction. parseOptions turns the command line into Options: a named profile,
 * then any overrides applied through setParameter. relay binds two loopback sockets and runs one
 * Lane thread per direction, each with its own seeded impairment, while the main thread waits for
 * a signal or the deadline. The two lanes share only the packed receiver endpoint: the upward lane
 * writes it as datagrams arrive and the downward lane reads it for each send. The lanes are
 * stopped before their counters are printed and written as a JSON report.
 */
#include "NetworkImpairment.h"
#include "SocketPlatform.h"
#include "SonvaleWire.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <queue>
#include <thread>
#include <variant>

// A UDP relay on loopback that sits between a receiver and the plug-in and impairs the traffic
// in both directions as a real network would, so that everything the receive side does about
// delay, stalls, loss, reordering and duplication can be tried on one machine.
namespace
{
// These match the exit status line that printUsage prints; --help ends with exitOk.
constexpr int exitOk = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// Requested for both sockets through prepareBoundSocket.
constexpr int receiveBufferBytes = 4 * 1024 * 1024;
// Sizes the one receive buffer each lane reuses for every read.
constexpr int largestDatagram = 65536;
// The longest a lane waits with nothing queued before it checks for stopping and due datagrams
// again.
constexpr int idleWaitMs = 50;
// Enough to hold every audio sequence number of a long run's dropped or duplicated packets.
constexpr size_t maxListedSequences = 1 << 20;

// Set from the signal handler and polled by the main loop in relay.
std::atomic<bool> stopRequested { false };

void requestStop (int) { stopRequested = true; }

// The single clock for arrival times, due times and the run's deadline.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// The relay never sends beyond the machine: it runs on loopback or inside a test's own namespace.
bool isLoopback (const Endpoint& endpoint) { return (endpoint.address >> 24) == 127; }

// The override and profile lists come from NetworkImpairment's own tables, so the help text
// follows them.
void printUsage()
{
    std::cout << "usage: sonvale-netsim --listen PORT --to HOST:PORT --profile NAME [options]\n"
                 "  --listen PORT      receivers send here (127.0.0.1)\n"
                 "  --to HOST:PORT     the plug-in, on loopback (127.0.0.0/8 or localhost)\n"
                 "  --profile NAME     the network to imitate, see below\n"
                 "  --seed N           seeds every random choice (default 1)\n"
                 "  --seconds N        relay for N seconds, then write the report and end (default: until\n"
                 "                     Ctrl-C or SIGTERM)\n"
                 "  --report FILE      write what was done, each direction, as JSON\n"
                 "overrides (each replaces the profile's value):\n";
    // Two spaces, "--" and a name padded to 17 make 21 columns, the same width as "  --listen PORT
    // ", so the meanings line up with the options above.
    for (auto& parameter : NetworkImpairment::parameters())
        std::cout << "  --" << juce::String (parameter.name).paddedRight (' ', 17) << parameter.meaning << "\n";

    std::cout << "profiles:\n";
    for (auto& p : NetworkImpairment::profiles())
    {
        // The name is padded to 11 after two spaces, 13 columns, matching the second line's
        // indent. Fractions are shown times 100, so a loss of 0.005 prints as 0.5 %.
        std::cout << "  " << juce::String (p.name).paddedRight (' ', 11) << p.description << "\n"
                  << "             delay-ms " << p.delayMs << ", jitter-ms " << p.jitterMs << " ("
                  << (p.jitterShape == NetworkImpairment::JitterShape::exponential ? "exponential" : "pareto")
                  << "), stall-every " << p.stallEverySeconds << " s, stall-ms " << p.stallMinMs << "-" << p.stallMaxMs
                  << ", loss " << p.loss * 100.0 << " %, reorder " << p.reorder * 100.0 << " % by " << p.reorderMs
                  << " ms, duplicate " << p.duplicate * 100.0 << " %\n";
    }
    std::cout << "exit status: 0 done, 1 failure, 2 bad arguments\n";
}

// A listenPort of 0 or an unset plugIn means the option was not given. A seconds of 0 means run
// until stopped, and a default File means no report.
struct Options
{
    int listenPort = 0;
    Endpoint plugIn;
    NetworkImpairment::Profile profile;
    juce::uint64 seed = 1;
    double seconds = 0.0;
    juce::File report;
};

// An empty message means --help was asked for: main then prints the usage and exits with exitCode.
struct Failure
{
    int exitCode = exitFailure;
    juce::String message;
};

std::optional<Endpoint> parseLoopbackEndpoint (const juce::String& text)
{
    const auto host = text.upToLastOccurrenceOf (":", false, false);
    const auto portText = text.fromLastOccurrenceOf (":", false, false);
    // Text without a colon is refused before its halves are used.
    if (!text.containsChar (':') || portText.isEmpty() || !portText.containsOnly ("0123456789")
        || portText.getIntValue() < 1 || portText.getIntValue() > 65535)
        return std::nullopt;

    const auto address = host == "localhost" ? juce::String ("127.0.0.1") : host;
    juce::StringArray parts;
    parts.addTokens (address, ".", {});
    if (parts.size() != 4)
        return std::nullopt;
    for (auto& part : parts)
        if (part.isEmpty() || part.length() > 3 || !part.containsOnly ("0123456789") || part.getIntValue() > 255)
            return std::nullopt;

    const auto endpoint = Endpoint::fromText (address, portText.getIntValue());
    return isLoopback (endpoint) ? std::optional<Endpoint> (endpoint) : std::nullopt;
}

// Every option takes a value. Any unknown --name is kept as a profile override. So is a known
// option whose value fails its check: "--listen 0" becomes an override named listen, which
// setParameter then rejects as an unknown parameter.
std::variant<Options, Failure> parseOptions (int argc, char** argv)
{
    Options options;
    juce::String profileName;
    std::vector<std::pair<std::string, std::string>> overrides;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (argv[i]);
        // --help counts only if it is reached before an argument that fails.
        if (argument == "--help")
            return Failure { exitOk, {} };
        // An option given last with no value after it is refused here.
        if (!argument.startsWith ("--") || i + 1 >= argc)
            return Failure { exitUsage, "unexpected argument " + argument };

        const juce::String value (argv[++i]);
        // Fewer than 16 digits keeps getLargeIntValue within a signed 64-bit value.
        const auto isWhole = value.isNotEmpty() && value.containsOnly ("0123456789") && value.length() < 16;

        if (argument == "--listen" && isWhole && value.getIntValue() >= 1 && value.getIntValue() <= 65535)
            options.listenPort = value.getIntValue();
        else if (argument == "--to")
        {
            const auto endpoint = parseLoopbackEndpoint (value);
            if (!endpoint.has_value())
                return Failure { exitUsage, "--to must be a loopback address and port (127.x.x.x:PORT or "
                                            "localhost:PORT); the relay sends nowhere else, not "
                                                + value };
            options.plugIn = *endpoint;
        }
        else if (argument == "--profile")
            profileName = value;
        else if (argument == "--seed" && isWhole)
            options.seed = (juce::uint64) value.getLargeIntValue();
        else if (argument == "--seconds" && value.containsOnly ("0123456789.") && value.getDoubleValue() > 0.0)
            options.seconds = value.getDoubleValue();
        else if (argument == "--report")
            options.report = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else
            overrides.emplace_back (argument.substring (2).toStdString(), value.toStdString());
    }

    // The required options are checked only after the loop, so they may come in any order.
    if (options.listenPort == 0 || !options.plugIn.isSet() || profileName.isEmpty())
        return Failure { exitUsage, "--listen, --to and --profile are needed" };

    const auto* profile = NetworkImpairment::findProfile (profileName.toStdString());
    if (profile == nullptr)
        return Failure { exitUsage, "no profile named " + profileName };
    // The profile is copied and then overridden, in command-line order, so a parameter given twice
    // takes its last value.
    options.profile = *profile;

    // The first override that setParameter rejects ends the parse with its reason.
    for (auto& [name, value] : overrides)
    {
        std::string error;
        if (!NetworkImpairment::setParameter (options.profile, name, value, error))
            return Failure { exitUsage, juce::String (error) };
    }

    return options;
}

// One direction of the relay: reads what arrives on one socket, decides each datagram's fate and
// sends the survivors from the other socket when they are due.
class Lane : public juce::Thread
{
public:
    // refused datagrams, from senders the lane does not accept, are not counted in received. The
    // audio counters count only datagrams that parse as audio packets.
    struct Counters
    {
        juce::int64 received = 0, sent = 0, dropped = 0, duplicated = 0, reordered = 0, refused = 0;
        juce::int64 audioReceived = 0, audioDropped = 0, audioDuplicated = 0, audioReordered = 0;
        // Audio sequence numbers, so that a receiver's counts can be compared over the span it heard.
        std::vector<juce::uint32> droppedSequences, duplicatedSequences, reorderedSequences;
    };

    using AcceptSender = std::function<bool (const Endpoint&)>;
    using Destination = std::function<Endpoint()>;

    // input is the socket read from and output the socket sent from. accept filters senders, and
    // destination is asked again for each send, so the target may change while the lane runs.
    Lane (const juce::String& name, const NetworkImpairment::Profile& profile, juce::uint64 seed, int inHandle,
          int outHandle, AcceptSender accept, Destination destination)
        : juce::Thread (name), impairment (profile, seed), input (inHandle), output (outHandle),
          acceptSender (std::move (accept)), destinationNow (std::move (destination)), buffer (largestDatagram)
    {
    }

    // The thread is stopped before the members it uses are destroyed.
    ~Lane() override { stop(); }

    // Waking the waiter lets a blocked wait return at once instead of after its timeout.
    // stopThread then waits up to 2000 ms for run to return.
    void stop()
    {
        signalThreadShouldExit();
        waiter.wake();
        stopThread (2000);
    }

    // Each pass sends what is due, waits until the queue's head is due or input arrives, then
    // reads. A head due in 7.8 ms waits 7 ms, because the cast truncates, and the rest is left to
    // the next pass. A head due in 0.4 ms sleeps 400 µs. An overdue head does not wait at all.
    void run() override
    {
        while (!threadShouldExit())
        {
            sendDue (nowMs());

            const auto untilNextMs = queue.empty() ? (double) idleWaitMs : queue.top().atMs - nowMs();
            if (untilNextMs >= 1.0)
                waiter.wait (input, (int) untilNextMs);
            else if (untilNextMs > 0.0)
                std::this_thread::sleep_for (std::chrono::microseconds ((int) (untilNextMs * 1000.0)));

            // Reads run after every wait, whether or not it was woken by input.
            drain();
        }
    }

    // Read once the thread has stopped.
    const Counters& getCounters() const noexcept { return counters; }
    int getStalls() const noexcept { return impairment.stallsSoFar(); }

private:
    // std::priority_queue keeps the largest on top, so the comparison is inverted: the earliest
    // atMs is on top, and among equal times the lowest order comes first.
    struct Pending
    {
        double atMs = 0.0;
        juce::uint64 order = 0; // arrival order; ties keep it
        bool duplicate = false;
        std::optional<juce::uint32> audioSequence;
        std::vector<char> bytes;

        bool operator<(const Pending& other) const noexcept
        {
            return atMs != other.atMs ? atMs > other.atMs : order > other.order;
        }
    };

    // Only the listing is capped at maxListedSequences; the counters go on counting.
    static void list (std::vector<juce::uint32>& sequences, const std::optional<juce::uint32>& sequence)
    {
        if (sequence.has_value() && sequences.size() < maxListedSequences)
            sequences.push_back (*sequence);
    }

    void drain()
    {
        for (;;)
        {
            Endpoint sender;
            const auto size = SocketPlatform::receiveFrom (input, buffer.data(), (int) buffer.size(), sender);
            if (size <= 0)
                return;

            // The arrival time is taken right after the read and passed to route as the datagram's
            // arrival.
            const auto arrival = nowMs();
            // Refused datagrams never reach route, so they use up none of the impairment's random
            // draws.
            if (!acceptSender (sender))
            {
                ++counters.refused;
                continue;
            }

            ++counters.received;
            std::optional<juce::uint32> sequence;
            // A sequence is kept only for datagrams that parse as audio packets.
            if (auto packet = SonvaleWire::parseAudioPacket (buffer.data(), size))
            {
                sequence = packet->header.sequence;
                ++counters.audioReceived;
            }

            const auto deliveries = impairment.route (arrival);
            if (deliveries.empty())
            {
                ++counters.dropped;
                counters.audioDropped += sequence.has_value() ? 1 : 0;
                list (counters.droppedSequences, sequence);
                continue;
            }

            // Both copies of a duplicated datagram share one order number; the duplicate's later
            // atMs puts it after the original.
            const auto order = nextOrder++;
            // Each delivery gets its own copy of the bytes, because the buffer is overwritten by
            // the next read.
            for (auto& delivery : deliveries)
                queue.push ({ delivery.atMs, order, delivery.duplicate, sequence,
                              std::vector<char> (buffer.data(), buffer.data() + size) });
        }
    }

    // Pops every entry due by now, earliest first.
    void sendDue (double now)
    {
        while (!queue.empty() && queue.top().atMs <= now)
        {
            const auto& next = queue.top();
            // The destination is fetched for each datagram. One that is unset or not loopback is
            // not sent, but the datagram is still tallied and removed.
            const auto destination = destinationNow();

            if (destination.isSet() && isLoopback (destination))
            {
                SocketPlatform::sendTo (output, next.bytes.data(), (int) next.bytes.size(), destination);
                ++counters.sent;
            }

            // Overtaken: something that arrived after it has already gone out. Audio is judged
            // among audio alone, as a receiver ordering packets by sequence number sees it.
            if (next.duplicate)
            {
                ++counters.duplicated;
                counters.audioDuplicated += next.audioSequence.has_value() ? 1 : 0;
                list (counters.duplicatedSequences, next.audioSequence);
            }
            else
            {
                // The datagram counts as reordered when one that arrived later has already gone.
                // Say 0, 1 and 2 arrive and 1 is held back: sending 0 makes nextOrderSent 1,
                // sending 2 makes it 3, and 1 then goes with 1 < 3.
                counters.reordered += next.order < nextOrderSent ? 1 : 0;
                if (next.audioSequence.has_value() && next.order < nextAudioOrderSent)
                {
                    ++counters.audioReordered;
                    list (counters.reorderedSequences, next.audioSequence);
                }
            }

            // jmax keeps the mark at the highest order sent, so a late datagram going out never
            // lowers it.
            nextOrderSent = juce::jmax (nextOrderSent, next.order + 1);
            if (next.audioSequence.has_value())
                nextAudioOrderSent = juce::jmax (nextAudioOrderSent, next.order + 1);
            queue.pop();
        }
    }

    NetworkImpairment impairment;
    int input, output;
    AcceptSender acceptSender;
    Destination destinationNow;
    SocketPlatform::SetupFailures setupFailures;
    SocketPlatform::Waiter waiter { setupFailures };
    std::vector<char> buffer;
    std::priority_queue<Pending> queue;
    // Arrival order: the next to be given, and one past the latest sent (of all, and of audio).
    juce::uint64 nextOrder = 0, nextOrderSent = 0, nextAudioOrderSent = 0;
    Counters counters;
};

// Stored as int64 so that sequence numbers above the signed 32-bit range keep their value.
juce::var sequencesToVar (const std::vector<juce::uint32>& sequences)
{
    juce::Array<juce::var> list;
    for (auto sequence : sequences)
        list.add ((juce::int64) sequence);
    return list;
}

// Reads the counters, so it is called only once the lane's thread has stopped.
juce::var laneReport (const Lane& lane)
{
    const auto& c = lane.getCounters();
    auto* object = new juce::DynamicObject();
    object->setProperty ("received", c.received);
    object->setProperty ("sent", c.sent);
    object->setProperty ("dropped", c.dropped);
    object->setProperty ("duplicated", c.duplicated);
    object->setProperty ("reordered", c.reordered);
    object->setProperty ("refused", c.refused);
    object->setProperty ("stalls", lane.getStalls());
    object->setProperty ("audioReceived", c.audioReceived);
    object->setProperty ("audioDropped", c.audioDropped);
    object->setProperty ("audioDuplicated", c.audioDuplicated);
    object->setProperty ("audioReordered", c.audioReordered);
    object->setProperty ("droppedSequences", sequencesToVar (c.droppedSequences));
    object->setProperty ("duplicatedSequences", sequencesToVar (c.duplicatedSequences));
    object->setProperty ("reorderedSequences", sequencesToVar (c.reorderedSequences));
    return object;
}

// Writes the profile as run, with the overrides already applied.
juce::var profileReport (const NetworkImpairment::Profile& p)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("name", juce::String (p.name));
    object->setProperty ("delayMs", p.delayMs);
    object->setProperty ("jitterMs", p.jitterMs);
    object->setProperty ("jitter",
                         p.jitterShape == NetworkImpairment::JitterShape::exponential ? "exponential" : "pareto");
    object->setProperty ("stallEverySeconds", p.stallEverySeconds);
    object->setProperty ("stallMinMs", p.stallMinMs);
    object->setProperty ("stallMaxMs", p.stallMaxMs);
    object->setProperty ("loss", p.loss);
    object->setProperty ("reorder", p.reorder);
    object->setProperty ("reorderMs", p.reorderMs);
    object->setProperty ("duplicate", p.duplicate);
    return object;
}

// The plug-in side binds port 0, so the system picks a free port, and the plug-in sees that port
// as the sender of everything relayed to it.
int relay (const Options& options)
{
    juce::DatagramSocket receiverSide (false), plugInSide (false);
    if (!receiverSide.bindToPort (options.listenPort, "127.0.0.1"))
    {
        std::cerr << "sonvale-netsim: cannot bind 127.0.0.1:" << options.listenPort << "\n";
        return exitFailure;
    }
    if (!plugInSide.bindToPort (0, "127.0.0.1"))
    {
        std::cerr << "sonvale-netsim: cannot open a UDP socket\n";
        return exitFailure;
    }

    const auto receiverHandle = receiverSide.getRawSocketHandle();
    const auto plugInHandle = plugInSide.getRawSocketHandle();
    SocketPlatform::SetupFailures setupFailures;
    SocketPlatform::prepareBoundSocket (receiverHandle, receiveBufferBytes, setupFailures);
    SocketPlatform::prepareBoundSocket (plugInHandle, receiveBufferBytes, setupFailures);

    // The receiver is whoever sent last from loopback; the plug-in's answers go back to it.
    std::atomic<juce::uint64> receiver { 0 };
    const auto plugIn = options.plugIn;

    // The upward lane is seeded with 2 × seed + 1 and the downward lane with 2 × seed, so each
    // direction draws its own sequence from one --seed. Seed 1 gives 3 and 2.
    Lane toPlugIn (
        "SonvaleNetsimUp", options.profile, options.seed * 2 + 1, receiverHandle, plugInHandle,
        [&receiver] (const Endpoint& sender)
        {
            if (!isLoopback (sender))
                return false;
            // The address is packed above the low 16 bits and the port into them. As one atomic
            // value, the other lane never reads an address from one sender with the port of
            // another.
            receiver = ((juce::uint64) sender.address << 16) | (juce::uint64) sender.port;
            return true;
        },
        [plugIn] { return plugIn; });

    Lane toReceiver (
        "SonvaleNetsimDown", options.profile, options.seed * 2, plugInHandle, receiverHandle,
        [plugIn] (const Endpoint& sender) { return sender == plugIn; },
        [&receiver]
        {
            // Until a receiver has sent, packed is 0 and the address is not loopback, so sendDue
            // sends nothing to the receiver.
            const auto packed = receiver.load();
            return Endpoint { (juce::uint32) (packed >> 16), (int) (packed & 0xffff) };
        });

    toPlugIn.startThread();
    toReceiver.startThread();

    std::cout << "Relaying 127.0.0.1:" << options.listenPort << " <-> " << plugIn.addressText() << ":" << plugIn.port
              << " as " << options.profile.name << " (seed " << options.seed << ")" << std::endl;

    // An endAt of 0 stands for no deadline; the loop checks the signal flag every 20 ms.
    const auto endAt = options.seconds > 0.0 ? nowMs() + options.seconds * 1000.0 : 0.0;
    while (!stopRequested && (endAt == 0.0 || nowMs() < endAt))
        juce::Thread::sleep (20);

    // Both lanes are stopped before their counters are read.
    toPlugIn.stop();
    toReceiver.stop();

    const auto& up = toPlugIn.getCounters();
    const auto& down = toReceiver.getCounters();
    std::cout << "To the plug-in: " << up.received << " received, " << up.dropped << " dropped, " << up.duplicated
              << " duplicated, " << up.reordered << " reordered\n"
              << "To the receiver: " << down.received << " received (" << down.audioReceived << " audio), "
              << down.dropped << " dropped, " << down.duplicated << " duplicated, " << down.reordered << " reordered, "
              << toReceiver.getStalls() << " stalls\n";

    // A default File means --report was not given.
    if (options.report != juce::File())
    {
        auto* report = new juce::DynamicObject();
        report->setProperty ("profile", profileReport (options.profile));
        report->setProperty ("seed", (juce::int64) options.seed);
        report->setProperty ("toPlugIn", laneReport (toPlugIn));
        report->setProperty ("toReceiver", laneReport (toReceiver));
        // A report that cannot be written turns the run's exit status into a failure.
        if (!options.report.replaceWithText (juce::JSON::toString (juce::var (report))))
        {
            std::cerr << "sonvale-netsim: cannot write " << options.report.getFullPathName() << "\n";
            return exitFailure;
        }
    }

    return exitOk;
}
} // namespace

// The signal handlers are installed only after the arguments parse, just before relaying starts.
int main (int argc, char** argv)
{
    auto parsed = parseOptions (argc, argv);
    if (auto* failure = std::get_if<Failure> (&parsed))
    {
        if (failure->message.isEmpty())
        {
            printUsage();
            return failure->exitCode;
        }
        std::cerr << "sonvale-netsim: " << failure->message << " (--help for usage)\n";
        return failure->exitCode;
    }

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);
    return relay (std::get<Options> (parsed));
}
