// The Python class DeviceWatcher: device hotplug and default-device changes
// through pull polling. Created by watch_devices(); belongs to the thread
// that created it.
#pragma once

#include "engine/device_watcher.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* device_watcher_type();

// A new DeviceWatcher owning `watcher`, bound to the calling thread, or null
// with an error set (the engine watcher is then dropped, which stops it).
Ref wrap_device_watcher(DeviceWatcher watcher);

}  // namespace tonvik::py
