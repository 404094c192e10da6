// Deciding what the self-probe captured: its own signal (at some lag), a
// continuous run of exact zeros over the rendered signal and its latency
// window (permission missing), or nothing conclusive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "macos/probe_signal.hpp"

namespace tonvik::macos {

struct CapturedFrame {
    uint64_t host_time = 0;  // host ticks
    float value = 0;         // the first sample of the frame
    bool all_zero = false;   // every sample of every channel is bit-exact 0
};

struct ProbeEvidence {
    uint64_t render_start = 0;  // host ticks of the first signal frame
    uint64_t render_end = 0;    // host ticks just after the last one
    double ticks_per_second = 0;
    uint64_t frames_rendered = 0;
    uint32_t output_rate = 0;
    uint32_t capture_rate = 0;
    bool valid = false;
};

inline constexpr size_t kMaxIdentifyFrames = 384000;

struct Identification {
    enum class Kind : uint8_t { Identified, ZeroDenial, Inconclusive };
    Kind kind = Kind::Inconclusive;
    int lag_ms = 0;  // Identified only
};

Identification identify(const SlotGains& gains, const ProbeEvidence& evidence, std::span<const CapturedFrame> frames);

// ⌈seconds × ticks per second⌉, or nothing when not representable.
std::optional<uint64_t> ticks_for(double seconds, double ticks_per_second);

}  // namespace tonvik::macos
