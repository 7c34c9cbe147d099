/*
 * A command-line receiver that takes the phone's side of a UDP audio session. It finds or is told
 * the plug-in's address, pairs, optionally negotiates a mode, then asks for the stream and keeps
 * it alive until a time limit, a signal, or a silence longer than the time-out. Every datagram
 * from the plug-in's port feeds a StreamRecorder, which can write an in-order WAV through WavSink.
 * When playback is asked for, datagrams also feed a Playout engine rendered by a device or a
 * virtual output file. Listener::session runs these steps in order over one socket and one receive
 * buffer shared by exchange and readFromPlugIn.
 */
#include "ListenCommandLine.h"
#include "PairingUri.h"
#include "PlayoutOutput.h"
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
using namespace ListenCommandLine;

// This interval paces both the resending in exchange and the repeated StartStream, and it also
// caps how long exchange waits in one poll.
constexpr double retryIntervalMs = 250.0;
constexpr double keepAliveIntervalMs = 1000.0;
constexpr double statusIntervalMs = 250.0;
constexpr int datagramBufferSize = 65536;
// This is the starting value of plugInState, so the status line names this state until a
// KeepAliveReply reports another.
constexpr int plugInStreamingState = 2;

// Large enough to ride out a scheduling hiccup at high sample rates; the kernel caps it.
constexpr int receiveBufferBytes = 4 * 1024 * 1024;

// It is atomic because the signal handler sets it. The exchange and receive loops read it on each
// pass and end early once it is set.
std::atomic<bool> stopRequested { false };

void requestStop (int) { stopRequested = true; }

// Every deadline, arrival time and interval in this file uses this one millisecond clock.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

const char* ackStatusName (int status)
{
    static const char* const names[] = { "Accepted",        "SessionMismatch",   "TokenMismatch",
                                         "UnsupportedMode", "UnsupportedFormat", "NotPeer" };
    // The status indexes the table directly, and anything outside 0 to 5, such as -1 or 6, reads
    // "Unknown".
    return juce::isPositiveAndBelow (status, (int) std::size (names)) ? names[status] : "Unknown";
}

// Writes the received stream as 32-bit float WAV at the stream's rate and channel count.
class WavSink : public StreamRecorder::Sink
{
public:
    explicit WavSink (const juce::File& fileToWrite) : file (fileToWrite) {}

    // Any earlier file at the path is removed first. Creating an empty file then proves the path
    // is writable before pairing starts, while begin writes the real content later.
    bool canWrite()
    {
        file.deleteFile();
        return file.getParentDirectory().isDirectory() && file.create().wasOk();
    }

    void begin (const StreamRecorder::Format& format) override
    {
        // channels is set before the stream opens, so failedToBegin can tell that audio came even
        // when no writer results.
        channels = format.channels;
        auto stream = file.createOutputStream();
        // Position 0 and truncate drop whatever the file held, such as the empty file canWrite
        // created.
        if (stream == nullptr || !stream->setPosition (0) || !stream->truncate().wasOk())
            return;

        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), format.sampleRate, (unsigned int) channels, 32, {}, 0));
        // The JUCE writer takes ownership of the stream only when it is created. The stream is
        // therefore released only on success, and otherwise the unique_ptr deletes it.
        if (writer != nullptr)
            stream.release();
    }

    // True when audio came but no WAV writer could be made for it.
    bool failedToBegin() const { return channels > 0 && writer == nullptr; }

    void write (const float* interleaved, int frames) override
    {
        if (writer == nullptr)
            return;

        // The scratch buffer is reused between calls; its old content is not kept because every
        // sample is overwritten below.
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
        // Deleting the writer finishes the WAV file. Clearing channels makes failedToBegin false
        // afterwards.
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

        // A failed session leaves no empty or headless recording behind, of the stream or of what
        // the virtual output played.
        if (status != exitOk && options.out != juce::File() && recorder.getCounters().packets == 0)
            options.out.deleteFile();

        if (status != exitOk && options.playTo != juce::File()
            && (output == nullptr || output->report().framesPlayed == 0))
        {
            // The virtual output must be destroyed before its file is deleted.
            output.reset(); // closes the file
            options.playTo.deleteFile();
        }

        return status;
    }

