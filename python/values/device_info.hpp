// DeviceInfo and ProcessInfo: the inventory records returned by devices()
// and processes(), copied field by field from the engine's records.
#pragma once

#include "core/types.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

PyTypeObject* device_info_type();
PyTypeObject* process_info_type();

// New instances, or null with an error set.
Ref wrap_device_info(DeviceInfo info);
Ref wrap_process_info(ProcessInfo info);

// {"id", "name", "source_kind", "sample_rate", "channels", "is_loopback",
// "is_default"} in that order (used by DeviceEvent.to_dict).
Ref device_info_dict(const DeviceInfo& info);

}  // namespace tonvik::py
