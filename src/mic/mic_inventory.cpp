#include "mic/mic_inventory.hpp"

namespace tonvik::mic {

namespace {

Error enumerate_error(std::string message) {
    return Error::backend(std::move(message)).with_context(ErrorContext{Operation::Enumerate, std::nullopt, std::nullopt});
}

}  // namespace

Result<std::vector<DeviceInfo>> list_devices(AudioInputLayer& layer) {
    std::optional<std::string> default_name;
    if (auto def = layer.default_input_device()) {
        auto name = def->name();
        if (!name) return fail(enumerate_error("query default microphone name: " + name.error()));
        default_name = *name;
    }
    auto devices = layer.devices();
    if (!devices) return fail(enumerate_error("enumerate microphone devices: " + devices.error()));
    std::vector<DeviceInfo> out;
    for (const auto& device : *devices) {
        if (!device || !device->supports_input()) continue;
        auto name = device->name();
        if (!name) return fail(enumerate_error("query microphone device name: " + name.error()));
        auto config = device->default_input_config();
        if (!config) return fail(enumerate_error("query microphone input configuration: " + config.error()));
        DeviceInfo info;
        info.id = *name;
        info.name = *name;
        info.sample_rate = config->sample_rate;
        info.channels = config->channels;
        info.is_loopback = false;
        info.is_default = default_name && *default_name == *name;
        info.source_kind = SourceKind::Mic;
        out.push_back(std::move(info));
    }
    return out;
}

Result<std::shared_ptr<InputDevice>> resolve_input_device(AudioInputLayer& layer,
                                                          const std::optional<std::string>& name) {
    if (!name) {
        auto def = layer.default_input_device();
        if (!def) return fail(Error::device_not_found());
        return def;
    }
    auto devices = layer.devices();
    if (!devices) return fail(enumerate_error("enumerate microphone devices: " + devices.error()));
    std::shared_ptr<InputDevice> found;
    for (const auto& device : *devices) {
        if (!device || !device->supports_input()) continue;
        auto device_name = device->name();
        if (!device_name) return fail(enumerate_error("query microphone device name: " + device_name.error()));
        if (*device_name != *name) continue;
        if (found) return fail(Error::ambiguous_device_name());
        found = device;
    }
    if (!found) return fail(Error::device_not_found());
    return found;
}

std::optional<NativeFormat> query_native_format(AudioInputLayer& layer, const std::optional<std::string>& name) {
    auto device = resolve_input_device(layer, name);
    if (!device) return std::nullopt;
    auto config = (*device)->default_input_config();
    if (!config) return std::nullopt;
    return NativeFormat{config->sample_rate, config->channels};
}

Result<InputConfig> input_config::checked(const InputDevice& device, uint32_t expected_rate,
                                          uint16_t expected_channels) {
    auto config = device.default_input_config();
    if (!config) return fail(Error::backend("query microphone input configuration: " + config.error()));
    if (config->sample_rate == 0 || config->channels == 0) {
        return fail(Error::invalid_arg("native microphone rate and channels must be positive"));
    }
    if (config->channels > 2) return fail(Error::unsupported_format("native microphone channels must be one or two"));
    if (config->sample_rate == expected_rate && config->channels == expected_channels) return *config;
    return fail(Error::native_format_changed({expected_rate, expected_channels},
                                             {config->sample_rate, config->channels}));
}

}  // namespace tonvik::mic
