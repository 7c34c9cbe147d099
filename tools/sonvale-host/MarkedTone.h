#pragma once

// The marked tone that sonvale-host can play, for receivers that resample, where no sample
// survives exactly: a steady tone on the first channel, in which any click, gap or fade stands
// out; on the second the same tone with a short burst of a higher one at fixed spacing, whose
// positions show whether audio was dropped or repeated. Shared with those who check a recording.
namespace MarkedTone
{
constexpr double toneHz = 1000.0;
constexpr double toneLevel = 0.4;
constexpr double markHz = 3000.0;
constexpr double markLevel = 0.3;
constexpr double markSeconds = 0.005;
constexpr double markSpacingSeconds = 0.1;
} // namespace MarkedTone
