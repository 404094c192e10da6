// What the platform layers contribute to the engine: a backend factory per
// source kind, the device and process inventories and the device watcher.
// The engine is platform-neutral; a platform (the simulated macOS machine
// in tests, PipeWire on Linux) or the mix layer registers its entries at
// start-up. An entry that nobody registered makes the matching engine call
// fail with a Backend error naming what is missing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "engine/device_watcher.hpp"

namespace tonvik {

using BackendResult = Result<std::unique_ptr<CaptureBackend>>;

// A microphone backend for a device (absent: the default input device).
using MicFactory = std::function<BackendResult(const std::optional<std::string>& device_id)>;
// A system-audio backend for an output device (absent: all output),
// excluding the calling process and/or the given pids.
using SystemFactory = std::function<BackendResult(bool exclude_self, std::span<const uint32_t> exclude_pids,
                                                  const std::optional<std::string>& device_id)>;
// A per-process backend capturing one process's output, or everything but it.
using ProcessFactory = std::function<BackendResult(uint32_t target_pid, ProcessMode mode)>;
// The composite backend mixing a microphone child and a system child.
using MixFactory = std::function<BackendResult(std::unique_ptr<CaptureBackend> mic,
                                               std::unique_ptr<CaptureBackend> system, float mic_gain,
                                               float system_gain)>;
using DeviceInventory = std::function<Result<std::vector<DeviceInfo>>()>;
using ProcessInventory = std::function<Result<std::vector<ProcessInfo>>()>;
using DeviceWatchFactory = std::function<Result<std::unique_ptr<DeviceWatchBackend>>()>;

struct Platform {
    MicFactory mic;
    SystemFactory system;
    ProcessFactory process;
    MixFactory mix;
    DeviceInventory mic_devices;     // microphones
    DeviceInventory output_devices;  // output devices offered for system capture
    ProcessInventory processes;      // raw list; the engine normalizes it
    DeviceWatchFactory device_watch; // absent: the no-op watcher
};

// Process-wide registry. Each setter replaces one entry; the engine reads a
// consistent copy per call.
void register_mic_backend(MicFactory factory);
void register_system_backend(SystemFactory factory);
void register_process_backend(ProcessFactory factory);
void register_mix_backend(MixFactory factory);
void register_device_inventories(DeviceInventory mic_devices, DeviceInventory output_devices);
void register_process_inventory(ProcessInventory inventory);
void register_device_watch(DeviceWatchFactory factory);
// Replaces every entry at once (an empty Platform clears the registry).
void install_platform(Platform platform);
Platform current_platform();

}  // namespace tonvik
