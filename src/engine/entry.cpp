#include "engine/entry.hpp"

#include "engine/platform_registry.hpp"
#include "engine/validation.hpp"

namespace tonvik {
namespace {

Error missing(const char* what) { return Error::backend(std::string(what) + " is not available on this platform"); }

// Runs a platform factory, containing a fault that escapes it and refusing
// a null backend.
template <class Make>
Result<std::unique_ptr<CaptureBackend>> construct(Make&& make) {
    try {
        auto built = make();
        if (built.ok() && !*built) return fail(Error::backend("platform returned no backend"));
        return built;
    } catch (...) {
        return fail(Error::backend("backend panicked during construction"));
    }
}

}  // namespace

Result<std::unique_ptr<CaptureBackend>> build_system_backend(bool exclude_self, std::span<const uint32_t> exclude_pids,
                                                             const std::optional<std::string>& device_id) {
    Platform platform = current_platform();
    if (!platform.system) return fail(missing("system audio capture"));
    return construct([&] { return platform.system(exclude_self, exclude_pids, device_id); });
}

Result<std::unique_ptr<CaptureBackend>> build_backend(const StreamConfig& config) {
    if (auto s = validate_chunk_ms(config.chunk_ms); !s.ok()) return fail(std::move(s).error());
    Platform platform = current_platform();
    switch (config.source) {
        case SourceKind::Mic:
            if (!platform.mic) return fail(missing("microphone capture"));
            return construct([&] { return platform.mic(config.device_id); });
        case SourceKind::System:
            return build_system_backend(config.exclude_self, config.exclude_pids, config.device_id);
        case SourceKind::ProcessLoopback:
            if (!config.target_pid) return fail(Error::invalid_arg("ProcessLoopback requires target_pid"));
            if (!platform.process) return fail(missing("per-process capture"));
            return construct([&] { return platform.process(*config.target_pid, config.mode); });
        case SourceKind::Mix: {
            if (auto s = validate_non_negative("mix_mic_gain", config.mix_mic_gain); !s.ok()) {
                return fail(std::move(s).error());
            }
            if (auto s = validate_non_negative("mix_system_gain", config.mix_system_gain); !s.ok()) {
                return fail(std::move(s).error());
            }
            if (!platform.mix) return fail(missing("mixed capture"));
            if (!platform.mic) return fail(missing("microphone capture"));
            auto mic = construct([&] { return platform.mic(config.mic_device_id); });
            if (!mic.ok()) return mic;
            auto system = build_system_backend(config.exclude_self, config.exclude_pids, config.system_device_id);
            if (!system.ok()) return system;
            return construct([&] {
                return platform.mix(std::move(mic).value(), std::move(system).value(), config.mix_mic_gain,
                                    config.mix_system_gain);
            });
        }
    }
    return fail(Error::invalid_arg("unknown source kind"));
}

Result<std::unique_ptr<Stream>> open(const StreamConfig& config, StreamHooks hooks) {
    if (auto s = validate_chunk_ms(config.chunk_ms); !s.ok()) return fail(std::move(s).error());
    if (auto s = config.output.validate(); !s.ok()) return fail(std::move(s).error());
    if (auto s = validate_exclude_pids(config); !s.ok()) return fail(std::move(s).error());
    auto backend = build_backend(config);
    if (!backend.ok()) return fail(std::move(backend).error());
    return Stream::open(config, std::move(backend).value(), std::move(hooks));
}

Result<std::vector<DeviceInfo>> devices() {
    Platform platform = current_platform();
    if (!platform.mic_devices) return fail(missing("the microphone inventory"));
    if (!platform.output_devices) return fail(missing("the output device inventory"));
    std::vector<DeviceInfo> out;
    for (const DeviceInventory* inventory : {&platform.mic_devices, &platform.output_devices}) {
        Result<std::vector<DeviceInfo>> listed = fail(Error::backend("device enumeration panicked"));
        try {
            listed = (*inventory)();
        } catch (...) {
        }
        if (!listed.ok()) return listed;
        for (DeviceInfo& device : *listed) out.push_back(std::move(device));
    }
    return out;
}

Result<DeviceWatcher> watch_devices() {
    Platform platform = current_platform();
    if (!platform.device_watch) return DeviceWatcher(std::make_unique<NoopWatcher>());
    Result<std::unique_ptr<DeviceWatchBackend>> started = fail(Error::backend("device watcher panicked during start"));
    try {
        started = platform.device_watch();
    } catch (...) {
    }
    if (!started.ok()) return fail(std::move(started).error());
    if (!*started) return DeviceWatcher(std::make_unique<NoopWatcher>());
    return DeviceWatcher(std::move(started).value());
}

}  // namespace tonvik
