#include "macos/probe_signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace tonvik::macos {

uint64_t fnv1a64(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

SlotGains slot_gains(uint64_t seed) {
    SlotGains g;
    for (int i = 0; i < kProbeSlots; ++i) g[i] = i < kProbeSlots / 2 ? 1.0 : -1.0;
    Xorshift64 rng{seed};
    for (int i = kProbeSlots - 1; i >= 1; --i) {
        const uint64_t x = rng.next();
        std::swap(g[i], g[x % uint64_t(i + 1)]);
    }
    return g;
}

SlotGains slot_gains_for_uuid(std::string_view uuid) { return slot_gains(fnv1a64(uuid)); }

float probe_signal_sample(uint64_t n, uint32_t rate, const SlotGains& gains) {
    if (rate == 0) return 0.0f;
    const double t = double(n) / double(rate);
    if (t < 0 || t >= kProbeSignalSeconds) return 0.0f;
    const int slot = std::min(int(std::floor(t / kProbeSlotSeconds)), kProbeSlots - 1);
    const double fade = std::clamp(std::min(t / 0.001, (kProbeSignalSeconds - t) / 0.001), 0.0, 1.0);
    constexpr double kLevel = double(1e-5f);
    return float(std::sin(2 * std::numbers::pi * kProbeToneHz * t) * fade * gains[slot] * kLevel);
}

std::vector<float> probe_signal(uint32_t rate, const SlotGains& gains) {
    const auto n = uint64_t(std::floor(kProbeSignalSeconds * rate));
    std::vector<float> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = probe_signal_sample(i, rate, gains);
    return out;
}

}  // namespace tonvik::macos
