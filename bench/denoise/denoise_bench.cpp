// Denoiser speed in times real time per channel, on noisy material fed in
// 20 ms chunks as the capture path does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "denoise/denoiser.hpp"

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kChunkFrames = kRate / 50;

void BM_Denoise(benchmark::State& state) {
    const auto channels = static_cast<std::uint16_t>(state.range(0));
    auto d = tonvik::Denoiser::create(channels);
    if (!d.ok()) {
        state.SkipWithError("cannot create denoiser");
        return;
    }
    // One second of a tone in white noise; refilled before every pass so
    // that the suppressor keeps working on noisy input.
    std::vector<float> source(kRate * channels);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = 0.2f * std::sin(float(i / channels) * 0.06f) + noise(rng);
    }
    std::vector<float> buffer(source.size());
    for (auto _ : state) {
        state.PauseTiming();
        buffer = source;
        state.ResumeTiming();
        for (std::size_t pos = 0; pos < buffer.size(); pos += kChunkFrames * channels) {
            auto r = d->process(std::span(buffer).subspan(pos, kChunkFrames * channels));
            benchmark::DoNotOptimize(r);
        }
        benchmark::ClobberMemory();
    }
    // Seconds of single-channel audio processed per second of wall time.
    state.counters["xrt_per_channel"] =
        benchmark::Counter(double(state.iterations()) * channels, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Denoise)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
