#include "PairingUri.h"
#include "StreamRecorder.h"
#include "Utf8Text.h"

#include <juce_audio_formats/juce_audio_formats.h>

#if JUCE_WINDOWS
#    include <io.h>
#    include <winsock2.h>
#else
#    include <sys/socket.h>
#    include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <variant>

namespace
{
constexpr int exitOk = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitNoAnswer = 3;
constexpr int exitRefused = 4;

constexpr double retryIntervalMs = 250.0;
constexpr double keepAliveIntervalMs = 1000.0;
constexpr double statusIntervalMs = 250.0;
constexpr int datagramBufferSize = 65536;
constexpr int plugInStreamingState = 2;

// Large enough to ride out a scheduling hiccup at high sample rates; the kernel caps it.
constexpr int receiveBufferBytes = 4 * 1024 * 1024;

std::atomic<bool> stopRequested { false };

void requestStop (int) { stopRequested = true; }

void printUsage()
{
    std::cerr << "usage: sonvale-listen (PAIRING-URI | --host HOST) [options]\n"
                 "  PAIRING-URI        as shown under the plug-in's QR code: sonvale://pair?v=1&host=...\n"
                 "  --host HOST        discover the plug-in at HOST instead (Discover to its port)\n"
                 "  --port PORT        the plug-in's port for --host (default 49320)\n"
                 "  --mode MODE        ask for a quality mode: low, normal or lossless\n"
                 "  --out FILE.wav     write the received audio as 32-bit float WAV, silence for lost packets\n"
                 "  --seconds N        stream for N seconds, then disconnect (default: until Ctrl-C)\n"
                 "  --timeout N        seconds to wait for an answer (default 5)\n"
                 "  --packet-log FILE  one line per packet: sequence, first frame in the WAV, frames, arrival ms\n"
                 "  --report FILE      write the summary as JSON\n"
                 "exit status: 0 done, 1 failure, 2 bad arguments or URI, 3 no answer, 4 pairing or mode refused\n";
}

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

const char* ackStatusName (int status)
{
    static const char* const names[] = { "Accepted",        "SessionMismatch",   "TokenMismatch",
                                         "UnsupportedMode", "UnsupportedFormat", "NotPeer" };
    return juce::isPositiveAndBelow (status, (int) std::size (names)) ? names[status] : "Unknown";
}

struct Options
{
    std::optional<PairingUri> uri;
    juce::String discoverHost;
    int port = SonvaleWire::udpPort;
    int mode = -1;
    juce::File out, packetLog, report;
    double seconds = 0.0;
    double timeoutSeconds = 5.0;
};

struct Failure
{
    int exitCode = exitFailure;
    juce::String message;
};

// Parses the command line; a failure carries the one-line message to print.
std::variant<Options, Failure> parseOptions (int argc, char** argv)
{
    Options options;
    juce::StringArray positional;

    for (int i = 1; i < argc; ++i)
    {
        const auto argument = Utf8Text::fromUntrusted (argv[i], std::strlen (argv[i]));

        if (!argument.startsWith ("--"))
        {
            positional.add (argument);
            continue;
        }

        if (argument == "--help")
            return Failure { exitOk, {} };

        if (i + 1 >= argc)
            return Failure { exitUsage, argument + " needs a value" };

        const auto value = Utf8Text::fromUntrusted (argv[i + 1], std::strlen (argv[i + 1]));
        ++i;

        const auto number = value.getDoubleValue();
        const auto isNumber = value.isNotEmpty() && value.containsOnly ("0123456789.");

        if (argument == "--host")
            options.discoverHost = value;
        else if (argument == "--port" && isNumber && number >= 1 && number <= 65535)
            options.port = (int) number;
        else if (argument == "--mode" && value.equalsIgnoreCase ("low"))
            options.mode = SonvaleWire::Low;
        else if (argument == "--mode" && value.equalsIgnoreCase ("normal"))
            options.mode = SonvaleWire::Normal;
        else if (argument == "--mode" && value.equalsIgnoreCase ("lossless"))
            options.mode = SonvaleWire::Lossless;
        else if (argument == "--out")
            options.out = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--packet-log")
            options.packetLog = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--report")
            options.report = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--seconds" && isNumber && number > 0)
            options.seconds = number;
        else if (argument == "--timeout" && isNumber && number > 0)
            options.timeoutSeconds = number;
        else
            return Failure { exitUsage, "bad option " + argument + " " + value };
    }

    if (positional.size() > 1 || (positional.size() == 1) == options.discoverHost.isNotEmpty())
        return Failure { exitUsage, "give either a pairing URI or --host" };

    if (positional.size() == 1)
    {
        juce::String error;
        options.uri = PairingUri::parse (positional[0], error);
        if (!options.uri.has_value())
            return Failure { exitUsage, "malformed pairing URI: " + error };
    }

    return options;
}

// Writes the received stream as 32-bit float WAV at the stream's rate and channel count.
class WavSink : public StreamRecorder::Sink
{
public:
    explicit WavSink (const juce::File& fileToWrite) : file (fileToWrite) {}

