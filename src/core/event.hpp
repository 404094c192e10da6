// Notifications queued for the consumer of a stream. Events are moved, never
// shared; their strings and errors are owned by the event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/loss.hpp"

namespace tonvik {

enum class EventTag : uint8_t {
    ChunkDropped = 0,
    Stalled = 1,
    Recovered = 2,
    PermissionDenied = 3,
    PermissionPending = 4,
    SilenceWhileSourceActive = 5,
    DeviceLost = 6,
    Error = 7,
    TerminalError = 8,
    RecoverableError = 9,
    ShutdownError = 10,
    AudioLoss = 11,
    Clipped = 12,
    PermissionGranted = 13,
};

// The event's type as Python reports it ("chunkDropped", ...).
std::string_view event_type_str(EventTag tag);

class Event {
public:
    static Event chunk_dropped(uint64_t count) { Event e(EventTag::ChunkDropped); e.count_ = count; return e; }
    static Event stalled() { return Event(EventTag::Stalled); }
    static Event recovered() { return Event(EventTag::Recovered); }
    static Event permission_denied(Permission p, std::string detail) { return with_permission(EventTag::PermissionDenied, p, std::move(detail)); }
    static Event permission_pending(Permission p, std::string detail) { return with_permission(EventTag::PermissionPending, p, std::move(detail)); }
    static Event silence_while_source_active(std::string detail) { Event e(EventTag::SilenceWhileSourceActive); e.text_ = std::move(detail); return e; }
    static Event device_lost() { return Event(EventTag::DeviceLost); }
    // A backend's legacy failure report.
    static Event error(std::string message) { Event e(EventTag::Error); e.text_ = std::move(message); return e; }
    static Event terminal_error(tonvik::Error err) { return with_error(EventTag::TerminalError, std::move(err)); }
    static Event recoverable_error(tonvik::Error err) { return with_error(EventTag::RecoverableError, std::move(err)); }
    static Event shutdown_error(tonvik::Error err) { return with_error(EventTag::ShutdownError, std::move(err)); }
    static Event audio_loss(tonvik::AudioLoss loss) { Event e(EventTag::AudioLoss); e.loss_ = loss; return e; }
    static Event clipped() { return Event(EventTag::Clipped); }
    static Event permission_granted() { return Event(EventTag::PermissionGranted); }

    EventTag tag() const { return tag_; }
    uint64_t count() const { return count_; }                    // ChunkDropped
    Permission permission() const { return permission_; }        // PermissionDenied/Pending
    const std::string& detail() const { return text_; }          // PermissionDenied/Pending, SilenceWhileSourceActive
    const std::string& message() const { return text_; }         // Error
    const tonvik::Error& error_payload() const { return *error_; }  // Terminal/Recoverable/ShutdownError
    const tonvik::AudioLoss& loss() const { return *loss_; }     // AudioLoss

    bool operator==(const Event&) const = default;

private:
    explicit Event(EventTag tag) : tag_(tag) {}
    static Event with_permission(EventTag tag, Permission p, std::string detail) {
        Event e(tag);
        e.permission_ = p;
        e.text_ = std::move(detail);
        return e;
    }
    static Event with_error(EventTag tag, tonvik::Error err) {
        Event e(tag);
        e.error_.emplace(std::move(err));
        return e;
    }

    EventTag tag_;
    uint64_t count_ = 0;
    Permission permission_ = Permission::Microphone;
    std::string text_;
    std::optional<tonvik::Error> error_;
    std::optional<tonvik::AudioLoss> loss_;
};

}  // namespace tonvik
