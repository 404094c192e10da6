// Per-frame inference and load time of the embedded Silero engine. The
// side-by-side comparison with onnxruntime is bench/run.d/20-silero.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vad/silero_engine.hpp"

namespace {

// A few seconds of a tone with noise, so that the network sees varied input.
std::vector<float> test_audio(size_t frames) {
    std::vector<float> audio(frames * tonvik::SileroEngine::kFrameSamples);
    uint32_t seed = 12345;
    for (size_t k = 0; k < audio.size(); ++k) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        audio[k] = 0.3f * std::sin(0.08f * static_cast<float>(k)) * (k / 8000 % 2 ? 1.0f : 0.0f) + 0.05f * noise;
    }
    return audio;
}

void BM_SileroFrame(benchmark::State& state) {
    auto engine = tonvik::SileroEngine::load();
    if (!engine) {
        state.SkipWithError(engine.error().display().c_str());
        return;
    }
    const size_t frames = 256;
    const auto audio = test_audio(frames);
    size_t k = 0;
    for (auto _ : state) {
        auto p = engine->infer_16k_frame(
            std::span<const float>(audio.data() + (k % frames) * tonvik::SileroEngine::kFrameSamples,
                                   tonvik::SileroEngine::kFrameSamples));
        benchmark::DoNotOptimize(p);
        ++k;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SileroFrame)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SileroLoad(benchmark::State& state) {
    for (auto _ : state) {
        auto engine = tonvik::SileroEngine::load();
        benchmark::DoNotOptimize(engine);
    }
}
BENCHMARK(BM_SileroLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