    bool canWrite()
    {
        file.deleteFile();
        return file.getParentDirectory().isDirectory() && file.create().wasOk();
    }

    void begin (const StreamRecorder::Format& format) override
    {
        channels = format.channels;
        auto stream = file.createOutputStream();
        if (stream == nullptr || !stream->setPosition (0) || !stream->truncate().wasOk())
            return;

        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), format.sampleRate, (unsigned int) channels, 32, {}, 0));
        if (writer != nullptr)
            stream.release();
    }

    // True when audio came but no WAV writer could be made for it.
    bool failedToBegin() const { return channels > 0 && writer == nullptr; }

    void write (const float* interleaved, int frames) override
    {
        if (writer == nullptr)
            return;

        scratch.setSize (channels, frames, false, false, true);
        for (int c = 0; c < channels; ++c)
        {
            auto* destination = scratch.getWritePointer (c);
            for (int f = 0; f < frames; ++f)
                destination[f] = interleaved[f * channels + c];
        }

        writer->writeFromAudioSampleBuffer (scratch, 0, frames);
    }

    void close()
    {
        writer.reset();
        channels = 0;
    }

private:
    juce::File file;
    int channels = 0;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::AudioBuffer<float> scratch;
};

// The phone's side of the protocol: discover or take the URI, pair, ask for a mode, start, keep
// alive, receive, disconnect.
class Listener
{
public:
    explicit Listener (Options optionsToUse) : options (std::move (optionsToUse)), buffer ((size_t) datagramBufferSize)
    {
    }

    int run()
    {
        const auto status = session();

        // A failed session leaves no empty or headless recording behind.
        if (status != exitOk && options.out != juce::File() && recorder.getCounters().packets == 0)
            options.out.deleteFile();

        return status;
    }

private:
    int session()
    {
        if (!socket.bindToPort (0))
            return fail ({ exitFailure, "cannot open a UDP socket" });

        int bytes = receiveBufferBytes;
#if JUCE_WINDOWS
        const auto handle = static_cast<SOCKET> (socket.getRawSocketHandle());
#else
        const auto handle = socket.getRawSocketHandle();
#endif
        setsockopt (handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*> (&bytes), sizeof (bytes));

        if (options.out != juce::File() && !sink.canWrite())
            return fail ({ exitFailure, "cannot write " + options.out.getFullPathName() });

        if (options.packetLog != juce::File())
        {
            options.packetLog.deleteFile();
            packetLog = options.packetLog.createOutputStream();
            if (packetLog == nullptr)
                return fail ({ exitFailure, "cannot write " + options.packetLog.getFullPathName() });
        }

        if (auto failure = locateAndPair())
            return fail (*failure);
        if (auto failure = negotiateMode())
        {
            send ({ (char) SonvaleWire::Disconnect });
            return fail (*failure);
        }

        auto failure = receiveStream();
        send ({ (char) SonvaleWire::Disconnect });
        recorder.finish();

        if (sink.failedToBegin() && !failure.has_value())
            failure = Failure { exitFailure, "cannot write " + options.out.getFullPathName() };

        sink.close();
        packetLog.reset();

        printSummary();
        writeReport (failure);

        if (failure.has_value())
            return fail (*failure);

        if (recorder.getCounters().packets == 0)
            return fail ({ exitFailure, "no audio received" });

        return exitOk;
    }

