// The device side of microphone capture: the input devices devices()
// reports, resolving a microphone name, a device's native format, and
// checking a device's configuration against the format a stream expects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "mic/audio_input.hpp"

namespace tonvik::mic {

// Every input device, in enumeration order; a device whose name or
// configuration cannot be read fails the whole listing.
Result<std::vector<DeviceInfo>> list_devices(AudioInputLayer& layer);

// The default input device (no name), or the one device with exactly this
// name.
Result<std::shared_ptr<InputDevice>> resolve_input_device(AudioInputLayer& layer,
                                                          const std::optional<std::string>& name);

// The device's default input (rate, channels); nothing on any failure.
std::optional<NativeFormat> query_native_format(AudioInputLayer& layer, const std::optional<std::string>& name);

namespace input_config {
// The device's configuration when it still has the expected rate and
// channel count.
Result<InputConfig> checked(const InputDevice& device, uint32_t expected_rate, uint16_t expected_channels);
}  // namespace input_config

}  // namespace tonvik::mic
