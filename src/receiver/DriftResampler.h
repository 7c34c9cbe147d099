#pragma once

#include <vector>

namespace SonvaleReceiver
{
// Reads a signal at any fractional position with a windowed-sinc kernel whose phases are
// tabulated and interpolated, so the step between output frames can change by fractions of a
// ppm from one frame to the next without any change of the filter.
class DriftResampler
{
public:
    static constexpr int halfTaps = 24;
    static constexpr int taps = 2 * halfTaps;
    static constexpr int phases = 512;

    DriftResampler();

    // The frame at position (whole + fraction) of the interleaved signal; reads the frames from
    // whole - halfTaps + 1 to whole + halfTaps.
    void read (const float* signal, long whole, double fraction, int channels, float* out) const noexcept;

private:
    const std::vector<float>& table; // (phases + 1) rows of taps
};
} // namespace SonvaleReceiver
