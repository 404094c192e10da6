// Device-change watching: the engine's device events, the interface a
// platform's watcher implements, and the DeviceWatcher handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace tonvik {

enum class DeviceEventKind : uint8_t { Added = 0, Removed = 1, DefaultChanged = 2, DefaultCleared = 3, RescanRequired = 4 };

// The event's type as Python reports it: "added", "removed",
// "defaultChanged", "defaultCleared", "rescanRequired".
std::string_view device_event_type_str(DeviceEventKind kind);

class DeviceEvent {
public:
    static DeviceEvent added(DeviceInfo device);
    static DeviceEvent removed(std::string id);
    // The default input (Mic) or output (System) device changed.
    static DeviceEvent default_changed(std::string id, SourceKind kind);
    static DeviceEvent default_cleared(SourceKind kind);
    // Notifications were lost; the listener should list devices again.
    static DeviceEvent rescan_required(uint64_t dropped_events);

    DeviceEventKind kind() const { return kind_; }
    const std::optional<DeviceInfo>& device() const { return device_; }  // Added
    const std::string& id() const { return id_; }                         // Removed, DefaultChanged
    SourceKind source_kind() const { return source_kind_; }               // DefaultChanged, DefaultCleared
    uint64_t dropped_events() const { return dropped_events_; }           // RescanRequired

    bool operator==(const DeviceEvent&) const = default;

private:
    explicit DeviceEvent(DeviceEventKind kind) : kind_(kind) {}

    DeviceEventKind kind_;
    std::optional<DeviceInfo> device_;
    std::string id_;
    SourceKind source_kind_ = SourceKind::Mic;
    uint64_t dropped_events_ = 0;
};

// What a platform's device watcher implements. poll_event never blocks;
// events queued before stop() stay available to poll_event.
class DeviceWatchBackend {
public:
    virtual ~DeviceWatchBackend() = default;
    virtual std::optional<DeviceEvent> poll_event() = 0;
    virtual void stop() = 0;
};

// A watcher that never reports anything.
class NoopWatcher final : public DeviceWatchBackend {
public:
    std::optional<DeviceEvent> poll_event() override { return std::nullopt; }
    void stop() override {}
};

// Owns a watch backend; dropping the watcher stops it.
class DeviceWatcher {
public:
    explicit DeviceWatcher(std::unique_ptr<DeviceWatchBackend> backend);
    DeviceWatcher(DeviceWatcher&&) noexcept = default;
    DeviceWatcher& operator=(DeviceWatcher&& other) noexcept;
    ~DeviceWatcher();

    std::optional<DeviceEvent> poll_event();
    // Safe to call more than once.
    void stop();

private:
    std::unique_ptr<DeviceWatchBackend> backend_;
};

}  // namespace tonvik
