// Drives the receive engine's datagram side with arbitrary input, rendering in between. The input
// is a series of operations: packets built intact from the input's fields (so that placement,
// restarts and concealment are reached past the CRC), raw datagrams, callbacks and stats reads.
// Any output sample that is not a finite number of sane size is a fault.
#include "SonvaleWireCore.h"
#include "sonvale_receiver.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
struct Input
{
    const std::uint8_t* data;
    size_t size;
    size_t position = 0;

    bool empty() const { return position >= size; }
    std::uint8_t byte() { return position < size ? data[position++] : 0; }
    std::uint16_t word() { return (std::uint16_t) (byte() | (byte() << 8)); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    Input input { data, size };

    const auto setup = input.byte();
    sonvale_receiver_config config {};
    config.output_sample_rate = (setup & 1) != 0 ? 44100.0 : 48000.0;
    config.output_channels = (setup & 2) != 0 ? 1 : 2;
    config.frames_per_callback = (setup & 4) != 0 ? 1024 : 256;
    config.delay_mode = (setup & 8) != 0 ? SONVALE_RECEIVER_DELAY_FIXED : SONVALE_RECEIVER_DELAY_ADAPTIVE;
    config.fixed_delay_ms = 5.0 + (setup >> 4) * 15.0;
    auto* receiver = sonvale_receiver_create (&config);
    if (receiver == nullptr)
        std::abort();

    double now = 0.0;
    std::uint32_t sequence = 0;
    std::uint64_t timestamp = 0;
    std::vector<float> output;

    while (!input.empty())
    {
        const auto op = input.byte();
        now += input.byte() * 0.0005;

        switch (op % 4)
        {
            case 0:
            {
                SonvaleWire::AudioPacketHeader header;
                const auto shape = input.byte();
                header.protocol = (shape & 1) != 0 ? 2 : 1;
                header.frames = header.protocol == 1 ? 128 : ((shape & 2) != 0 ? 256 : 128);
                header.modeCode = header.frames == 128 ? 0 : 1;
                header.channels = 1 + ((shape >> 2) & 3);
                header.sampleRate = (shape & 16) != 0 ? 44100 : 48000;
                header.sessionId = (shape & 32) != 0 ? 7 : 9;
                sequence += (std::uint32_t) (std::int8_t) input.byte();
                header.sequence = sequence++;
                timestamp += (std::uint64_t) (std::int64_t) (std::int16_t) input.word() + (std::uint64_t) header.frames;
                header.timestamp = timestamp;
                // A pattern from one byte, and now and then a sample whose bits come from the
                // input: a NaN, an infinity or something huge.
                const auto pattern = input.byte();
                std::vector<float> samples ((size_t) (header.frames * header.channels));
                for (size_t k = 0; k < samples.size(); ++k)
                    samples[k] = (float) ((int) ((k * pattern) & 0xff) - 128) / 128.0f;
                if ((shape & 64) != 0)
                {
                    std::uint32_t bits = ((std::uint32_t) input.word() << 16) | input.word();
                    std::memcpy (&samples[input.byte() % samples.size()], &bits, sizeof (bits));
                }
                const auto bytes = SonvaleWire::buildAudioPacket (header, samples.data());
                sonvale_receiver_push (receiver, bytes.data(), bytes.size(), now);
                break;
            }
            case 1:
            {
                const auto length = std::min<size_t> (input.word(), input.size - input.position);
                sonvale_receiver_push (receiver, input.data + input.position, length, now);
                input.position += length;
                break;
            }
            case 2:
            {
                const auto frames = 1 + input.byte() * 2;
                output.assign ((size_t) (frames * config.output_channels), 0.0f);
                sonvale_receiver_render (receiver, output.data(), frames, now);
                for (const auto sample : output)
                    if (!std::isfinite (sample) || std::abs (sample) > 1.0e6f)
                        std::abort();
                now += frames / config.output_sample_rate;
                break;
            }
            default:
            {
                sonvale_receiver_stats stats {};
                sonvale_receiver_get_stats (receiver, &stats);
                if (stats.callbacks_silent > stats.callbacks || stats.packets_lost > stats.packets_concealed)
                    std::abort();
                break;
            }
        }
    }

    sonvale_receiver_destroy (receiver);
    return 0;
}
