#include "RateConverter.h"

#include <speex/speex_resampler.h>

#include <initializer_list>

namespace SonvaleReceiver
{
RateConverter::RateConverter (int channels, std::uint32_t outputRateToUse, int quality) : outputRate (outputRateToUse)
{
    int error = 0;
    state = speex_resampler_init ((spx_uint32_t) channels, 48000, outputRate, quality, &error);
    if (state == nullptr)
        return;

    // Speex grows its tables when a ratio needs more, and never shrinks them: visiting the ratios
    // that need the most (upsampling, then each octave of downsampling) keeps a later switch on
    // the audio thread free of allocation.
    for (std::uint32_t rate : { 44100u, 88200u, 176400u, 352800u, 384000u })
        if (rate * 8u >= outputRate && rate <= outputRate * 8u)
            speex_resampler_set_rate (state, rate, outputRate);
}

RateConverter::~RateConverter()
{
    if (state != nullptr)
        speex_resampler_destroy (state);
}

void RateConverter::restart (std::uint32_t inputRate) noexcept
{
    speex_resampler_set_rate (state, inputRate, outputRate);
    speex_resampler_reset_mem (state);
}

int RateConverter::process (const float* input, int inputFrames, float* output, int maxOutputFrames) noexcept
{
    auto inLength = (spx_uint32_t) inputFrames;
    auto outLength = (spx_uint32_t) maxOutputFrames;
    speex_resampler_process_interleaved_float (state, input, &inLength, output, &outLength);
    return (int) outLength;
}

int RateConverter::inputLatency() const noexcept { return speex_resampler_get_input_latency (state); }
} // namespace SonvaleReceiver
