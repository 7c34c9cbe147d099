#include "ArrivalClock.h"

#include <algorithm>

namespace SonvaleReceiver
{
void ArrivalClock::start (double nominalFramesPerSecond, double driftRatio, bool keepPrior) noexcept
{
    nominalRate = nominalFramesPerSecond;
    havePrior = keepPrior;
    priorSlope = 1.0 / (nominalFramesPerSecond * driftRatio);
    slope = priorSlope;
    intercept = 0.0;
    started = false;
    windowCount = 0;
    historyCount = historyNext = rejectedInARow = 0;
    windowsSeen = keepPrior ? windowsToLock : 0;
}

void ArrivalClock::add (double endPosition, double arrivalSeconds) noexcept
{
    if (!started)
    {
        started = true;
        originPosition = endPosition;
        originArrival = arrivalSeconds;
        intercept = 0.0;
        windowStart = arrivalSeconds;
    }

    if (windowCount > 0 && arrivalSeconds - windowStart >= windowSeconds)
    {
        closeWindow();
        windowStart = arrivalSeconds;
        windowCount = 0;
    }

    const auto residual = arrivalSeconds - arrivalOf (endPosition);

    // Until the first window closes the line follows the earliest arrival at once.
    if (historyCount == 0 && residual < 0.0)
        intercept += residual;

    if (windowCount == 0 || residual < windowMinResidual)
    {
        windowMinResidual = residual;
        windowMin = { endPosition - originPosition, arrivalSeconds - originArrival };
    }
    ++windowCount;
}

void ArrivalClock::closeWindow() noexcept
{
    // A window whose earliest packet is far behind the line is a stall longer than the window
    // or a path that got slower; a few of those in a row mean the latter, and the fit restarts.
    if (historyCount > 0 && windowMinResidual > outlierSeconds && ++rejectedInARow < 6)
        return;

    if (rejectedInARow >= 6)
    {
        priorSlope = slope;
        havePrior = true;
        historyCount = historyNext = 0;
    }
    rejectedInARow = 0;

    history[(size_t) historyNext] = windowMin;
    historyNext = (historyNext + 1) % historySize;
    historyCount = std::min (historyCount + 1, historySize);
    ++windowsSeen;
    refit();
}

void ArrivalClock::refit() noexcept
{
    double meanP = 0.0, meanA = 0.0, minP = 1.0e300, maxP = -1.0e300;
    for (int i = 0; i < historyCount; ++i)
    {
        meanP += history[(size_t) i].position;
        meanA += history[(size_t) i].arrival;
        minP = std::min (minP, history[(size_t) i].position);
        maxP = std::max (maxP, history[(size_t) i].position);
    }
    meanP /= historyCount;
    meanA /= historyCount;

    const auto spanSeconds = (maxP - minP) * slope;
    // A slope of its own needs a few seconds of points; after a pause the earlier estimate is
    // better than a fresh one until the new points span half a minute.
    const auto fitSlope = historyCount >= 6 && spanSeconds >= 2.5 && (!havePrior || spanSeconds >= 30.0);

    if (fitSlope)
    {
        double sPP = 0.0, sPA = 0.0;
        for (int i = 0; i < historyCount; ++i)
        {
            const auto dp = history[(size_t) i].position - meanP;
            sPP += dp * dp;
            sPA += dp * (history[(size_t) i].arrival - meanA);
        }
        // Clocks do not differ by percents: anything further off is not a clock.
        if (sPP > 0.0)
            slope = std::clamp (sPA / sPP, 1.0 / (nominalRate * 1.02), 1.0 / (nominalRate * 0.98));
    }
    else
    {
        slope = priorSlope;
    }

    intercept = meanA - slope * meanP;
}
} // namespace SonvaleReceiver
