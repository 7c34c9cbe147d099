#pragma once

#include "SonvaleWire.h"

#include <functional>
#include <map>
#include <vector>

// Turns the audio packets a phone receives into one in-order stream: it checks every packet, puts
// packets that arrive out of order back in place within a small window, and stands in silence
// for those that never arrive intact, so that the recording keeps its timing.
class StreamRecorder
{
public:
    // What the packets must carry: the pairing's session, and the layout and mode that the
    // mode negotiation settled (protocol 1 and any mode when none was agreed).
    struct Expectation
    {
        juce::uint16 sessionId = 0;
        int protocol = 1;
        int modeCode = -1;
    };

    struct Format
    {
        juce::uint32 sampleRate = 0;
        int channels = 0;
        int protocol = 0;
        int modeCode = 0;
        int packetFrames = 0;
    };

    struct Counters
    {
        juce::int64 packets = 0;       // intact packets placed in the stream
        juce::int64 lost = 0;          // sequence numbers that never arrived intact; silence stands in
        juce::int64 reordered = 0;     // arrived after a packet with a higher sequence number
        juce::int64 late = 0;          // arrived after their place was passed, or twice; dropped
        juce::int64 crcErrors = 0;     // payload does not match its CRC; dropped
        juce::int64 headerErrors = 0;  // malformed, or a field other than expected; dropped
        juce::int64 restarts = 0;      // the sequence jumped too far to be a gap; counting began again
        juce::int64 framesWritten = 0; // audio and silence
    };

    struct PlacedPacket
    {
        juce::uint32 sequence = 0;
        juce::int64 firstFrame = 0; // in the recording
        int frames = 0;
        double arrivalMs = 0.0;
        juce::uint64 timestamp = 0;
    };

    // Where the in-order audio goes; silence arrives as zeros.
    struct Sink
    {
        virtual ~Sink() = default;
        virtual void begin (const Format& format) = 0;
        virtual void write (const float* interleaved, int frames) = 0;
    };

    enum class Verdict
    {
        accepted,
        late,
        crcError,
        headerError
    };

    static constexpr int reorderWindowPackets = 32;
    static constexpr double maxHoldMs = 100.0;
    static constexpr juce::int64 maxGapPackets = 1 << 16;

    explicit StreamRecorder (Expectation expectation, Sink* sink = nullptr);

    void expect (Expectation newExpectation) { expectation = newExpectation; }

    Verdict handlePacket (const char* data, int size, double arrivalMs);

    // Gives up on missing packets that held ones have waited for longer than maxHoldMs.
    void releaseOverdue (double nowMs);

    // Places everything still held, with silence for the gaps; called once the stream has ended.
    void finish();

    bool hasFormat() const noexcept { return format.channels > 0; }
    const Format& getFormat() const noexcept { return format; }
    const Counters& getCounters() const noexcept { return counters; }

    std::function<void (const PlacedPacket&)> onPacketPlaced;

private:
    struct HeldPacket
    {
        SonvaleWire::AudioPacketHeader header;
        std::vector<float> samples;
        double arrivalMs = 0.0;
    };

    bool headerIsExpected (const SonvaleWire::ParsedAudioPacket& packet, const char* data) const;
    juce::int64 extendSequence (juce::uint32 sequence) const noexcept;
    void placeReadyPackets();
    void fillGapUpTo (juce::int64 sequence);
    void place (const HeldPacket& packet, juce::uint32 sequence);
    void writeSilence (int frames);

    Expectation expectation;
    Sink* sink = nullptr;
    Format format;
    Counters counters;

    juce::int64 nextSequence = 0;
    juce::int64 highestSequence = -1;
    std::map<juce::int64, HeldPacket> held;
    std::vector<float> silence;
};
