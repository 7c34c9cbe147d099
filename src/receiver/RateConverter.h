#pragma once

#include <cstdint>

typedef struct SpeexResamplerState_ SpeexResamplerState;

namespace SonvaleReceiver
{
// libspeexdsp's resampler at a fixed ratio, for a stream whose nominal rate differs from the
// output's. The drift is left to DriftResampler: speex keeps its phase as a fraction whose
// denominator must stay below 2^16 and rebuilds its filter on every change of ratio, so it can
// neither hold a ratio a few ppm from 1:1 nor follow one smoothly.
class RateConverter
{
public:
    RateConverter (int channels, std::uint32_t outputRate, int quality);
    ~RateConverter();
    RateConverter (const RateConverter&) = delete;
    RateConverter& operator= (const RateConverter&) = delete;

    bool isValid() const noexcept { return state != nullptr; }

    // Switches to a new input rate and forgets the signal; allocates nothing for the rates
    // prepared at construction.
    void restart (std::uint32_t inputRate) noexcept;

    // Converts all of the input; returns the frames written (at most maxOutputFrames).
    int process (const float* input, int inputFrames, float* output, int maxOutputFrames) noexcept;

    // Input frames between a frame going in and its converted self coming out.
    int inputLatency() const noexcept;

private:
    SpeexResamplerState* state = nullptr;
    std::uint32_t outputRate = 0;
};
} // namespace SonvaleReceiver
