// The engine's entry points: a stream for a configuration, the backend for
// a source, the device inventory and the device watcher.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "engine/device_watcher.hpp"
#include "engine/processes.hpp"
#include "engine/stream.hpp"

namespace tonvik {

// Validates the configuration, builds its backend and opens a stream over
// it; the stream is not started.
Result<std::unique_ptr<Stream>> open(const StreamConfig& config, StreamHooks hooks = {});

// The backend for the configuration's source, through the platform registry.
Result<std::unique_ptr<CaptureBackend>> build_backend(const StreamConfig& config);
Result<std::unique_ptr<CaptureBackend>> build_system_backend(bool exclude_self, std::span<const uint32_t> exclude_pids,
                                                             const std::optional<std::string>& device_id);

// Microphones, then output devices; the first failure lists nothing.
Result<std::vector<DeviceInfo>> devices();

// A watcher over the platform's watch backend, or the no-op watcher where
// the platform has none.
Result<DeviceWatcher> watch_devices();

}  // namespace tonvik
