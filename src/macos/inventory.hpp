// The macOS inventories: output devices offered for system capture, the
// UID of an output device by name, the processes per-process capture can
// target, and the operating-system version gate for process taps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "macos/core_audio.hpp"

namespace tonvik::macos {

OsVersion current_os_version(CoreAudioServices& audio);
// Process taps exist from macOS 14.4 on.
bool supports_process_taps(const OsVersion& version);

// Devices with output streams and a readable name; unreadable rates and
// layouts fall back to 48000 Hz and 2 channels.
Result<std::vector<DeviceInfo>> list_output_devices(CoreAudioServices& audio);
// The UID of the first output device named exactly `name`.
Result<std::optional<std::string>> uid_for_device_name(CoreAudioServices& audio, const std::string& name);
// Every process object with a positive pid, raw (the engine normalizes).
Result<std::vector<ProcessInfo>> list_processes(CoreAudioServices& audio);

// Bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace tonvik::macos
