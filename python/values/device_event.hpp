// DeviceEvent: a device hotplug or default-device change, converted from the
// device watcher's notification.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

// A device watcher notification. The engine's watcher will report its own
// event type; until then this record is what the conversion takes.
struct DeviceEventRecord {
    enum class Kind : uint8_t { Added, Removed, DefaultChanged, DefaultCleared, RescanRequired };

    Kind kind = Kind::RescanRequired;
    DeviceInfo device;               // Added
    std::string id;                  // Removed, DefaultChanged
    SourceKind source_kind = SourceKind::Mic;  // DefaultChanged, DefaultCleared (Mic or System)
    uint64_t dropped_events = 0;     // RescanRequired: notifications lost

    static DeviceEventRecord added(DeviceInfo device);
    static DeviceEventRecord removed(std::string id);
    static DeviceEventRecord default_changed(std::string id, SourceKind kind);
    static DeviceEventRecord default_cleared(SourceKind kind);
    static DeviceEventRecord rescan_required(uint64_t dropped_events);
};

PyTypeObject* device_event_type();

// The notification as a new DeviceEvent, or null with an error set.
Ref wrap_device_event(DeviceEventRecord event);

}  // namespace tonvik::py
