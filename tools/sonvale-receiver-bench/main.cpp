#include "ReceiverSimulation.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main (int argc, char** argv)
{
    using namespace ReceiverSimulation;
    const double seconds = argc > 1 ? std::atof (argv[1]) : 120.0;
    const std::string profile = argc > 2 ? argv[2] : "wired LAN";
    const double drift = argc > 3 ? std::atof (argv[3]) : 0.0;
    Scenario scenario;
    scenario.network = profileNamed (profile);
    scenario.driftPpm = drift;
    Simulation simulation (scenario);
    for (double t = 1.0; t <= seconds; t += 1.0)
    {
        simulation.runUntil (t);
        const auto s = simulation.stats();
        if ((int) t % 5 == 0)
            std::printf ("t=%5.0f recv=%llu late=%llu lost=%llu conc=%llu silentCb=%llu resync=%llu delay=%.3f "
                         "p50=%.3f p99=%.3f target=%.3f ratio=%.3f drift=%.4f (err %.4f) locked=%d\n",
                         t, (unsigned long long) s.packets_received, (unsigned long long) s.packets_late,
                         (unsigned long long) s.packets_lost, (unsigned long long) s.packets_concealed,
                         (unsigned long long) s.callbacks_silent, (unsigned long long) s.resyncs, s.delay_ms,
                         s.delay_p50_ms, s.delay_p99_ms, s.target_delay_ms, s.ratio_ppm, s.drift_ppm,
                         s.drift_ppm - drift, s.locked);
    }
}
