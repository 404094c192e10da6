#include "engine/platform_registry.hpp"

#include <mutex>

namespace tonvik {
namespace {

struct Registry {
    std::mutex mutex;
    Platform platform;
};

Registry& registry() {
    static Registry r;
    return r;
}

template <class F>
void set(F Platform::*member, F value) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.platform.*member = std::move(value);
}

}  // namespace

void register_mic_backend(MicFactory factory) { set(&Platform::mic, std::move(factory)); }
void register_system_backend(SystemFactory factory) { set(&Platform::system, std::move(factory)); }
void register_process_backend(ProcessFactory factory) { set(&Platform::process, std::move(factory)); }
void register_mix_backend(MixFactory factory) { set(&Platform::mix, std::move(factory)); }
void register_device_inventories(DeviceInventory mic_devices, DeviceInventory output_devices) {
    set(&Platform::mic_devices, std::move(mic_devices));
    set(&Platform::output_devices, std::move(output_devices));
}
void register_process_inventory(ProcessInventory inventory) { set(&Platform::processes, std::move(inventory)); }
void register_device_watch(DeviceWatchFactory factory) { set(&Platform::device_watch, std::move(factory)); }

void install_platform(Platform platform) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.platform = std::move(platform);
}

Platform current_platform() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.platform;
}

}  // namespace tonvik