private:
    int session()
    {
        // Port 0 lets the system pick any free local port; the plug-in answers to whatever port
        // the requests come from.
        if (!socket.bindToPort (0))
            return fail ({ exitFailure, "cannot open a UDP socket" });

        int bytes = receiveBufferBytes;
#if JUCE_WINDOWS
        const auto handle = static_cast<SOCKET> (socket.getRawSocketHandle());
#else
        const auto handle = socket.getRawSocketHandle();
#endif
        // The result is not checked. A refusal or a cap from the kernel leaves the default receive
        // buffer in place.
        setsockopt (handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*> (&bytes), sizeof (bytes));

        // canWrite is called only when a recording was asked for. It deletes any earlier recording
        // at that path.
        if (options.out != juce::File() && !sink.canWrite())
            return fail ({ exitFailure, "cannot write " + options.out.getFullPathName() });

        if (options.packetLog != juce::File())
        {
            options.packetLog.deleteFile();
            packetLog = options.packetLog.createOutputStream();
            if (packetLog == nullptr)
                return fail ({ exitFailure, "cannot write " + options.packetLog.getFullPathName() });
        }

        // The output opens before pairing, so a device or file that cannot be used ends the run
        // before the plug-in is contacted.
        if (options.plays())
            if (auto failure = openOutput())
                return fail (*failure);

        if (auto failure = locateAndPair())
            return fail (*failure);
        if (auto failure = negotiateMode())
        {
            // Pairing already succeeded here, so the plug-in is told to drop it before the session
            // ends.
            send ({ (char) SonvaleWire::Disconnect });
            return fail (*failure);
        }

        auto failure = receiveStream();
        // Disconnect is sent whether receiving ended normally or failed. finish then places every
        // held packet and fills the gaps with silence before the sink closes.
        send ({ (char) SonvaleWire::Disconnect });
        recorder.finish();

        if (output != nullptr)
        {
            output->stop();
            // A disk shortfall becomes the failure only when receiving itself did not fail first.
            if (output->report().framesNotWritten > 0 && !failure.has_value())
                failure = Failure { exitFailure, "the disk fell behind: " + options.playTo.getFullPathName()
                                                     + " misses some of what was played" };
        }

        if (sink.failedToBegin() && !failure.has_value())
            failure = Failure { exitFailure, "cannot write " + options.out.getFullPathName() };

        // The WAV and packet log are closed before the summary, so the files are complete when the
        // report is written.
        sink.close();
        packetLog.reset();

        printSummary();
        writeReport (failure);

        if (failure.has_value())
            return fail (*failure);

        // A session that ends cleanly but placed no packet still fails.
        if (recorder.getCounters().packets == 0)
            return fail ({ exitFailure, "no audio received" });

        return exitOk;
    }

    // The output comes first: its rate and buffer size are what the engine is made for.
    std::optional<Failure> openOutput()
    {
        juce::String error;
        // A playTo file selects a virtual output with the chosen rate, callback size and clock
        // offset; otherwise the named device is opened.
        output = options.playTo != juce::File() ? Playout::openVirtualOutput (
                     options.playTo, options.deviceRate, options.callbackFrames, options.clockPpm, error)
                                                : Playout::openDevice (options.device, error);
        if (output == nullptr)
            return Failure { exitFailure, error };

        sonvale_receiver_config config {};
        config.output_sample_rate = output->getSampleRate();
        config.output_channels = output->getChannels();
        config.frames_per_callback = output->getCallbackFrames();
        // Any positive fixed delay selects fixed mode; zero or less leaves the engine adaptive.
        config.delay_mode = options.fixedDelayMs > 0.0 ? SONVALE_RECEIVER_DELAY_FIXED : SONVALE_RECEIVER_DELAY_ADAPTIVE;
        config.fixed_delay_ms = options.fixedDelayMs;

        engine = Playout::Engine::create (config, error);
        if (engine == nullptr)
            return Failure { exitFailure, "cannot play " + juce::String (config.output_sample_rate) + " Hz, "
                                              + juce::String (config.output_channels) + " channels, "
                                              + juce::String (config.frames_per_callback)
                                              + "-frame callbacks: " + error };

        const auto report = output->report();
        std::cout << "Playing on " << report.name << ": " << report.sampleRate << " Hz, " << report.channels
                  << " channel" << (report.channels == 1 ? "" : "s") << ", " << report.callbackFrames
                  << "-frame callbacks"
                  << (options.fixedDelayMs > 0.0 ? ", fixed delay " + juce::String (options.fixedDelayMs) + " ms"
                                                 : juce::String (", adaptive delay"))
                  << std::endl;
        return std::nullopt;
    }

    std::optional<Failure> locatePlugin()
    {
        if (options.uri.has_value())
        {
            // A URI supplies host, port, session and token together, so no discovery is sent.
            target = *options.uri;
            std::cout << "Pairing with " << target.host << ":" << target.port << " (session " << target.sessionId
                      << ")\n";
            return std::nullopt;
        }

        target.host = options.discoverHost;
        target.port = options.port;

        // Replies that do not parse as a discover reply are skipped. The accepted reply is parsed
        // again below to read its fields.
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

        // Another discovery happens only for a refusal of discovered credentials, up to three
        // rounds. Any other result, or any result for URI credentials, is returned at once.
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
            // With no mode asked, only protocol 1 packets of this session are accepted, in any
            // mode.
            recorder.expect ({ target.sessionId, 1, -1 });
            return std::nullopt;
        }

        SonvaleWire::ModeChangeFields request;
        request.sessionId = target.sessionId;
        // The random request id lets the predicate below ignore acks that answer some other
        // request.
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

        // From here the recorder accepts only protocol 2 packets in the mode the plug-in reports
        // in force.
        recorder.expect ({ target.sessionId, 2, ack.mode });
        return std::nullopt;
    }

    std::optional<Failure> receiveStream()
    {
        send ({ (char) SonvaleWire::StartStream });

        const auto started = nowMs();
        // With no duration given, endAt stays 0 and the loop runs until a stop signal, a time-out
        // or an output failure.
        const auto endAt = options.seconds > 0.0 ? started + options.seconds * 1000.0 : 0.0;
        auto lastAnswer = started;
        auto nextKeepAlive = started + keepAliveIntervalMs;
        auto nextStart = started + retryIntervalMs;
        auto nextStatus = started;

        // The callback runs for each packet the recorder places, in sequence order, so
        // firstSequence and lastSequence bound what was recorded.
        recorder.onPacketPlaced = [this] (const StreamRecorder::PlacedPacket& packet)
        {
            if (!firstSequence.has_value())
                firstSequence = packet.sequence;
            lastSequence = packet.sequence;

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

            // lastAnswer moves on any datagram from the plug-in's port, including keep-alive
            // replies, so a stream stalled by the plug-in ends here.
            if (now - lastAnswer > options.timeoutSeconds * 1000.0)
            {
                failure = noAnswer ("StartStream and KeepAlive");
                break;
            }

            if (now >= nextKeepAlive)
            {
                send ({ (char) SonvaleWire::KeepAlive });
                // The next keep-alive is advanced by the interval rather than set from now, so
                // keep-alives stay on a one-second grid.
                nextKeepAlive += keepAliveIntervalMs;
            }

            // On a lossy network the start request itself may be lost; it is repeated until audio comes.
            if (!audioArrived && now >= nextStart)
            {
                send ({ (char) SonvaleWire::StartStream });
                nextStart = now + retryIntervalMs;
            }

            if (showsLiveStatus && now >= nextStatus)
            {
                printStatus();
                nextStatus = now + statusIntervalMs;
            }

            // The wait lasts until the soonest pending event, clamped to 1 to 20 ms so the end
            // time and releaseOverdue are checked often. For example, a keep-alive due in 7 ms
            // gives 7, and one already overdue gives 1.
            const auto waitMs = juce::jlimit (
                1, 20, (int) (juce::jmin (nextKeepAlive, nextStatus, audioArrived ? nextKeepAlive : nextStart) - now));
            if (socket.waitUntilReady (true, waitMs) > 0)
                while (auto size = readFromPlugIn())
                {
                    const auto arrival = nowMs();
                    lastAnswer = arrival;
                    handleStreamDatagram (buffer.data(), size, arrival);
                }

            if (outputFailure.has_value())
            {
                failure = outputFailure;
                break;
            }

            // Each pass lets held packets older than 100 ms force out the gaps in front of them.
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
        // readFromPlugIn returns only positive sizes, so data[0] exists.
        const auto type = (juce::uint8) data[0];

        if (engine != nullptr)
        {
            // Every datagram from the plug-in goes to the engine, with its arrival time converted
            // from milliseconds to seconds.
            engine->push (data, (size_t) size, arrival * 0.001);

            // The output starts with the stream, so that its callbacks count from the first packet.
            if (!outputStarted && SonvaleWire::parseAudioPacket (data, size).has_value())
            {
                juce::String error;
                outputStarted = true;
                if (!output->start (*engine, error))
                    outputFailure = Failure { exitFailure, "the output did not start: " + error };
            }
        }

        if (type == SonvaleWire::KeepAliveReply)
        {
            if (auto reply = SonvaleWire::parseKeepAliveReply (data, size))
                plugInState = reply->state;
            return;
        }

        // audioArrived becomes true only once a packet is accepted, which stops the StartStream
        // retries.
        if (type == SonvaleWire::AudioPacket || type == 'S')
            audioArrived |= recorder.handlePacket (data, size, arrival) == StreamRecorder::Verdict::accepted;
    }

    // Sends the request and repeats it until an answer arrives or the time-out passes.
    template <typename IsAnswer>
    std::optional<SonvaleWire::Bytes> exchange (const SonvaleWire::Bytes& request, IsAnswer isAnswer)
    {
        const auto deadline = nowMs() + options.timeoutSeconds * 1000.0;
        // With nextSend at 0, the first pass sends at once.
        auto nextSend = 0.0;

        for (auto now = nowMs(); now < deadline && !stopRequested; now = nowMs())
        {
            if (now >= nextSend)
            {
                send (request);
                nextSend = now + retryIntervalMs;
            }

            // The wait lasts until the next resend or the deadline, whichever comes first, clamped
            // to 1 to 250 ms.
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
            // The read does not block, so an empty queue returns 0 or less at once.
            const auto size = socket.read (buffer.data(), (int) buffer.size(), false, senderAddress, senderPort);

            if (size <= 0)
                return 0;

            // Only the sender's port is compared. Datagrams from any other port are dropped and
            // the loop reads again.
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
        // A signal during a wait is reported as an interruption with the general failure code
        // instead of a time-out.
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
        // protocol 1 streams carry no mode, so only protocol 2 names the mode in force.
        return juce::String (format.sampleRate) + " Hz, " + juce::String (format.channels) + " ch, "
               + (format.protocol == 1
                      ? juce::String ("protocol 1")
                      : juce::String (SonvaleWire::modeLabel (SonvaleWire::modeInForce (format.modeCode))))
               + ", " + juce::String (format.packetFrames) + " frames/packet";
    }

    void printStatus()
    {
        if (engine != nullptr)
        {
            // What a listener hears: how far behind the sender, where that is steered, how fast the
            // clock correction runs, and what went missing.
            const auto stats = engine->getStats();
            // "\r" returns to the start of the line and "\x1b[K" erases what is left of it, so
            // each update rewrites one terminal line.
            std::cout << "\r" << SonvaleWire::connectionStateName (plugInState) << " | delay "
                      << juce::String (stats.delay_ms, 1) << " ms (target " << juce::String (stats.target_delay_ms, 1)
                      << ") | ratio " << (stats.ratio_ppm >= 0.0 ? "+" : "") << juce::String (stats.ratio_ppm, 1)
                      << " ppm | late " << stats.packets_late << " lost " << stats.packets_lost << " concealed "
                      << stats.packets_concealed << " | silent callbacks " << stats.callbacks_silent << " | "
                      << formatText() << "\x1b[K" << std::flush;
            return;
        }

        const auto& counters = recorder.getCounters();
        // Without an engine, the line shows the recorder's own counters instead of playback
        // figures.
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

        if (engine != nullptr)
        {
            const auto stats = engine->getStats();
            const auto played = output->report();
            std::cout << "Played " << played.callbacks << " callbacks (" << played.framesPlayed << " frames, "
                      << stats.callbacks_silent << " silent): delay p50 " << juce::String (stats.delay_p50_ms, 1)
                      << " ms, p99 " << juce::String (stats.delay_p99_ms, 1) << " ms, target "
                      << juce::String (stats.target_delay_ms, 1) << " ms, ratio " << juce::String (stats.ratio_ppm, 1)
                      << " ppm; " << stats.packets_late << " late, " << stats.packets_lost << " lost, "
                      << stats.packets_concealed << " concealed, " << stats.packets_duplicate << " duplicate\n";
        }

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
        // The DynamicObject is reference-counted once wrapped in a var, which then owns it.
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
        report->setProperty ("firstSequence",
                             firstSequence.has_value() ? juce::var ((juce::int64) *firstSequence) : juce::var());
        // lastSequence is written as null under the same condition as firstSequence, because it is
        // meaningful only after a packet was placed.
        report->setProperty ("lastSequence",
                             firstSequence.has_value() ? juce::var ((juce::int64) lastSequence) : juce::var());
        if (engine != nullptr)
        {
            report->setProperty ("engine", engineReport (engine->getStats()));
            report->setProperty ("output", outputReport (output->report()));
        }
        report->setProperty ("error", failure.has_value() ? failure->message : juce::String());

        // The JSON text replaces whatever the report file held before.
        options.report.replaceWithText (juce::JSON::toString (juce::var (report)));
    }

    static juce::var engineReport (const sonvale_receiver_stats& stats)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("packetsReceived", (juce::int64) stats.packets_received);
        object->setProperty ("packetsLate", (juce::int64) stats.packets_late);
        object->setProperty ("packetsLost", (juce::int64) stats.packets_lost);
        object->setProperty ("packetsConcealed", (juce::int64) stats.packets_concealed);
        object->setProperty ("packetsDuplicate", (juce::int64) stats.packets_duplicate);
        object->setProperty ("packetsInvalid", (juce::int64) stats.packets_invalid);
        object->setProperty ("callbacks", (juce::int64) stats.callbacks);
        object->setProperty ("callbacksSilent", (juce::int64) stats.callbacks_silent);
        object->setProperty ("resyncs", (juce::int64) stats.resyncs);
        object->setProperty ("delayMs", stats.delay_ms);
        object->setProperty ("delayP50Ms", stats.delay_p50_ms);
        object->setProperty ("delayP99Ms", stats.delay_p99_ms);
        object->setProperty ("targetDelayMs", stats.target_delay_ms);
        object->setProperty ("ratioPpm", stats.ratio_ppm);
        object->setProperty ("driftPpm", stats.drift_ppm);
        object->setProperty ("packetsDropped", (juce::int64) stats.packets_dropped);
        object->setProperty ("streamSampleRate", (juce::int64) stats.stream_sample_rate);
        object->setProperty ("streamChannels", stats.stream_channels);
        object->setProperty ("locked", stats.locked != 0);
        return object;
    }

    static juce::var outputReport (const Playout::OutputReport& report)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("name", report.name);
        object->setProperty ("sampleRate", report.sampleRate);
        object->setProperty ("callbackFrames", report.callbackFrames);
        object->setProperty ("channels", report.channels);
        object->setProperty ("clockPpm", report.clockPpm);
        object->setProperty ("callbacks", report.callbacks);
        object->setProperty ("lateCallbacks", report.lateCallbacks);
        object->setProperty ("framesPlayed", report.framesPlayed);
        object->setProperty ("framesNotWritten", report.framesNotWritten);
        return object;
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
    // The sink is declared after options and the recorder after the sink, so both members exist
    // when these initialisers read them. negotiateMode later replaces the empty expectation.
    StreamRecorder recorder { {}, options.out != juce::File() ? &sink : nullptr };
    std::unique_ptr<juce::FileOutputStream> packetLog;
    int plugInState = plugInStreamingState;
    bool audioArrived = false;
    std::optional<juce::uint32> firstSequence;
    juce::uint32 lastSequence = 0;

    // Destroyed output first: its callbacks render from the engine.
    std::unique_ptr<Playout::Engine> engine;
    // The output is declared after the engine so it is destroyed first.
    std::unique_ptr<Playout::Output> output;
    bool outputStarted = false;
    std::optional<Failure> outputFailure;
#if JUCE_WINDOWS
    // The live status line is printed only when stdout is a terminal, so redirected output gets
    // just the summary.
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
        // A failure with no message prints usage. Any other failure prints the message with a
        // pointer to --help.
        if (failure->message.isEmpty())
            printUsage();
        else
            std::cerr << "sonvale-listen: " << failure->message << " (--help for usage)\n";
        return failure->exitCode;
    }

    const auto& options = std::get<Options> (parsed);
    // Listing devices ends the run before any socket is opened.
    if (options.listDevices)
    {
        const auto devices = Playout::listDevices();
        for (auto& line : devices)
            std::cout << line << "\n";
        if (devices.isEmpty())
            std::cout << "no audio output devices\n";
        return exitOk;
    }

    // Both signals only set the flag, so the loops end and the listener still disconnects,
    // finishes the recording and reports.
    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    Listener listener (options);
    return listener.run();
}
