#include "engine/device_watcher.hpp"

namespace tonvik {

std::string_view device_event_type_str(DeviceEventKind kind) {
    switch (kind) {
        case DeviceEventKind::Added: return "added";
        case DeviceEventKind::Removed: return "removed";
        case DeviceEventKind::DefaultChanged: return "defaultChanged";
        case DeviceEventKind::DefaultCleared: return "defaultCleared";
        case DeviceEventKind::RescanRequired: return "rescanRequired";
    }
    return "";
}

DeviceEvent DeviceEvent::added(DeviceInfo device) {
    DeviceEvent e(DeviceEventKind::Added);
    e.source_kind_ = device.source_kind;
    e.device_ = std::move(device);
    return e;
}

DeviceEvent DeviceEvent::removed(std::string id) {
    DeviceEvent e(DeviceEventKind::Removed);
    e.id_ = std::move(id);
    return e;
}

DeviceEvent DeviceEvent::default_changed(std::string id, SourceKind kind) {
    DeviceEvent e(DeviceEventKind::DefaultChanged);
    e.id_ = std::move(id);
    e.source_kind_ = kind;
    return e;
}

DeviceEvent DeviceEvent::default_cleared(SourceKind kind) {
    DeviceEvent e(DeviceEventKind::DefaultCleared);
    e.source_kind_ = kind;
    return e;
}

DeviceEvent DeviceEvent::rescan_required(uint64_t dropped_events) {
    DeviceEvent e(DeviceEventKind::RescanRequired);
    e.dropped_events_ = dropped_events;
    return e;
}

DeviceWatcher::DeviceWatcher(std::unique_ptr<DeviceWatchBackend> backend) : backend_(std::move(backend)) {}

DeviceWatcher& DeviceWatcher::operator=(DeviceWatcher&& other) noexcept {
    if (this != &other) {
        stop();
        backend_ = std::move(other.backend_);
    }
    return *this;
}

DeviceWatcher::~DeviceWatcher() { stop(); }

std::optional<DeviceEvent> DeviceWatcher::poll_event() {
    if (!backend_) return std::nullopt;
    return backend_->poll_event();
}

void DeviceWatcher::stop() {
    if (backend_) backend_->stop();
}

}  // namespace tonvik
