// The self-probe's coded test signal: a 300 ms, 1 kHz tone about 100 dB
// below full scale whose polarity flips by 10 ms slot in an order drawn
// from a fresh UUID (FNV-1a seed, xorshift Fisher–Yates shuffle), with 1 ms
// fades at both ends.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tonvik::macos {

inline constexpr int kProbeSlots = 30;
inline constexpr double kProbeSlotSeconds = 0.01;
inline constexpr double kProbeSignalSeconds = 0.3;
inline constexpr double kProbeToneHz = 1000.0;

using SlotGains = std::array<double, kProbeSlots>;

// The standard 64-bit FNV-1a hash.
uint64_t fnv1a64(std::string_view text);

// x ^= x << 13; x ^= x >> 7; x ^= x << 17.
struct Xorshift64 {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// 15 × +1 and 15 × −1, shuffled by the generator seeded with `seed`.
SlotGains slot_gains(uint64_t seed);
SlotGains slot_gains_for_uuid(std::string_view uuid);

// Sample n of the signal at `rate` (0 outside the 300 ms).
float probe_signal_sample(uint64_t n, uint32_t rate, const SlotGains& gains);
// The whole signal: ⌊0.3 × rate⌋ samples.
std::vector<float> probe_signal(uint32_t rate, const SlotGains& gains);

}  // namespace tonvik::macos