    std::optional<Failure> locatePlugin()
    {
        if (options.uri.has_value())
        {
            target = *options.uri;
            std::cout << "Pairing with " << target.host << ":" << target.port << " (session " << target.sessionId
                      << ")\n";
            return std::nullopt;
        }

        target.host = options.discoverHost;
        target.port = options.port;

        const auto reply = exchange ({ (char) SonvaleWire::Discover }, [] (const char* data, int size)
                                     { return SonvaleWire::parseDiscoverReply (data, size).has_value(); });
        if (!reply.has_value())
            return noAnswer ("Discover");

        const auto discovered = *SonvaleWire::parseDiscoverReply (reply->data(), (int) reply->size());
        target.sessionId = discovered.sessionId;
        target.token = discovered.token;

        std::cout << "Discovered \"" << discovered.displayName << "\" at " << target.host << ":" << target.port
                  << " (session " << discovered.sessionId << ", " << discovered.status << ", advertises "
                  << discovered.address << ")\n";
        return std::nullopt;
    }

    // Credentials learnt by discovery go stale when the host reloads the plug-in between the
    // discovery and the pairing (a new instance draws new ones), so a refusal then earns a fresh
    // discovery; credentials from a URI are the user's and a refusal of them is final.
    std::optional<Failure> locateAndPair()
    {
        constexpr int discoveryAttempts = 3;

        for (int attempt = 1;; ++attempt)
        {
            if (auto failure = locatePlugin())
                return failure;

            auto failure = pair();
            if (!failure.has_value() || failure->exitCode != exitRefused || options.uri.has_value()
                || attempt == discoveryAttempts)
                return failure;

            std::cout << "Pairing refused; discovering again\n";
        }
    }

    std::optional<Failure> pair()
    {
        const auto reply =
            exchange (SonvaleWire::buildPairRequest (target.sessionId, target.token), [] (const char* data, int size)
                      { return size >= 2 && data[0] == (char) SonvaleWire::PairReply; });
        if (!reply.has_value())
            return noAnswer ("PairRequest");

        if ((*reply)[1] != 1)
            return Failure { exitRefused, "pairing refused by " + plugInName() + ": session or token do not match" };

        std::cout << "Paired\n";
        return std::nullopt;
    }

    std::optional<Failure> negotiateMode()
    {
        if (options.mode < 0)
        {
            recorder.expect ({ target.sessionId, 1, -1 });
            return std::nullopt;
        }

        SonvaleWire::ModeChangeFields request;
        request.sessionId = target.sessionId;
        request.requestId = (juce::uint32) juce::Random::getSystemRandom().nextInt();
        request.mode = (juce::uint8) options.mode;
        request.format = SonvaleWire::Float32Pcm;
        request.token = target.token;

        const auto reply = exchange (SonvaleWire::buildModeChange (request),
                                     [&request] (const char* data, int size)
                                     {
                                         const auto ack = SonvaleWire::parseModeAck (data, size);
                                         return ack.has_value() && ack->requestId == request.requestId;
                                     });
        if (!reply.has_value())
            return noAnswer ("ModeChange");

        const auto ack = *SonvaleWire::parseModeAck (reply->data(), (int) reply->size());
        const auto modeName = SonvaleWire::modeLabel (SonvaleWire::modeInForce (ack.mode));

        std::cout << "Mode " << SonvaleWire::modeLabel ((SonvaleWire::AudioQualityMode) options.mode) << ": "
                  << ackStatusName (ack.status) << " (mode in force " << modeName << ", " << (int) ack.sampleRate
                  << " Hz, " << (int) ack.channels << " channel" << (ack.channels == 1 ? "" : "s") << ")\n";

        if (ack.status != SonvaleWire::Accepted || !ack.accepted)
            return Failure { exitRefused, juce::String ("mode change refused: ") + ackStatusName (ack.status) };

        recorder.expect ({ target.sessionId, 2, ack.mode });
        return std::nullopt;
    }

