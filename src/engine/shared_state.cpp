#include "engine/shared_state.hpp"

#include <algorithm>

namespace tonvik {

bool TerminalFailure::store(const Error& error) {
    std::lock_guard lock(mutex_);
    if (error_) return false;
    error_.emplace(error);
    failed_.store(true);
    return true;
}

std::optional<Error> TerminalFailure::get() const {
    std::lock_guard lock(mutex_);
    return error_;
}

SharedState::SharedState(std::unique_ptr<CaptureBackend> backend_, NativeFormat native_,
                         std::shared_ptr<base::Clock> clock_)
    : clock(std::move(clock_)), backend(std::move(backend_)), native(native_) {}

void SharedState::queue_event(Event event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
}

std::optional<Event> SharedState::pop_event() {
    std::lock_guard lock(events_mutex);
    if (events.empty()) return std::nullopt;
    Event e = std::move(events.front());
    events.pop_front();
    return e;
}

size_t SharedState::queued_events() {
    std::lock_guard lock(events_mutex);
    return events.size();
}

void SharedState::discard_oldest_events(size_t count) {
    std::lock_guard lock(events_mutex);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(count, events.size())));
}

void SharedState::record_cleanup(const Error& error) {
    {
        std::lock_guard lock(cleanup_mutex);
        if (std::find(cleanup_errors.begin(), cleanup_errors.end(), error) != cleanup_errors.end()) return;
        cleanup_errors.push_back(error);
    }
    queue_event(Event::shutdown_error(error));
}

void SharedState::record_backend_cleanup(const Error& error) {
    if (auto terminal_error = terminal.get(); terminal_error && *terminal_error == error) return;
    record_cleanup(error.with_context(ErrorContext{Operation::Stop, {}, {}}));
}

std::vector<Error> SharedState::cleanup_snapshot() {
    std::lock_guard lock(cleanup_mutex);
    return cleanup_errors;
}

size_t SharedState::cleanup_count() {
    std::lock_guard lock(cleanup_mutex);
    return cleanup_errors.size();
}

void SharedState::discard_oldest_cleanup(size_t count) {
    std::lock_guard lock(cleanup_mutex);
    cleanup_errors.erase(cleanup_errors.begin(),
                         cleanup_errors.begin() + static_cast<std::ptrdiff_t>(std::min(count, cleanup_errors.size())));
}

void SharedState::fail_terminal(const Error& error) {
    std::lock_guard lock(control_mutex);
    fail_terminal_locked(error);
}

void SharedState::fail_terminal_locked(const Error& error) {
    if (!terminal.store(error)) return;
    mark_ending();
    if (error.tag() == ErrorTag::PermissionDenied) {
        queue_event(Event::permission_denied(error.permission_payload(), error.detail()));
    } else {
        queue_event(Event::terminal_error(error));
    }
}

void SharedState::deny_permission(Permission permission, std::string detail) {
    fail_terminal(Error::permission_denied(permission, std::move(detail)));
}

void SharedState::mark_ending() {
    {
        std::lock_guard lock(raw_mutex);
        ending.store(true);
        recovery_pending.store(false);
    }
    wake.notify();
    intake_wake->notify();
    intake_wake->notify_standby();
}

int64_t SharedState::relative_pts(int64_t raw_pts) {
    int64_t base = pts_base.load();
    if (base == kPtsBaseUnset) {
        // Only the intake thread sets the base, but a CAS keeps it first-wins.
        if (pts_base.compare_exchange_strong(base, raw_pts)) base = raw_pts;
    }
    int64_t out;
    if (__builtin_sub_overflow(raw_pts, base, &out)) {
        return raw_pts < base ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
}

}  // namespace tonvik
