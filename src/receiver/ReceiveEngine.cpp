#include "ReceiveEngine.h"

#include "SonvaleWireCore.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace SonvaleReceiver
{
namespace
{
// Delay control: the ratio's departure from the clock estimate follows the delay error with a
// time constant of 1 / proportionalGain, eased over correctionSeconds, growing the delay at up to
// 1 % (10 ms a second) and shrinking it at up to 0.05 % (0.5 ms a second).
constexpr double proportionalGain = 0.5;
constexpr double integralGain = 0.02;
constexpr double correctionSeconds = 1.0;
constexpr double maxGrow = 0.01;
constexpr double maxShrink = 0.0005;
constexpr double integralBand = 0.002;
constexpr double safetyMarginSeconds = 0.0003;
constexpr double unsettledMarginSeconds = 0.003; // while the arrival line is still a guess

// A time stamp that moves against the sequence by more than this means the sender dropped or
// skipped audio: what follows is a new stretch of sound.
constexpr std::int64_t timestampJumpFrames = 16384;

constexpr int maxFadeFrames = 1024;
constexpr std::uint32_t minStreamRate = 8000, maxStreamRate = 384000;
constexpr int defaultResamplerQuality = 5; // ~100 dB stop band, under 1 % of a core with the drift stage

constexpr double pi = 3.14159265358979323846;
constexpr float maxSampleLevel = 1000.0f; // 60 dB above full scale
} // namespace

const char* ReceiveEngine::configError (const sonvale_receiver_config& config) noexcept
{
    if (!(config.output_sample_rate >= 8000.0 && config.output_sample_rate <= 192000.0))
        return "output_sample_rate must be from 8000 to 192000 Hz";
    if (std::floor (config.output_sample_rate) != config.output_sample_rate)
        return "output_sample_rate must be a whole number of Hz";
    if (config.output_channels < 1 || config.output_channels > maxOutputChannels)
        return "output_channels must be 1 or 2";
    if (config.frames_per_callback < 1 || config.frames_per_callback > maxCallbackFrames)
        return "frames_per_callback must be from 1 to 8192";
    if (config.delay_mode != SONVALE_RECEIVER_DELAY_ADAPTIVE && config.delay_mode != SONVALE_RECEIVER_DELAY_FIXED)
        return "delay_mode must be SONVALE_RECEIVER_DELAY_ADAPTIVE or SONVALE_RECEIVER_DELAY_FIXED";
    if (config.delay_mode == SONVALE_RECEIVER_DELAY_FIXED
        && !(config.fixed_delay_ms > 0.0 && config.fixed_delay_ms <= maxDelaySeconds * 1000.0))
        return "fixed_delay_ms must be above 0 and at most 250";
    if (config.resampler_quality < 0 || config.resampler_quality > 10)
        return "resampler_quality must be from 0 (the default) to 10";
    return nullptr;
}

ReceiveEngine::ReceiveEngine (const sonvale_receiver_config& config)
    : outputRate (config.output_sample_rate), outputChannels (config.output_channels),
      callbackFrames (config.frames_per_callback), fixedDelay (config.delay_mode == SONVALE_RECEIVER_DELAY_FIXED),
      fixedDelaySeconds (config.fixed_delay_ms / 1000.0), buffer ((size_t) (bufferFrames * config.output_channels)),
      slotHeld ((size_t) slotCount, -1), slotConcealed ((size_t) slotCount, -1), fadeCurve ((size_t) maxFadeFrames),
      history ((size_t) (maxFadeFrames * config.output_channels)),
      mirror ((size_t) (maxFadeFrames * config.output_channels)),
      converter (std::make_unique<RateConverter> (config.output_channels, (std::uint32_t) config.output_sample_rate,
                                                  config.resampler_quality > 0 ? config.resampler_quality
                                                                               : defaultResamplerQuality)),
      pulled ((size_t) ((maxCallbackFrames * 8 + 64) * config.output_channels)),
      intermediate ((size_t) ((2 * maxCallbackFrames + 4096) * config.output_channels))
{
    // The first output frames read zeros behind and ahead of the position.
    readPosition = DriftResampler::halfTaps - 1;
}

void ReceiveEngine::push (const void* datagram, size_t size, double arrivalSeconds) noexcept
{
    if (datagram == nullptr || size == 0 || size > (size_t) INT_MAX)
        return;

    const auto* data = static_cast<const char*> (datagram);
    const auto length = (int) size;
    if (!SonvaleWire::looksLikeAudioPacket (data, length))
        return; // control replies and anything else on the socket are not ours

    const auto packet = SonvaleWire::parseAudioPacket (data, length);
    const auto servable = [&] (const SonvaleWire::AudioPacketHeader& header)
    {
        return header.channels >= 1 && header.channels <= maxStreamChannels && header.frames >= minPacketFrames
               && header.frames <= maxPacketFrames && header.sampleRate >= minStreamRate
               && header.sampleRate <= maxStreamRate && header.sampleRate <= outputRate * 8.0
               && header.sampleRate * 8.0 >= outputRate;
    };

    if (!packet.has_value() || !packet->crcMatches || !SonvaleWire::constantFieldsMatch (*packet, data)
        || !servable (packet->header) || !std::isfinite (arrivalSeconds))
    {
        invalidPackets.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    auto* slot = queue.beginWrite();
    if (slot == nullptr)
    {
        droppedPackets.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    const auto& header = packet->header;
    slot->arrivalSeconds = arrivalSeconds;
    slot->timestamp = header.timestamp;
    slot->sequence = header.sequence;
    slot->sampleRate = header.sampleRate;
    slot->sessionId = header.sessionId;
    slot->protocol = header.protocol;
    slot->channels = header.channels;
    slot->frames = header.frames;

    // Into the output's layout here, off the audio thread: mono is doubled, stereo folded for a
    // mono output, channels past the second left out. A sample that is not a number, or beyond
    // any sound, would ring through the resampler for a while: it becomes silence or the limit.
    const auto streamChannels = (size_t) header.channels;
    const auto sampleAt = [&] (size_t index)
    {
        const auto value = SonvaleWire::payloadSample (packet->payload, index);
        return std::isfinite (value) ? std::clamp (value, -maxSampleLevel, maxSampleLevel) : 0.0f;
    };
    for (size_t frame = 0; frame < (size_t) header.frames; ++frame)
    {
        const auto first = sampleAt (frame * streamChannels);
        const auto second = streamChannels > 1 ? sampleAt (frame * streamChannels + 1) : first;
        if (outputChannels == 2)
        {
            slot->samples[2 * frame] = first;
            slot->samples[2 * frame + 1] = second;
        }
        else
        {
            slot->samples[frame] = 0.5f * (first + second);
        }
    }

    queue.finishWrite();
}

void ReceiveEngine::render (float* interleaved, int frames, double callbackSeconds) noexcept
{
    if (interleaved == nullptr || frames <= 0)
        return;

    while (const auto* slot = queue.beginRead())
    {
        acceptPacket (*slot);
        queue.finishRead();
    }

    blockRanDry = false;
    for (int done = 0; done < frames;)
    {
        const auto count = std::min (frames - done, maxCallbackFrames);
        renderBlock (interleaved + (size_t) done * (size_t) outputChannels, count,
                     std::isfinite (callbackSeconds) ? callbackSeconds + done / outputRate : lastArrival);
        done += count;
    }

    // Running dry is an underrun only if the stream goes on; if the sender has stopped, it was
    // the stream's end. So it counts once a later packet arrives.
    ++counters.callbacks;
    if (blockRanDry)
        ++pendingDryCallbacks;

    publish (callbackSeconds);
}

void ReceiveEngine::acceptPacket (const PacketSlot& slot) noexcept
{
    const StreamFormat incoming { slot.sessionId, slot.protocol, slot.sampleRate, slot.channels, slot.frames };

    auto restart = state == State::idle || !(incoming == format) || slot.arrivalSeconds - lastArrival > pauseSeconds;

    if (!restart)
    {
        // A mode change restarts the count while the time stamps run on, a sender that lost audio
        // moves its time stamps against the count, and a new plug-in starts both afresh: each puts
        // the packet where the stream's own numbers do not lead. A straggler from long ago keeps
        // its numbers consistent and is merely late.
        const auto extended = lastSequence + (std::int32_t) (slot.sequence - (std::uint32_t) lastSequence);
        const auto index = extended - sequenceOrigin;
        const auto endPosition = (index + 1) * format.frames;
        const auto timestampDrift = (std::int64_t) slot.timestamp - endPosition - timestampOffset;
        const auto playedTo = state == State::playing ? feedPosition - streamOffset : 0;

        restart = endPosition - playedTo > bufferFrames / 2 || std::abs (timestampDrift) > timestampJumpFrames;
    }

    if (restart)
        startStream (slot);

    const auto extended = lastSequence + (std::int32_t) (slot.sequence - (std::uint32_t) lastSequence);
    const auto index = extended - sequenceOrigin;
    lastArrival = std::max (lastArrival, slot.arrivalSeconds);

    if (index < 0 || index < highestSlot - slotCount / 2)
    {
        ++counters.packets_late; // from before the stream's first packet: its place is gone
        return;
    }

    const auto frames = format.frames;
    const auto start = index * frames, end = start + frames;
    const auto slotIndex = (size_t) (index % slotCount);

    const auto wasSettled = clock.isSettled();
    clock.add ((double) end, slot.arrivalSeconds);
    // Lateness measured against the first rough line is forgotten once the line is known.
    if (clock.isSettled() && !wasSettled)
        delayTarget.reset();
    if (!fixedDelay)
        delayTarget.addLateness (slot.arrivalSeconds - clock.arrivalOf ((double) end), slot.arrivalSeconds);

    if (index > highestSlot)
    {
        // Places played while nothing beyond them had come were a gap after all.
        counters.packets_concealed += (std::uint64_t) pendingMissed;
        counters.callbacks_silent += pendingDryCallbacks;
        pendingMissed = 0;
        pendingDryCallbacks = 0;
        highestSlot = index;
        lastSequence = extended;
    }

    if (slotHeld[slotIndex] == index)
    {
        ++counters.packets_duplicate;
        return;
    }

    if (state == State::playing && start < feedPosition - streamOffset)
    {
        if (slotConcealed[slotIndex] == index)
        {
            ++lateOfConcealed;
            slotConcealed[slotIndex] = -1;
            ++counters.packets_late;
        }
        else if (end > feedPosition - streamOffset)
        {
            ++counters.packets_late; // its first frames were already played as a gap
        }
        else
        {
            ++counters.packets_duplicate; // played from an earlier copy
        }
        return;
    }

    const auto channels = (size_t) outputChannels;
    for (int frame = 0; frame < frames; ++frame)
    {
        const auto position = (size_t) ((start + frame) & (bufferFrames - 1));
        std::memcpy (&buffer[position * channels], slot.samples + (size_t) frame * channels, channels * sizeof (float));
    }
    slotHeld[slotIndex] = index;
    ++counters.packets_received;
}

void ReceiveEngine::startStream (const PacketSlot& slot) noexcept
{
    if (clock.hasArrivals())
    {
        ++counters.resyncs;
        // The sender's clock is the same crystal after a pause or a new rate: keep its estimate.
        if (clock.isLocked())
        {
            driftRatio = clock.driftRatio();
            haveDrift = true;
        }
    }

    format = { slot.sessionId, slot.protocol, slot.sampleRate, slot.channels, slot.frames };
    lastSequence = slot.sequence;
    sequenceOrigin = slot.sequence;
    timestampOffset = (std::int64_t) slot.timestamp - slot.frames;
    highestSlot = -1;
    pendingMissed = 0;
    pendingDryCallbacks = 0;
    lastMissedSlot = -1;
    lastArrival = slot.arrivalSeconds;
    std::fill (slotHeld.begin(), slotHeld.end(), -1);
    std::fill (slotConcealed.begin(), slotConcealed.end(), -1);

    clock.start ((double) slot.sampleRate, haveDrift ? driftRatio : 1.0, haveDrift);

    fadeFrames = std::clamp ((int) std::lround (fadeSeconds * slot.sampleRate), 1, maxFadeFrames);
    for (int i = 0; i < fadeFrames; ++i)
        fadeCurve[(size_t) i] = (float) (0.5 - 0.5 * std::cos (pi * (i + 1) / (fadeFrames + 1)));

    state = State::preroll;
    streamOffset = LLONG_MAX;
    converterPending = true;
    // The last stream's steering means nothing for this one; the step falls in the silence
    // between them.
    integral = 0.0;
    correction = 0.0;
    delayHistogram.reset();
}

void ReceiveEngine::stopStream() noexcept
{
    // The frames played after the last packet were the stream's end, not a loss.
    state = State::idle;
    pendingMissed = 0;
    pendingDryCallbacks = 0;
    converterPending = false;
}

void ReceiveEngine::renderBlock (float* out, int frames, double now) noexcept
{
    if (state != State::idle && now - lastArrival > pauseSeconds)
        stopStream();

    if (state == State::preroll)
        placeStream (now);

    steer (now, frames);

    const auto last = readPosition + (frames - 1) * ratio;
    fillIntermediate ((std::int64_t) std::floor (last) + DriftResampler::halfTaps + 1);

    const auto channels = (size_t) outputChannels;
    for (int i = 0; i < frames; ++i)
    {
        const auto whole = (std::int64_t) std::floor (readPosition);
        driftResampler.read (intermediate.data(), (long) (whole - intermediateBase), readPosition - (double) whole,
                             outputChannels, out + (size_t) i * channels);
        readPosition += ratio;
    }

    if (state == State::playing)
        delayHistogram.add (delayNow);
}

void ReceiveEngine::placeStream (double now) noexcept
{
    // Until its first frame is pulled the stream can still be moved: each callback puts it where
    // the output meets the target delay against the arrival line as known so far.
    if (!clock.hasArrivals() || (streamOffset != LLONG_MAX && feedPosition >= streamOffset))
        return;

    const auto wanted = clock.positionAt (now - targetDelay());
    streamOffset = (std::int64_t) std::llround (feedPositionOf (readPosition) - wanted);
}

void ReceiveEngine::steer (double now, int frames) noexcept
{
    const auto drift = clock.hasArrivals() && state != State::idle ? clock.driftRatio() : 1.0;

    if (state != State::playing)
    {
        ratio = drift * (1.0 + correction);
        return;
    }

    const auto streamPosition = feedPositionOf (readPosition) - (double) streamOffset;
    delayNow = now - clock.arrivalOf (streamPosition);

    const auto error = delayNow - targetDelay();
    const auto seconds = frames / outputRate;
    if (std::abs (error) < integralBand)
        integral = std::clamp (integral + integralGain * error * seconds, -maxShrink, maxShrink);

    const auto wanted = std::clamp (proportionalGain * error + integral, -maxGrow, maxShrink);
    correction += (wanted - correction) * std::min (1.0, seconds / correctionSeconds);
    ratio = drift * (1.0 + correction);
}

double ReceiveEngine::feedPositionOf (double intermediatePosition) const noexcept
{
    return mapFeedOrigin + (intermediatePosition - (double) mapStart) * mapStep;
}

double ReceiveEngine::structuralDelay() const noexcept
{
    // The newest frame a callback reads must have arrived: one packet, one callback and the
    // interpolator's reach ahead, plus the converter's when there is one.
    const auto rate = format.sampleRate > 0 ? (double) format.sampleRate : outputRate;
    const auto converterFrames = converterActive ? converter->inputLatency() : 0;
    return (format.frames + converterFrames) / rate + (callbackFrames + DriftResampler::halfTaps + 2) / outputRate;
}

double ReceiveEngine::targetDelay() const noexcept
{
    if (fixedDelay)
        return fixedDelaySeconds;
    const auto margin = clock.isSettled() ? safetyMarginSeconds : unsettledMarginSeconds;
    return std::min (maxDelaySeconds, structuralDelay() + delayTarget.lateDelay() + margin);
}

void ReceiveEngine::fillIntermediate (std::int64_t needEnd) noexcept
{
    const auto channels = (size_t) outputChannels;
    const auto capacity = (std::int64_t) (intermediate.size() / channels);

    const auto keepFrom = (std::int64_t) std::floor (readPosition) - DriftResampler::halfTaps;
    if (keepFrom > intermediateBase && needEnd - intermediateBase > capacity / 2)
    {
        const auto kept = intermediateEnd - keepFrom;
        std::memmove (intermediate.data(), intermediate.data() + (size_t) (keepFrom - intermediateBase) * channels,
                      (size_t) kept * channels * sizeof (float));
        intermediateBase = keepFrom;
    }

    while (intermediateEnd < needEnd)
    {
        // A new stream takes over the conversion exactly at its first frame.
        if (converterPending && state != State::idle && streamOffset != LLONG_MAX && feedPosition >= streamOffset)
        {
            converterPending = false;
            state = State::playing;
            converterActive = format.sampleRate != (std::uint32_t) outputRate;
            mapStart = intermediateEnd;
            mapFeedOrigin = (double) feedPosition;
            mapStep = 1.0;
            if (converterActive)
            {
                converter->restart (format.sampleRate);
                mapStep = format.sampleRate / outputRate;
                mapFeedOrigin -= converter->inputLatency();
            }
        }

        const auto room = capacity - (intermediateEnd - intermediateBase);
        auto wanted = std::min (needEnd - intermediateEnd, room);
        if (wanted <= 0)
            return;

        if (converterPending && streamOffset != LLONG_MAX && streamOffset > feedPosition)
            wanted = std::min (wanted, (std::int64_t) std::ceil ((double) (streamOffset - feedPosition) / mapStep));
        wanted = std::max<std::int64_t> (wanted, 1);

        auto* destination = intermediate.data() + (size_t) (intermediateEnd - intermediateBase) * channels;
        if (converterActive)
        {
            auto count = (std::int64_t) std::ceil ((double) wanted * mapStep) + 1;
            count = std::min<std::int64_t> (count, (std::int64_t) (pulled.size() / channels));
            if (converterPending && streamOffset != LLONG_MAX && streamOffset > feedPosition)
                count = std::min (count, streamOffset - feedPosition);
            pullFrames (pulled.data(), (int) count);
            intermediateEnd += converter->process (pulled.data(), (int) count, destination, (int) room);
        }
        else
        {
            pullFrames (destination, (int) wanted);
            intermediateEnd += wanted;
        }
    }
}

void ReceiveEngine::pullFrames (float* destination, int count) noexcept
{
    const auto channels = (size_t) outputChannels;
    const auto frames = std::max (1, format.frames);

    for (int i = 0; i < count; ++i, ++feedPosition)
    {
        const float* source = nullptr;

        if (state == State::playing && feedPosition >= streamOffset)
        {
            const auto position = feedPosition - streamOffset;
            const auto index = position / frames;
            const auto slotIndex = (size_t) (index % slotCount);

            if (slotHeld[slotIndex] == index)
            {
                source = &buffer[(size_t) (position & (bufferFrames - 1)) * channels];
            }
            else
            {
                // Past everything received the buffer has run dry; before it, a packet is missing.
                const auto ranDry = index >= highestSlot;
                if (index != lastMissedSlot)
                {
                    // One missing packet at the head is most likely lost; two in a row with
                    // nothing behind them mean the buffer is empty.
                    dryRun = ranDry && index == lastMissedSlot + 1 ? dryRun + 1 : (ranDry ? 1 : 0);
                    lastMissedSlot = index;
                    slotConcealed[slotIndex] = index;
                    if (ranDry)
                        ++pendingMissed;
                    else
                        ++counters.packets_concealed;
                }
                blockRanDry = blockRanDry || dryRun >= 2;
            }
        }

        concealFrame (source, destination + (size_t) i * channels);
    }
}

void ReceiveEngine::concealFrame (const float* source, float* destination) noexcept
{
    const auto channels = (size_t) outputChannels;

    if (source != nullptr)
    {
        if (!lastWasPresent)
            fadeInPosition = 0;
        const auto gain = fadeInPosition < fadeFrames ? fadeCurve[(size_t) fadeInPosition++] : 1.0f;
        for (size_t c = 0; c < channels; ++c)
            destination[c] = source[c] * gain;
        lastWasPresent = true;
    }
    else
    {
        if (lastWasPresent)
        {
            // The gap starts from the sound just before it, played backwards and faded out, so
            // the wave runs on without a step.
            for (int j = 0; j < fadeFrames; ++j)
            {
                const auto from = (size_t) ((historyNext - 1 - j + 2 * maxFadeFrames) % maxFadeFrames);
                for (size_t c = 0; c < channels; ++c)
                    mirror[(size_t) j * channels + c] = history[from * channels + c];
            }
            mirrorActive = true;
            mirrorPosition = 0;
        }
        for (size_t c = 0; c < channels; ++c)
            destination[c] = 0.0f;
        lastWasPresent = false;
    }

    if (mirrorActive)
    {
        const auto gain = 1.0f - fadeCurve[(size_t) mirrorPosition];
        for (size_t c = 0; c < channels; ++c)
            destination[c] += mirror[(size_t) mirrorPosition * channels + c] * gain;
        if (++mirrorPosition >= fadeFrames)
            mirrorActive = false;
    }

    for (size_t c = 0; c < channels; ++c)
        history[(size_t) historyNext * channels + c] = destination[c];
    historyNext = (historyNext + 1) % maxFadeFrames;
}

void ReceiveEngine::publish (double now) noexcept
{
    counters.packets_lost = counters.packets_concealed - std::min (counters.packets_concealed, lateOfConcealed);
    counters.delay_ms = state == State::playing ? delayNow * 1000.0 : 0.0;
    counters.target_delay_ms = targetDelay() * 1000.0;
    counters.ratio_ppm = (ratio - 1.0) * 1.0e6;
    counters.stream_sample_rate = format.sampleRate;
    counters.stream_channels = format.channels;
    counters.locked = clock.hasArrivals() && clock.isLocked() ? 1 : 0;
    counters.drift_ppm = clock.hasArrivals() ? (clock.driftRatio() - 1.0) * 1.0e6 : 0.0;

    if (now - lastPercentileTime >= 0.1 || now < lastPercentileTime)
    {
        lastPercentileTime = now;
        counters.delay_p50_ms = delayHistogram.percentile (0.5) * 1000.0;
        counters.delay_p99_ms = delayHistogram.percentile (0.99) * 1000.0;
    }

    std::array<std::uint64_t, PublishedStats::words> words {};
    std::memcpy (words.data(), &counters, sizeof (counters));

    const auto sequence = published.sequence.load (std::memory_order_relaxed);
    published.sequence.store (sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    for (size_t i = 0; i < words.size(); ++i)
        published.data[i].store (words[i], std::memory_order_relaxed);
    published.sequence.store (sequence + 2, std::memory_order_release);
}

void ReceiveEngine::getStats (sonvale_receiver_stats& stats) const noexcept
{
    std::array<std::uint64_t, PublishedStats::words> words {};

    // The audio side writes for well under a microsecond: a reader that keeps meeting a write
    // in progress takes the words as they are rather than spin without end.
    for (int attempt = 0; attempt < 10000; ++attempt)
    {
        const auto before = published.sequence.load (std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = published.data[i].load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if (published.sequence.load (std::memory_order_relaxed) == before)
            break;
    }

    std::memcpy (&stats, words.data(), sizeof (stats));
    stats.packets_invalid = invalidPackets.load (std::memory_order_relaxed);
    stats.packets_dropped = droppedPackets.load (std::memory_order_relaxed);
}

void ReceiveEngine::DelayTarget::reset() noexcept { *this = DelayTarget(); }

void ReceiveEngine::DelayTarget::addLateness (double lateness, double arrival) noexcept
{
    if (!started || arrival - bucketStart > bucketSeconds * buckets)
    {
        history.fill ({});
        bucketStart = arrival;
        started = true;
    }

    while (arrival - bucketStart >= bucketSeconds)
    {
        current = (current + 1) % buckets;
        history[(size_t) current] = {};
        bucketStart += bucketSeconds;
    }

    auto& bucket = history[(size_t) current];
    bucket.maxLateness = std::max (bucket.maxLateness, std::min (lateness, maxDelaySeconds));
    if (lateness > episodeSeconds && arrival - lastEpisode > 1.0)
    {
        ++bucket.episodes;
        lastEpisode = arrival;
    }
}

double ReceiveEngine::DelayTarget::lateDelay() const noexcept
{
    double latest = 0.0;
    int episodes = 0;
    for (const auto& bucket : history)
    {
        latest = std::max (latest, bucket.maxLateness);
        episodes += bucket.episodes;
    }

    // Few stalls seen say little about the next one: the headroom shrinks as they accumulate,
    // from twice the worst after the first.
    const auto headroom = episodes > 0 ? std::min (2.0, 1.0 + 1.2 / std::sqrt ((double) episodes)) : 1.25;
    return latest * headroom;
}

void ReceiveEngine::DelayHistogram::reset() noexcept
{
    counts.fill (0);
    total = 0;
}

void ReceiveEngine::DelayHistogram::add (double seconds) noexcept
{
    const auto bin = std::clamp ((int) (seconds * binsPerSecond), 0, bins - 1);
    ++counts[(size_t) bin];
    ++total;
}

double ReceiveEngine::DelayHistogram::percentile (double fraction) const noexcept
{
    if (total == 0)
        return 0.0;

    const auto wanted = (std::uint64_t) std::ceil (fraction * (double) total);
    std::uint64_t seen = 0;
    for (int bin = 0; bin < bins; ++bin)
    {
        seen += counts[(size_t) bin];
        if (seen >= wanted)
            return (bin + 0.5) / binsPerSecond;
    }
    return bins / binsPerSecond;
}
} // namespace SonvaleReceiver