    std::optional<Failure> receiveStream()
    {
        send ({ (char) SonvaleWire::StartStream });

        const auto started = nowMs();
        const auto endAt = options.seconds > 0.0 ? started + options.seconds * 1000.0 : 0.0;
        auto lastAnswer = started;
        auto nextKeepAlive = started + keepAliveIntervalMs;
        auto nextStatus = started;

        recorder.onPacketPlaced = [this] (const StreamRecorder::PlacedPacket& packet)
        {
            if (packetLog != nullptr)
                *packetLog << juce::String (packet.sequence) << " " << juce::String (packet.firstFrame) << " "
                           << juce::String (packet.frames) << " " << juce::String (packet.arrivalMs, 3) << "\n";
        };

        std::optional<Failure> failure;

        while (!stopRequested)
        {
            auto now = nowMs();
            if (endAt > 0.0 && now >= endAt)
                break;

            if (now - lastAnswer > options.timeoutSeconds * 1000.0)
            {
                failure = noAnswer ("StartStream and KeepAlive");
                break;
            }

            if (now >= nextKeepAlive)
            {
                send ({ (char) SonvaleWire::KeepAlive });
                nextKeepAlive += keepAliveIntervalMs;
            }

            if (showsLiveStatus && now >= nextStatus)
            {
                printStatus();
                nextStatus = now + statusIntervalMs;
            }

            const auto waitMs = juce::jlimit (1, 20, (int) (juce::jmin (nextKeepAlive, nextStatus) - now));
            if (socket.waitUntilReady (true, waitMs) > 0)
                while (auto size = readFromPlugIn())
                {
                    const auto arrival = nowMs();
                    lastAnswer = arrival;
                    handleStreamDatagram (buffer.data(), size, arrival);
                }

            recorder.releaseOverdue (nowMs());
        }

        if (showsLiveStatus)
        {
            printStatus();
            std::cout << "\n";
        }

        return failure;
    }

    void handleStreamDatagram (const char* data, int size, double arrival)
    {
        const auto type = (juce::uint8) data[0];

        if (type == SonvaleWire::KeepAliveReply)
        {
            if (auto reply = SonvaleWire::parseKeepAliveReply (data, size))
                plugInState = reply->state;
            return;
        }

        if (type == SonvaleWire::AudioPacket || type == 'S')
            recorder.handlePacket (data, size, arrival);
    }

    // Sends the request and repeats it until an answer arrives or the time-out passes.
    template <typename IsAnswer>
    std::optional<SonvaleWire::Bytes> exchange (const SonvaleWire::Bytes& request, IsAnswer isAnswer)
    {
        const auto deadline = nowMs() + options.timeoutSeconds * 1000.0;
        auto nextSend = 0.0;

        for (auto now = nowMs(); now < deadline && !stopRequested; now = nowMs())
        {
            if (now >= nextSend)
            {
                send (request);
                nextSend = now + retryIntervalMs;
            }

            const auto waitMs = juce::jlimit (1, (int) retryIntervalMs, (int) (juce::jmin (deadline, nextSend) - now));
            if (socket.waitUntilReady (true, waitMs) <= 0)
                continue;

            while (auto size = readFromPlugIn())
                if (isAnswer (buffer.data(), size))
                    return SonvaleWire::Bytes (buffer.data(), buffer.data() + size);
        }

        return std::nullopt;
    }

    // One datagram from the plug-in's port, or 0 when none is waiting.
    int readFromPlugIn()
    {
        for (;;)
        {
            juce::String senderAddress;
            int senderPort = 0;
            const auto size = socket.read (buffer.data(), (int) buffer.size(), false, senderAddress, senderPort);

            if (size <= 0)
                return 0;

            if (senderPort == target.port)
                return size;
        }
    }

    void send (const SonvaleWire::Bytes& bytes)
    {
        socket.write (target.host, target.port, bytes.data(), (int) bytes.size());
    }

    juce::String plugInName() const { return target.host + ":" + juce::String (target.port); }

    Failure noAnswer (const juce::String& request) const
    {
        if (stopRequested)
            return { exitFailure, "interrupted" };

        return { exitNoAnswer, "no answer from " + plugInName() + " to " + request + " within "
                                   + juce::String (options.timeoutSeconds, 1) + " s" };
    }

