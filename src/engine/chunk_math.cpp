#include "engine/chunk_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tonvik {

Result<uint64_t> advance_frame_index(std::atomic<uint64_t>& counter, uint64_t frames, uint32_t rate) {
    if (rate == 0) return fail(Error::invalid_arg("frame index sample rate must be nonzero"));
    constexpr auto kMax = std::numeric_limits<uint64_t>::max();
    uint64_t old = counter.load();
    for (;;) {
        uint64_t next;
        if (__builtin_add_overflow(old, frames, &next) ||
            static_cast<unsigned __int128>(next) * 48000u / rate > kMax) {
            return fail(Error::invalid_state("canonical frame timeline exhausted"));
        }
        if (counter.compare_exchange_weak(old, next)) {
            return static_cast<uint64_t>(static_cast<unsigned __int128>(old) * 48000u / rate);
        }
    }
}

bool apply_gain(std::span<float> samples, float gain) {
    if (gain == 1.0f) return false;
    bool clipped = false;
    for (float& s : samples) {
        const float product = s * gain;
        if (std::fabs(product) > 1.0f) clipped = true;
        s = std::clamp(product, -1.0f, 1.0f);
    }
    return clipped;
}

Levels measure_levels(std::span<const float> samples) {
    if (samples.empty()) return {};
    // Four independent lanes, so that each addition does not wait for the
    // previous one (this runs on every chunk of every stream).
    constexpr std::size_t kLanes = 4;
    float peak[kLanes] = {};
    double sum[kLanes] = {};
    const std::size_t whole = samples.size() - samples.size() % kLanes;
    auto take = [&](std::size_t lane, float s) {
        const float magnitude = std::fabs(s);
        peak[lane] = magnitude > peak[lane] ? magnitude : peak[lane];  // keeps the old peak for NaN
        sum[lane] += static_cast<double>(s) * static_cast<double>(s);
    };
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) take(lane, samples[i + lane]);
    }
    for (std::size_t i = whole; i < samples.size(); ++i) take(0, samples[i]);
    const float largest = std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]));
    const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    return {largest, static_cast<float>(std::sqrt(total / static_cast<double>(samples.size())))};
}

int64_t frames_duration_ns(uint64_t frames, uint32_t rate) {
    if (rate == 0) return 0;
    const unsigned __int128 ns = static_cast<unsigned __int128>(frames) * 1'000'000'000u / rate;
    return ns > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ns);
}

int64_t loss_duration_ns(const AudioLoss& loss) {
    if (loss.path.kind != LossPath::Kind::Capture || loss.channels == 0) return 0;
    return frames_duration_ns(loss.samples / loss.channels, loss.sample_rate);
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

}  // namespace tonvik
