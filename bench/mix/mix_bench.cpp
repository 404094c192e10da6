// Mixing throughput: 20 ms of 48000 Hz stereo per lane and iteration, the
// system clock 300 ppm fast, through the mixer's passes (lane ingest and
// normalization, stitching, mixing, publication). Reported as times real time.
#include <benchmark/benchmark.h>

#include "mix_rig.hpp"

namespace {

using tonvik::test::kMs;
using tonvik::test::MixRig;

void BM_MixThroughput(benchmark::State& state) {
    MixRig rig(0.8f, 0.6f);
    const auto mic = MixRig::frames(960, 0.3f);
    std::vector<float> system(2 * 961);
    for (std::size_t i = 0; i < system.size(); ++i) system[i] = 0.001f * static_cast<float>(i % 500);
    std::vector<float> drained(1 << 16);
    double system_due = 0.0;
    int64_t now = 0;
    for (auto _ : state) {
        now += 20 * kMs;
        rig.mic_sink->push(mic);
        // 960.288 system frames per 20 ms: one extra frame now and then.
        system_due += 960.288;
        const auto frames = static_cast<std::size_t>(system_due);
        system_due -= static_cast<double>(frames);
        rig.system_sink->push(std::span<const float>(system).first(2 * frames));
        rig.run(now);
        while (rig.out->pop_slice(drained) > 0) {
        }
    }
    state.counters["xrt"] = benchmark::Counter(0.02 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixThroughput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