    juce::String formatText() const
    {
        if (!recorder.hasFormat())
            return "waiting for audio";

        const auto& format = recorder.getFormat();
        return juce::String (format.sampleRate) + " Hz, " + juce::String (format.channels) + " ch, "
               + (format.protocol == 1
                      ? juce::String ("protocol 1")
                      : juce::String (SonvaleWire::modeLabel (SonvaleWire::modeInForce (format.modeCode))))
               + ", " + juce::String (format.packetFrames) + " frames/packet";
    }

    void printStatus()
    {
        const auto& counters = recorder.getCounters();
        std::cout << "\r" << SonvaleWire::connectionStateName (plugInState) << " | packets " << counters.packets
                  << " | lost " << counters.lost << " | reordered " << counters.reordered << " | CRC errors "
                  << counters.crcErrors << " | " << formatText() << "\x1b[K" << std::flush;
    }

    void printSummary()
    {
        const auto& counters = recorder.getCounters();
        const auto& format = recorder.getFormat();

        std::cout << "Received " << counters.packets << " packets: " << counters.lost << " lost, " << counters.reordered
                  << " reordered, " << counters.late << " late or duplicate, " << counters.crcErrors << " CRC errors, "
                  << counters.headerErrors << " header errors";
        if (counters.restarts > 0)
            std::cout << ", " << counters.restarts << " sequence restarts";
        std::cout << "\nStream: " << formatText() << "\n";

        if (options.out != juce::File() && recorder.hasFormat())
            std::cout << "Wrote " << counters.framesWritten << " frames ("
                      << juce::String ((double) counters.framesWritten / juce::jmax (1u, format.sampleRate), 3)
                      << " s) to " << options.out.getFullPathName() << "\n";
    }

    void writeReport (const std::optional<Failure>& failure)
    {
        if (options.report == juce::File())
            return;

        const auto& counters = recorder.getCounters();
        const auto& format = recorder.getFormat();
        auto* report = new juce::DynamicObject();
        report->setProperty ("packets", counters.packets);
        report->setProperty ("lost", counters.lost);
        report->setProperty ("reordered", counters.reordered);
        report->setProperty ("late", counters.late);
        report->setProperty ("crcErrors", counters.crcErrors);
        report->setProperty ("headerErrors", counters.headerErrors);
        report->setProperty ("restarts", counters.restarts);
        report->setProperty ("framesWritten", counters.framesWritten);
        report->setProperty ("sampleRate", (juce::int64) format.sampleRate);
        report->setProperty ("channels", format.channels);
        report->setProperty ("protocol", format.protocol);
        report->setProperty ("modeCode", format.modeCode);
        report->setProperty ("packetFrames", format.packetFrames);
        report->setProperty ("error", failure.has_value() ? failure->message : juce::String());

        options.report.replaceWithText (juce::JSON::toString (juce::var (report)));
    }

    int fail (const Failure& failure) const
    {
        std::cerr << "sonvale-listen: " << failure.message << "\n";
        return failure.exitCode;
    }

    Options options;
    PairingUri target;
    juce::DatagramSocket socket { false };
    std::vector<char> buffer;
    WavSink sink { options.out };
    StreamRecorder recorder { {}, options.out != juce::File() ? &sink : nullptr };
    std::unique_ptr<juce::FileOutputStream> packetLog;
    int plugInState = plugInStreamingState;
#if JUCE_WINDOWS
    const bool showsLiveStatus = _isatty (_fileno (stdout)) != 0;
#else
    const bool showsLiveStatus = isatty (STDOUT_FILENO) != 0;
#endif
};
} // namespace

int main (int argc, char** argv)
{
    auto parsed = parseOptions (argc, argv);

    if (auto* failure = std::get_if<Failure> (&parsed))
    {
        if (failure->message.isEmpty())
            printUsage();
        else
            std::cerr << "sonvale-listen: " << failure->message << " (--help for usage)\n";
        return failure->exitCode;
    }

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    Listener listener (std::get<Options> (parsed));
    return listener.run();
}
