/*
 * Builds a shared table of windowed-sinc kernels once, one row for each 1/512 fractional offset
 * plus a closing row, each row normalised to unity gain. read takes the two rows around the
 * fraction, blends them linearly and convolves them with the interleaved frames around the
 * position, with one path for stereo and a loop for other channel counts.
 */
#include "DriftResampler.h"

#include <cmath>

namespace SonvaleReceiver
{
namespace
{
constexpr double cutoff = 0.46; // of the sample rate: passes to 22 kHz at 48 kHz
constexpr double kaiserBeta = 9.0;

double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k)
    {
        // This is the power series of the modified Bessel function I0, where each term is the
        // previous one times (x/2k)².
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

void fillKernel (std::vector<float>& table)
{
    constexpr auto phases = DriftResampler::phases;
    constexpr auto taps = DriftResampler::taps;
    constexpr auto halfTaps = DriftResampler::halfTaps;
    const auto pi = std::acos (-1.0);
    for (int phase = 0; phase <= phases; ++phase)
    {
        const auto fraction = (double) phase / phases;
        double sum = 0.0;
        auto* row = table.data() + phase * taps;
        for (int k = 0; k < taps; ++k)
        {
            // With halfTaps at 24 and fraction 0, tap 23 lands at t = 0. At fraction 0.25 the taps
            // span t = -23.25 to 23.75.
            const auto t = (double) (k - halfTaps + 1) - fraction;
            const auto x = 2.0 * cutoff * t;
            const auto sinc = std::abs (x) < 1.0e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            const auto ratio = t / halfTaps;
            // The Kaiser window is zero at |t| ≥ 24, so the kernel tapers to nothing at both ends.
            const auto window = std::abs (ratio) >= 1.0
                                    ? 0.0
                                    : besselI0 (kaiserBeta * std::sqrt (1.0 - ratio * ratio)) / besselI0 (kaiserBeta);
            const auto value = sinc * window;
            row[k] = (float) value;
            sum += value;
        }
        // Unity gain at every phase, so that the interpolation adds no ripple of its own.
        for (int k = 0; k < taps; ++k)
            row[k] = (float) (row[k] / sum);
    }
}

// Built once per process and only read afterwards, so every engine shares it.
const std::vector<float>& kernelTable()
{
    static const std::vector<float> table = []
    {
        // There are 513 rows, so read at phase 511 can blend toward row 512, which is fraction 1.
        std::vector<float> rows ((size_t) ((DriftResampler::phases + 1) * DriftResampler::taps));
        fillKernel (rows);
        return rows;
    }();
    return table;
}
} // namespace

DriftResampler::DriftResampler() : table (kernelTable()) {}

void DriftResampler::read (const float* signal, long whole, double fraction, int channels, float* out) const noexcept
{
    const auto scaled = fraction * phases;
    auto phase = (int) scaled;
    // A fraction that scales to 512 or more is clamped to phase 511, and mix then reaches 1.
    if (phase >= phases)
        phase = phases - 1;
    const auto mix = (float) (scaled - phase);
    const auto* a = table.data() + phase * taps;
    const auto* b = a + taps;
    // For whole = 100 the kernel covers frames 77 to 124.
    const auto* first = signal + (whole - halfTaps + 1) * channels;

    if (channels == 2)
    {
        float left = 0.0f, right = 0.0f;
        for (int k = 0; k < taps; ++k)
        {
            const auto c = a[k] + mix * (b[k] - a[k]);
            left += c * first[2 * k];
            right += c * first[2 * k + 1];
        }
        out[0] = left;
        out[1] = right;
        return;
    }

    for (int ch = 0; ch < channels; ++ch)
    {
        float sum = 0.0f;
        for (int k = 0; k < taps; ++k)
            sum += (a[k] + mix * (b[k] - a[k])) * first[k * channels + ch];
        out[ch] = sum;
    }
}
} // namespace SonvaleReceiver
