// Registers the Linux platform with the engine: the microphone backend over
// the PipeWire audio-input layer (permission always granted), system and
// per-process capture, the device and process inventories, the device
// watcher, and the mix layer's composite backend over them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/platform_registry.hpp"
#include "mic/mic_environment.hpp"

namespace tonvik::pipewire {

// The microphone backend's surroundings on Linux.
std::shared_ptr<const mic::MicEnvironment> linux_mic_environment();

// The backends on their own, as the registry builds them.
BackendResult make_system_backend(bool exclude_self, std::span<const uint32_t> exclude_pids,
                                  const std::optional<std::string>& device_id);
BackendResult make_process_backend(uint32_t target_pid, ProcessMode mode);
BackendResult make_mic_backend(const std::optional<std::string>& device_id);

void install_pipewire_platform();

}  // namespace tonvik::pipewire
