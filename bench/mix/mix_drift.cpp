// Mixes ten minutes of a microphone and a system child whose clocks differ
// by +300 and -300 ppm (simulated, faster than real time) and prints the
// drift figures: the largest backlog difference in frames, the final read
// ratio, FIFO overflow losses, and the largest sample-to-sample step of the
// stitched 440 Hz sine next to the clean sine's.
#include <cstdio>
#include <cstdlib>

#include "drift_simulation.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    for (double ppm : {300.0, -300.0}) {
        tonvik::test::DriftScenario scenario;
        scenario.system_ppm = ppm;
        scenario.seconds = seconds;
        const auto f = tonvik::test::simulate_drift(scenario);
        std::printf("mix_drift_%+.0fppm: backlog_max=%llu ratio_final=%.7f overflow=%llu max_jump=%.7f clean_jump=%.7f\n",
                    ppm, static_cast<unsigned long long>(f.backlog_max_frames), f.ratio_final,
                    static_cast<unsigned long long>(f.fifo_overflow_losses), f.max_jump, f.clean_jump);
        if (f.mix_failures != 0) return 1;
    }
    return 0;
}
