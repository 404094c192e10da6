#include "mix/notices.hpp"

#include <limits>
#include <thread>
#include <utility>


namespace tonvik {

uint64_t merge_loss_samples(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    // A capture-diagnostics counter treats the all-ones value as "unknown"
    // as well, so a sum reaching it is unknown too.
    if (b >= std::numeric_limits<uint64_t>::max() - a) return 0;
    return a + b;
}

void Notices::record_primary(Error error, bool announce) {
    {
        std::lock_guard lock(mutex_);
        if (!primary_) {
            primary_.emplace(std::move(error));
            if (announce) terminal_pending_ = true;
        }
    }
    failed_.store(true, std::memory_order_seq_cst);
    // A publish that tested the flag before it was raised finishes first.
    while (publishing_.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

void Notices::fail(Error error) { record_primary(std::move(error), true); }

void Notices::retain_primary(Error error) { record_primary(std::move(error), false); }

void Notices::cleanup(Error error) {
    std::lock_guard lock(mutex_);
    cleanup_.push_back(error);
    events_.push_back(Event::shutdown_error(std::move(error)));
}

void Notices::loss(const AudioLoss& loss) {
    std::lock_guard lock(mutex_);
    for (AudioLoss& pending : losses_) {
        if (pending.path == loss.path && pending.reason == loss.reason && pending.sample_rate == loss.sample_rate &&
            pending.channels == loss.channels) {
            // Same key: rebuilding through make() keeps the record valid;
            // it cannot fail because both inputs were valid.
            auto merged = AudioLoss::make(pending.path, pending.reason, merge_loss_samples(pending.samples, loss.samples),
                                          pending.sample_rate, pending.channels);
            if (merged.ok()) pending = *merged;
            return;
        }
    }
    losses_.push_back(loss);
}

void Notices::queue_final(Event event) {
    switch (event.tag()) {
        case EventTag::AudioLoss: loss(event.loss()); return;
        case EventTag::Clipped: set_clipped(); return;
        default: break;
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void Notices::publish(RawSink& sink, std::span<const float> samples) {
    publishing_.store(true, std::memory_order_seq_cst);
    if (!failed_.load(std::memory_order_seq_cst)) sink.push(samples);
    publishing_.store(false, std::memory_order_seq_cst);
}

std::optional<Event> Notices::take_terminal() {
    std::lock_guard lock(mutex_);
    const bool due = std::exchange(terminal_pending_, false);
    if (due && primary_) return Event::terminal_error(*primary_);
    return std::nullopt;
}

std::optional<Event> Notices::poll() {
    if (auto terminal = take_terminal()) return terminal;
    {
        std::lock_guard lock(mutex_);
        if (!events_.empty()) {
            Event front = std::move(events_.front());
            events_.pop_front();
            return front;
        }
        if (!losses_.empty()) {
            AudioLoss first = losses_.front();
            losses_.erase(losses_.begin());
            return Event::audio_loss(first);
        }
    }
    if (clipped_.exchange(false, std::memory_order_relaxed)) return Event::clipped();
    return std::nullopt;
}

ShutdownReport Notices::report() const {
    std::lock_guard lock(mutex_);
    return ShutdownReport{primary_, cleanup_};
}

}  // namespace tonvik
