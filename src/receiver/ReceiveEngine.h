#pragma once

#include "ArrivalClock.h"
#include "DriftResampler.h"
#include "PacketQueue.h"
#include "RateConverter.h"
#include "sonvale_receiver.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace SonvaleReceiver
{
// The receive engine behind sonvale_receiver.h. push () checks a datagram and queues its samples;
// render () does everything else on the audio side: placement, clock estimation, delay control,
// concealment, resampling and the counters. No socket, thread or clock of its own.
class ReceiveEngine
{
public:
    static constexpr double maxDelaySeconds = 0.25;
    static constexpr double pauseSeconds = 0.5; // no packet for this long: the sender stopped
    static constexpr double fadeSeconds = 0.0025;
    static constexpr int maxCallbackFrames = 8192;
    static constexpr int maxStreamChannels = 8;
    static constexpr int minPacketFrames = 16;

    static const char* configError (const sonvale_receiver_config& config) noexcept;

    explicit ReceiveEngine (const sonvale_receiver_config& config);

    bool isValid() const noexcept { return converter->isValid(); }

    void push (const void* datagram, size_t size, double arrivalSeconds) noexcept;
    void render (float* interleaved, int frames, double callbackSeconds) noexcept;
    void getStats (sonvale_receiver_stats& stats) const noexcept;

private:
    struct StreamFormat
    {
        std::uint16_t sessionId = 0;
        int protocol = 0;
        std::uint32_t sampleRate = 0;
        int channels = 0;
        int frames = 0;

        bool operator== (const StreamFormat& other) const noexcept
        {
            return sessionId == other.sessionId && protocol == other.protocol && sampleRate == other.sampleRate
                   && channels == other.channels && frames == other.frames;
        }
    };

    enum class State
    {
        idle,    // no stream, or it stopped
        preroll, // a stream began; its first frame is not due yet
        playing
    };

    // The delay the buffer needs, learnt from how late packets arrive against the earliest-arrival
    // line: raised at once by a late packet, forgotten only after ten minutes of calm.
    class DelayTarget
    {
    public:
        void reset() noexcept;
        void addLateness (double lateness, double arrival) noexcept;
        double lateDelay() const noexcept; // the lateness to cover, with headroom

    private:
        static constexpr double bucketSeconds = 10.0;
        static constexpr int buckets = 60;             // ten minutes
        static constexpr double episodeSeconds = 0.02; // later than this is a stall, not jitter

        struct Bucket
        {
            double maxLateness = 0.0;
            int episodes = 0;
        };

        std::array<Bucket, buckets> history {};
        double bucketStart = 0.0, lastEpisode = -1.0e9;
        int current = 0;
        bool started = false;
    };

    // Playout delays since the last restart, in 0.01 ms bins: fine enough to tell a delay just under
    // a goal from one just over it.
    class DelayHistogram
    {
    public:
        void reset() noexcept;
        void add (double seconds) noexcept;
        double percentile (double fraction) const noexcept;

    private:
        static constexpr double binsPerSecond = 100000.0;
        static constexpr int bins = 40000; // 400 ms
        std::array<std::uint32_t, bins> counts {};
        std::uint64_t total = 0;
    };

    // Writer-side copy of the counters, published with a sequence lock in 64-bit atomic words.
    struct PublishedStats
    {
        static constexpr size_t words = (sizeof (sonvale_receiver_stats) + 7) / 8;
        std::atomic<std::uint32_t> sequence { 0 };
        std::array<std::atomic<std::uint64_t>, words> data {};
    };

    void acceptPacket (const PacketSlot& slot) noexcept;
    void startStream (const PacketSlot& slot) noexcept;
    void stopStream() noexcept;
    void renderBlock (float* out, int frames, double now) noexcept;
    void placeStream (double now) noexcept;
    void steer (double now, int frames) noexcept;
    void fillIntermediate (std::int64_t needEnd) noexcept;
    void pullFrames (float* destination, int count) noexcept;
    void concealFrame (const float* source, float* destination) noexcept;
    double feedPositionOf (double intermediatePosition) const noexcept;
    double structuralDelay() const noexcept;
    double targetDelay() const noexcept;
    void publish (double now) noexcept;

    // Configuration.
    const double outputRate;
    const int outputChannels;
    const int callbackFrames;
    const bool fixedDelay;
    const double fixedDelaySeconds;

    PacketQueue queue;
    std::atomic<std::uint64_t> invalidPackets { 0 }, droppedPackets { 0 };

    // The stream, in frames counted from its first packet's first frame.
    State state = State::idle;
    StreamFormat format;
    std::int64_t lastSequence = 0; // extended past 32 bits
    std::int64_t sequenceOrigin = 0;
    std::int64_t timestampOffset = 0; // time stamp minus end position of the first packet
    std::int64_t highestSlot = -1;
    double lastArrival = 0.0;
    int pendingMissed = 0; // places played while nothing later had arrived yet
    std::uint64_t pendingDryCallbacks = 0;
    std::int64_t lastMissedSlot = -1;
    int dryRun = 0;
    std::int64_t streamOffset = 0; // feed position of the stream's frame 0
    int fadeFrames = 1;

    // Frames as they arrived, in the output's channel layout, and which packet holds each place.
    static constexpr int bufferFrames = 1 << 17;
    static constexpr int slotCount = bufferFrames / minPacketFrames;
    std::vector<float> buffer;
    std::vector<std::int64_t> slotHeld, slotConcealed;

    ArrivalClock clock;
    double driftRatio = 1.0;
    bool haveDrift = false;
    DelayTarget delayTarget;
    DelayHistogram delayHistogram;

    // Concealment: the last frames handed on, read backwards and faded out across a gap.
    std::int64_t feedPosition = 0;
    bool lastWasPresent = false;
    int fadeInPosition = 0, mirrorPosition = 0;
    bool mirrorActive = false;
    std::vector<float> fadeCurve, history, mirror;
    int historyNext = 0;
    bool blockRanDry = false;

    // Rate conversion to the output's nominal rate (only when the rates differ), then the drift.
    std::unique_ptr<RateConverter> converter;
    bool converterActive = false, converterPending = false;
    std::vector<float> pulled;
    double mapFeedOrigin = 0.0, mapStep = 1.0; // feed position of intermediate frame mapStart
    std::int64_t mapStart = 0;

    DriftResampler driftResampler;
    std::vector<float> intermediate;
    std::int64_t intermediateBase = 0, intermediateEnd = 0;
    double readPosition = 0.0; // in intermediate frames
    double ratio = 1.0, correction = 0.0, integral = 0.0;
    double delayNow = 0.0;

    // Counters owned by the audio side.
    sonvale_receiver_stats counters {};
    std::uint64_t lateOfConcealed = 0;
    double lastPercentileTime = -1.0e9;
    PublishedStats published;
};
} // namespace SonvaleReceiver
