/*
 * Command-line check of a recorded stream: it reads the sent and received WAV files, rejects them
 * if their channel counts or whole-number sample rates differ, then aligns the received audio with
 * findStart and compares it bit for bit with compareFrom, printing each result. When both logs are
 * given it also summarises packet latencies using the same alignment. The exit status is 0 only
 * for an exact match, 1 when audio differs or cannot be read, and 2 for bad arguments.
 */
#include "StreamComparison.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

namespace
{
void printUsage()
{
    std::cerr << "usage: sonvale-compare SENT.wav RECEIVED.wav [--block-log FILE --packet-log FILE]\n"
                 "  Finds where the received audio starts in the sent audio and checks that every received\n"
                 "  sample equals the sent one bit for bit. With the host's block log and the receiver's\n"
                 "  packet log it also reports the latency from processBlock to the packet's arrival.\n"
                 "exit status: 0 bit-exact, 1 different or unreadable, 2 bad arguments\n";
}

struct Recording
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
};

std::optional<Recording> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes the released stream; the true argument lets it delete the stream when the
    // file does not open as WAV.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    // AudioBuffer sizes are ints, so longer files are refused rather than truncated.
    if (reader == nullptr || reader->lengthInSamples > std::numeric_limits<int>::max())
        return std::nullopt;

    Recording recording;
    recording.sampleRate = reader->sampleRate;
    recording.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&recording.audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return recording;
}

juce::String describe (const juce::File& file, const Recording& recording)
{
    return file.getFileName() + ", " + juce::String (recording.sampleRate, 0) + " Hz, "
           + juce::String (recording.audio.getNumChannels()) + " channel(s), "
           + juce::String (recording.audio.getNumSamples()) + " frames";
}

juce::String milliseconds (double value) { return juce::String (value, 2) + " ms"; }
} // namespace

int main (int argc, char** argv)
{
    juce::ArgumentList arguments (argc, argv);
    juce::StringArray files;
    juce::File blockLog, packetLog;
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& text = arguments[i].text;
        // A log option takes the next argument as its path; given last with no path, it falls
        // through to the usage error.
        if ((text == "--block-log" || text == "--packet-log") && i + 1 < arguments.size())
            (text == "--block-log" ? blockLog : packetLog) = cwd.getChildFile (arguments[++i].text);
        else if (!text.startsWith ("--"))
            files.add (text);
        else
        {
            printUsage();
            return 2;
        }
    }

    // Exactly two WAV paths are needed, and the logs only as a pair: one without the other is an
    // error.
    if (files.size() != 2 || (blockLog == juce::File()) != (packetLog == juce::File()))
    {
        printUsage();
        return 2;
    }

    const auto sentFile = cwd.getChildFile (files[0]), receivedFile = cwd.getChildFile (files[1]);
    const auto sent = readWav (sentFile);
    const auto received = readWav (receivedFile);

    if (!sent.has_value() || !received.has_value())
    {
        std::cerr << "sonvale-compare: cannot read " << (sent.has_value() ? receivedFile : sentFile).getFullPathName()
                  << "\n";
        return 1;
    }

    std::cout << "Sent:      " << describe (sentFile, *sent) << "\n"
              << "Received:  " << describe (receivedFile, *received) << "\n";

    // Rates are compared after truncation to whole hertz, so 48000.0 and 48000.4 count as equal.
    if (sent->audio.getNumChannels() != received->audio.getNumChannels()
        || (juce::int64) sent->sampleRate != (juce::int64) received->sampleRate)
    {
        std::cout << "Bit-exact: no, the channel counts or sample rates differ\n";
        return 1;
    }

    const auto start = StreamComparison::findStart (sent->audio, received->audio);
    if (!start.has_value())
    {
        std::cout << "Bit-exact: no, the received audio does not begin anywhere in the sent audio\n";
        return 1;
    }

    const auto match = StreamComparison::compareFrom (sent->audio, received->audio, *start);
    std::cout << "Aligned:   the first received frame is sent frame " << *start << " ("
              << juce::String ((double) *start / sent->sampleRate, 3) << " s in)\n";

    if (match.isExact())
        std::cout << "Bit-exact: yes, all " << match.framesCompared << " received frames equal sent frames " << *start
                  << " to " << *start + match.framesCompared - 1 << "\n";
    else
        std::cout << "Bit-exact: no, " << match.mismatchedFrames << " of " << match.framesCompared
                  << " frames differ, the first at received frame " << match.firstMismatch << "\n";

    // packetLog is always set here too, by the pairing check above.
    if (blockLog != juce::File())
    {
        const auto latencies =
            StreamComparison::packetLatencies (StreamComparison::parseBlockLog (blockLog.loadFileAsString()),
                                               StreamComparison::parsePacketLog (packetLog.loadFileAsString()), *start);
        const auto oldest = StreamComparison::summarise (latencies.oldestSampleMs);
        const auto newest = StreamComparison::summarise (latencies.newestSampleMs);

        // Every counted packet adds to both lists, so the oldest count also stands for the newest.
        std::cout << "Latency:   processBlock to arrival over " << oldest.count << " packets: oldest sample median "
                  << milliseconds (oldest.median) << ", p99 " << milliseconds (oldest.p99) << ", max "
                  << milliseconds (oldest.max) << "; newest sample median " << milliseconds (newest.median) << ", p99 "
                  << milliseconds (newest.p99) << "\n";
    }

    // Only bit-exactness sets the status; latency figures never change it.
    return match.isExact() ? 0 : 1;
}
