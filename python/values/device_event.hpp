// The Python DeviceEvent: a device hotplug or default-device change,
// converted from the engine's DeviceEvent.
#pragma once

#include "engine/device_watcher.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

PyTypeObject* device_event_type();

// The engine's device event as a new DeviceEvent, or null with an error set.
Ref wrap_device_event(const DeviceEvent& event);

}  // namespace tonvik::py
