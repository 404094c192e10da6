// What a system or per-process capture records, decided from its arguments
// before anything touches PipeWire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tonvik::pipewire {

// The arguments of a capture as the engine passes them.
struct CaptureRequest {
    SourceKind source = SourceKind::System;
    // System capture.
    bool exclude_self = false;
    std::vector<uint32_t> exclude_pids;
    std::optional<std::string> device;  // an output device's node name; absent: the default one
    // Per-process capture.
    uint32_t target_pid = 0;
    ProcessMode mode = ProcessMode::Include;
};

struct CapturePlan {
    enum class Mode : uint8_t {
        // What one output device plays (its monitor), as one stream.
        DeviceOutput,
        // Application output streams captured one by one and mixed.
        Lanes,
    };
    Mode mode = Mode::DeviceOutput;
    // DeviceOutput: the device; Lanes: only streams playing to this device.
    // Absent: the default output device, resp. streams anywhere.
    std::optional<std::string> device;
    bool include = false;        // Lanes: take the streams of `pids` only
    std::vector<uint32_t> pids;  // Lanes: whose streams are taken in / left out
    // Per-process capture: a target pid that must own an output stream at
    // start; in include mode its exit ends the capture.
    std::optional<uint32_t> target_pid;
};

// System capture without exclusions records the device's output; with
// exclusions (the pids, plus `self_pid` for exclude_self) every other
// application's streams. Per-process capture takes in the target's streams
// ("include") or everything else ("exclude"). Invalid pids fail with
// InvalidArg.
Result<CapturePlan> plan_capture(const CaptureRequest& request, uint32_t self_pid);

}  // namespace tonvik::pipewire
