// The events a PipeWire backend hands to the engine, and its first terminal
// failure. Filled on the PipeWire loop thread, drained by poll_event() on an
// engine thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/event.hpp"

namespace tonvik::pipewire {

class BackendMailbox {
public:
    void push(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    std::optional<Event> pop() {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

    // Records the first terminal failure and announces it with a
    // TerminalError event; later failures are dropped (false).
    bool fail_terminal(const Error& error) {
        std::lock_guard lock(mutex_);
        if (terminal_) return false;
        terminal_ = error;
        events_.push_back(Event::terminal_error(error));
        return true;
    }

    std::optional<Error> terminal() const {
        std::lock_guard lock(mutex_);
        return terminal_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Event> events_;
    std::optional<Error> terminal_;
};

}  // namespace tonvik::pipewire
