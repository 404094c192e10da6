// Time arithmetic of the 48000 Hz capture timeline. Products are exact
// (128-bit) before the division, and every timestamp the tap accepts or
// computes must lie within +-(2^53 - 1) ns.
#pragma once

#include <cstdint>
#include <limits>

namespace tonvik {

inline constexpr std::uint32_t kCaptureRate = 48000;
inline constexpr std::int64_t kMaxCapturePtsNs = (std::int64_t{1} << 53) - 1;

using WideNs = __int128;

// Duration of `frames` capture frames: frames x 1000000000 / 48000, truncated.
inline WideNs capture_frames_to_ns(std::uint64_t frames) {
    return static_cast<WideNs>(frames) * 1000000000 / kCaptureRate;
}

inline bool capture_pts_in_range(WideNs t) { return t >= -kMaxCapturePtsNs && t <= kMaxCapturePtsNs; }

// A wide timestamp narrowed for an error report, saturating.
inline std::int64_t saturate_ns(WideNs t) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    return t < lo ? lo : t > hi ? hi : static_cast<std::int64_t>(t);
}

}  // namespace tonvik
