#pragma once

#include <array>
#include <cstdint>

namespace SonvaleReceiver
{
// Estimates when each stream position arrives at the earliest, as a line over the sender's frame
// count: arrival = intercept + slope × position. Only the earliest arrival of each half-second
// window enters the fit, so packets held back by a Wi-Fi stall or queued behind others do not
// pull the line; its slope is the sender's clock against the caller's.
class ArrivalClock
{
public:
    static constexpr double windowSeconds = 0.5;
    static constexpr int windowsToLock = 10;

    // A new stream at the given nominal rate; driftRatio carries a previous estimate of the
    // sender's clock (1 when there is none).
    void start (double nominalFramesPerSecond, double driftRatio, bool keepPrior) noexcept;

    void add (double endPosition, double arrivalSeconds) noexcept;

    double arrivalOf (double position) const noexcept
    {
        return originArrival + intercept + slope * (position - originPosition);
    }
    double positionAt (double seconds) const noexcept
    {
        return originPosition + (seconds - originArrival - intercept) / slope;
    }
    double framesPerSecond() const noexcept { return 1.0 / slope; }
    double driftRatio() const noexcept { return framesPerSecond() / nominalRate; }
    bool isLocked() const noexcept { return windowsSeen >= windowsToLock; }
    bool hasArrivals() const noexcept { return started; }
    // Lateness means something only against a line drawn through at least one window.
    bool isSettled() const noexcept { return isLocked() && historyCount > 0; }

private:
    struct Point
    {
        double position;
        double arrival;
    };

    void closeWindow() noexcept;
    void refit() noexcept;

    static constexpr int historySize = 240;
    static constexpr double outlierSeconds = 0.02;

    double nominalRate = 48000.0;
    double priorSlope = 1.0 / 48000.0;
    bool havePrior = false;
    bool started = false;

    double originPosition = 0.0, originArrival = 0.0; // keeps the numbers of the fit small
    double intercept = 0.0, slope = 1.0 / 48000.0;

    double windowStart = 0.0;
    int windowCount = 0;
    Point windowMin {};
    double windowMinResidual = 0.0;

    std::array<Point, historySize> history {};
    int historyCount = 0, historyNext = 0, rejectedInARow = 0, windowsSeen = 0;
};
} // namespace SonvaleReceiver
