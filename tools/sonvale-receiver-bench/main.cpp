// Runs the receive engine through an hour of simulated network per case and prints what a listener
// would have heard: the table of network profiles × clock drifts × callback sizes, the smallest
// fixed delay that rides out busy Wi-Fi, the residual of a 1 kHz tone, and the engine's CPU cost.
#include "ReceiverSimulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ReceiverSimulation;

namespace
{
struct Options
{
    // By default every part runs, for an hour per case, with 256- and 1024-frame callbacks.
    double seconds = 3600.0;
    std::vector<std::string> profiles; // all when empty
    std::vector<int> callbacks { 256, 1024 };
    // The first --only clears all four flags, and each --only then sets the part it names.
    bool table = true, sweep = true, tone = true, cpu = true;
};

// One case's results: engine counters at the end, delay percentiles and averages from callbacks
// after the first minute, and when the drift estimate settled.
struct Result
{
    std::uint64_t silent = 0, silentAfterMinute = 0, late = 0, lost = 0, resyncs = 0;
    double p50 = 0.0, p99 = 0.0;
    double delayMinute5 = 0.0, delayLastMinute = 0.0;
    double ratioErrorAfterMinute = 0.0; // largest, ppm
    // One second after the last one-second check that found the estimate off by 1 ppm or more, or
    // not locked; 1 if no check ever did.
    double lockSeconds = -1.0;
    double engineSeconds = 0.0;
};

// Delays after the first minute, in 0.1 ms bins.
struct Histogram
{
    // 4000 bins of 0.1 ms cover 0 to 400 ms. Larger delays fall into the last bin and negative
    // ones into the first.
    std::vector<std::uint64_t> bins = std::vector<std::uint64_t> (4000);
    std::uint64_t total = 0;
    void add (double ms)
    {
        ++bins[(size_t) std::clamp ((int) (ms * 10.0), 0, 3999)];
        ++total;
    }
    // Returns the centre of the first bin where the running count reaches ceil(fraction × total).
    // With 200 samples, p99 is the bin holding the 198th. A delay of 12.34 ms goes into bin 123
    // and reads back as 12.35 ms; an empty histogram gives 0.
    double percentile (double fraction) const
    {
        std::uint64_t seen = 0;
        for (size_t i = 0; i < bins.size(); ++i)
            if ((seen += bins[i]) >= (std::uint64_t) std::ceil (fraction * (double) total) && total > 0)
                return ((double) i + 0.5) / 10.0;
        return 0.0;
    }
};

Result runCase (const Scenario& scenario, double seconds)
{
    Simulation simulation (scenario);
    Result result;
    Histogram delays;
    double sum5 = 0.0, sumLast = 0.0;
    int count5 = 0, countLast = 0;
    double lastBadRatio = 0.0;
    std::uint64_t silentAtMinute = 0;

    // Runs the scenario in one-second slices, so the drift check below runs once per simulated
    // second.
    for (double t = 1.0; t <= seconds + 1.0e-9; t += 1.0)
    {
        simulation.runUntil (t,
                             [&] (double now, const float*, int)
                             {
                                 if (now < 60.0)
                                     return;
                                 const auto stats = simulation.stats();
                                 // Delays of 0 or less are left out of the percentiles but still
                                 // count toward the averages below.
                                 if (stats.delay_ms > 0.0)
                                     delays.add (stats.delay_ms);
                                 if (now >= 240.0 && now < 300.0)
                                 {
                                     sum5 += stats.delay_ms;
                                     ++count5;
                                 }
                                 // In a 300 s run this window is the same as the minute-5 window.
                                 if (now >= seconds - 60.0)
                                 {
                                     sumLast += stats.delay_ms;
                                     ++countLast;
                                 }
                             });

        const auto stats = simulation.stats();
        // Absolute error of the engine's drift estimate: 499.4 ppm against a true +500 gives 0.6,
        // which counts as good.
        const auto error = std::abs (stats.drift_ppm - scenario.driftPpm);
        if (error >= 1.0 || stats.locked == 0)
            lastBadRatio = t;
        if (t >= 60.0)
            result.ratioErrorAfterMinute = std::max (result.ratioErrorAfterMinute, error);
        // t is a sum of 1.0 steps, which is exact in double, so this equality is reached in any
        // run of 60 s or more.
        if (t == 60.0)
            silentAtMinute = stats.callbacks_silent;
    }

    const auto stats = simulation.stats();
    result.silent = stats.callbacks_silent;
    // Silent callbacks after the first minute, taken as the difference of two counter readings.
    result.silentAfterMinute = stats.callbacks_silent - silentAtMinute;
    result.late = stats.packets_late;
    result.lost = stats.packets_lost;
    result.resyncs = stats.resyncs;
    result.p50 = delays.percentile (0.5);
    result.p99 = delays.percentile (0.99);
    result.delayMinute5 = count5 > 0 ? sum5 / count5 : 0.0;
    result.delayLastMinute = countLast > 0 ? sumLast / countLast : 0.0;
    result.lockSeconds = lastBadRatio + 1.0;
    result.engineSeconds = simulation.engineSeconds();
    return result;
}

// The shared base case: 128-frame packets and host blocks and a fixed seed, so each case repeats
// exactly; the other fields keep the Scenario defaults.
Scenario baseScenario (const NetworkProfile& profile, double drift, int callbackFrames)
{
    Scenario scenario;
    scenario.network = profile;
    scenario.driftPpm = drift;
    scenario.callbackFrames = callbackFrames;
    scenario.packetFrames = 128;
    scenario.hostBlockFrames = 128;
    scenario.seed = 20261213;
    return scenario;
}

void printTable (const Options& options)
{
    std::printf ("## %g simulated seconds per case: 48 kHz stereo, 128-frame packets (protocol 1), "
                 "128-frame host blocks, adaptive delay\n\n",
                 options.seconds);
    std::printf ("| profile | drift ppm | callback | silent cb | silent cb after 1st min | late | lost | "
                 "delay p50 ms | delay p99 ms | delay min 5 -> last ms | ratio error after 60 s ppm | "
                 "lock s | resyncs |\n");
    std::printf ("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& profile : profiles())
    {
        // --profile names act as a filter; the rows follow the order of the profile table, each
        // profile run for every callback size and five drifts.
        if (!options.profiles.empty()
            && std::find (options.profiles.begin(), options.profiles.end(), profile.name) == options.profiles.end())
            continue;
        for (const auto callback : options.callbacks)
            for (const auto drift : { -500.0, -100.0, 0.0, 100.0, 500.0 })
            {
                const auto r = runCase (baseScenario (profile, drift, callback), options.seconds);
                std::printf (
                    "| %s | %+g | %d | %llu | %llu | %llu | %llu | %.2f | %.2f | %+.3f | %.3f | %.0f | %llu |\n",
                    profile.name.c_str(), drift, callback, (unsigned long long) r.silent,
                    (unsigned long long) r.silentAfterMinute, (unsigned long long) r.late, (unsigned long long) r.lost,
                    r.p50, r.p99, r.delayLastMinute - r.delayMinute5, r.ratioErrorAfterMinute, r.lockSeconds,
                    (unsigned long long) r.resyncs);
                // Flushed after each row so results appear while long cases are still running.
                std::fflush (stdout);
            }
    }
    std::printf ("\n");
}

void printSweep (const Options& options)
{
    // The smallest fixed delay with no empty-buffer callback after the first minute, found by
    // halving the interval (fewer silent callbacks with more delay), against the adaptive delay.
    const auto& busy = profileNamed ("busy Wi-Fi");
    // Bisection bracket in ms. The 250 ms upper end is checked first because the search assumes it
    // already gives no silent callbacks.
    auto low = 20.0, high = 250.0;
    auto scenario = baseScenario (busy, 0.0, 256);
    scenario.fixedDelay = true;
    scenario.fixedDelayMs = high;
    if (runCase (scenario, options.seconds).silentAfterMinute != 0)
    {
        std::printf ("## busy Wi-Fi: even a fixed 250 ms delay leaves silent callbacks\n\n");
        return;
    }
    // high always holds a delay that gave no silent callbacks after the first minute. Halving 230
    // ms to under 1 ms takes 8 runs.
    while (high - low > 1.0)
    {
        scenario.fixedDelayMs = 0.5 * (low + high);
        if (runCase (scenario, options.seconds).silentAfterMinute == 0)
            high = scenario.fixedDelayMs;
        else
            low = scenario.fixedDelayMs;
    }

    // Same profile, drift, callback size and seed as the sweep, so only the delay mode differs.
    const auto adaptive = runCase (baseScenario (busy, 0.0, 256), options.seconds);
    std::printf ("## busy Wi-Fi, 0 ppm, 256-frame callbacks\n\n");
    std::printf ("| | delay ms | silent cb after 1st min |\n|---|---|---|\n");
    std::printf ("| smallest fixed target with none | %.1f | 0 |\n", high);
    // The ratios compare the adaptive delay with the smallest fixed delay that worked.
    std::printf ("| adaptive, p50 after 1st min | %.2f (%.2f x) | %llu |\n", adaptive.p50, adaptive.p50 / high,
                 (unsigned long long) adaptive.silentAfterMinute);
    std::printf ("| adaptive, p99 after 1st min | %.2f (%.2f x) | |\n\n", adaptive.p99, adaptive.p99 / high);
}

void printTone (const Options& options)
{
    std::printf ("## 1 kHz tone, wired LAN, 256-frame callbacks: residual after a sine fit per 100 ms "
                 "window, minutes 1 to %g\n\n",
                 std::min (3.0, options.seconds / 60.0));
    std::printf ("| stream -> output | drift ppm | windows | worst dB | median dB |\n|---|---|---|---|---|\n");
    for (const auto streamRate : { 48000.0, 44100.0 })
        for (const auto drift : { -500.0, 500.0 })
        {
            // Runs one minute first so the engine can settle before any window is measured.
            auto scenario = baseScenario (profileNamed ("wired LAN"), drift, 256);
            scenario.streamRate = streamRate;
            Simulation simulation (scenario);
            simulation.runUntil (60.0);

            // 4800 frames is 100 ms at the 48 kHz output.
            const int windowFrames = 4800;
            std::vector<float> window;
            std::vector<double> residuals;
            auto before = simulation.stats();
            // Runs up to between 120 and 180 s: 180 s for a --quick run, and at least 120 s even
            // for shorter ones.
            simulation.runUntil (
                std::max (120.0, std::min (180.0, options.seconds)),
                [&] (double, const float* out, int frames)
                {
                    // Appends frames × 2 floats, matching the scenario's default of two output
                    // channels.
                    window.insert (window.end(), out, out + frames * 2);
                    if (window.size() < (size_t) windowFrames * 2)
                        return;
                    // Windows with a fade in them are concealment, not resampling.
                    const auto now = simulation.stats();
                    // The counters are compared from one window to the next, so a concealment or a
                    // silent callback excludes only the window in which it happened.
                    if (now.packets_concealed == before.packets_concealed
                        && now.callbacks_silent == before.callbacks_silent)
                        residuals.push_back (
                            sineResidualDb (window.data(), windowFrames, 2, 1000.0 * (1.0 + drift * 1.0e-6) / 48000.0));
                    before = now;
                    // Removes one window's samples and keeps the surplus from a callback that
                    // crossed the boundary; 4800 / 256 = 18.75 callbacks per window.
                    window.erase (window.begin(), window.begin() + windowFrames * 2);
                });

            // Sorted in ascending order, so back() is the worst residual and the middle element is
            // the median.
            std::sort (residuals.begin(), residuals.end());
            std::printf ("| %.0f -> 48000 | %+g | %zu | %.1f | %.1f |\n", streamRate, drift, residuals.size(),
                         residuals.empty() ? 0.0 : residuals.back(),
                         residuals.empty() ? 0.0 : residuals[residuals.size() / 2]);
        }
    std::printf ("\n");
}

void printCpu()
{
    std::printf ("## CPU, wired LAN, 48 kHz stereo, 0 ppm: time inside push and render per second of audio\n\n");
    std::printf ("| callback | stream | %% of one core |\n|---|---|---|\n");
    for (const auto streamRate : { 48000.0, 44100.0 })
        for (const auto callback : { 256, 1024 })
        {
            auto scenario = baseScenario (profileNamed ("wired LAN"), 0.0, callback);
            scenario.streamRate = streamRate;
            Simulation simulation (scenario);
            simulation.runUntil (120.0);
            // Engine seconds over 120 simulated seconds, times 100, gives the percentage of one
            // core spent in push and render.
            std::printf ("| %d | %.0f Hz | %.3f |\n", callback, streamRate, simulation.engineSeconds() / 120.0 * 100.0);
        }
    std::printf ("\n");
}
} // namespace

int main (int argc, char** argv)
{
    // An unknown argument, or an option missing its value, prints usage and exits with 2. The
    // parts then run in the order cpu, tone, table, sweep.
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc)
            options.seconds = 60.0 * std::atof (argv[++i]);
        else if (arg == "--quick")
            options.seconds = 300.0;
        else if (arg == "--callback" && i + 1 < argc)
            options.callbacks = { std::atoi (argv[++i]) };
        else if (arg == "--profile" && i + 1 < argc)
            options.profiles.push_back (argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
        {
            // Repeatable: each names one more part to run.
            if (options.table && options.sweep && options.tone && options.cpu)
                options.table = options.sweep = options.tone = options.cpu = false;
            // Part names other than these four turn nothing on.
            const std::string part = argv[++i];
            options.table = options.table || part == "table";
            options.sweep = options.sweep || part == "sweep";
            options.tone = options.tone || part == "tone";
            options.cpu = options.cpu || part == "cpu";
        }
        else
        {
            std::fprintf (
                stderr,
                "usage: sonvale-receiver-bench [--minutes N | --quick] [--profile NAME]... [--callback FRAMES] "
                "[--only table|sweep|tone|cpu]...\n"
                "  Each case runs an hour of simulated time unless --minutes or --quick (5 minutes) says otherwise.\n");
            return 2;
        }
    }
    // Below 360 s, the minute-5 window and the last minute overlap or coincide.
    if (options.seconds < 360.0 && options.table)
        std::printf ("(a shortened run: the minute-5 column compares minute 5 with the last minute)\n\n");

    if (options.cpu)
        printCpu();
    if (options.tone)
        printTone (options);
    if (options.table)
        printTable (options);
    if (options.sweep)
        printSweep (options);
    return 0;
}
