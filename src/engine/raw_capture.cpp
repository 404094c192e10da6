#include "engine/raw_capture.hpp"

#include <algorithm>

namespace tonvik {

Result<std::vector<AudioLoss>> capture_losses_locked(SharedState& shared, const RawConsumer& raw,
                                                    NativeFormat native) {
    std::vector<AudioLoss> losses;
    {
        std::lock_guard lock(shared.diagnostics_mutex);
        if (shared.diagnostics) {
            auto drained = shared.diagnostics->drain();
            if (!drained.ok()) return fail(std::move(drained).error());
            losses = std::move(drained).value();
        }
    }
    const uint64_t overflow = raw.overflow_count();
    std::lock_guard lock(shared.reported_overflow_mutex);
    if (overflow > shared.reported_overflow) {
        auto loss = AudioLoss::raw_overflow(std::nullopt, overflow - shared.reported_overflow, native.sample_rate,
                                            native.channels);
        if (!loss.ok()) return fail(std::move(loss).error());
        losses.push_back(*loss);
        shared.reported_overflow = overflow;
    }
    return losses;
}

RawSnapshot snapshot_raw(SharedState& shared, std::span<float> scratch, size_t max) {
    RawSnapshot snap;
    std::lock_guard lock(shared.raw_mutex);
    {
        std::lock_guard native_lock(shared.native_mutex);
        snap.native = shared.native;
    }
    if (shared.raw) {
        if (max != 0) {
            snap.read = shared.raw->read(max);
            if (snap.read.second.empty()) {
                snap.audio = snap.read.first;
            } else {
                std::copy(snap.read.first.begin(), snap.read.first.end(), scratch.begin());
                std::copy(snap.read.second.begin(), snap.read.second.end(), scratch.begin() + snap.read.first.size());
                snap.audio = scratch.first(snap.read.size());
                snap.read.release();
            }
        }
        snap.overflow = shared.raw->overflow_count();
        if (max != 0) snap.losses = capture_losses_locked(shared, *shared.raw, snap.native);
    }
    snap.epoch = shared.epoch.load();
    snap.denoise = shared.denoise.load();
    if (!snap.audio.empty()) snap.recovery_pending = shared.recovery_pending.exchange(false);
    if (max != 0) snap.discontinuity_pending = shared.discontinuity_pending.exchange(false);
    return snap;
}

void queue_losses(SharedState& shared, const std::vector<AudioLoss>& losses) {
    for (const AudioLoss& loss : losses) shared.queue_event(Event::audio_loss(loss));
}

void drain_unpublished_capture(SharedState& shared, const RawConsumer& raw, const CaptureDiagnostics& diagnostics,
                               NativeFormat native) {
    auto drained = diagnostics.drain();
    if (drained.ok()) {
        queue_losses(shared, *drained);
    } else {
        shared.record_cleanup(drained.error());
    }
    if (const uint64_t total = raw.overflow_count(); total != 0) {
        auto loss = AudioLoss::raw_overflow(std::nullopt, total, native.sample_rate, native.channels);
        if (loss.ok()) {
            shared.queue_event(Event::audio_loss(*loss));
        } else {
            shared.record_cleanup(loss.error());
        }
    }
}

void publish_raw_locked(SharedState& shared, RawConsumer raw, CaptureDiagnostics diagnostics, NativeFormat native,
                        OpenMode mode) {
    if (shared.raw) {
        NativeFormat previous;
        {
            std::lock_guard lock(shared.native_mutex);
            previous = shared.native;
        }
        auto losses = capture_losses_locked(shared, *shared.raw, previous);
        if (losses.ok()) {
            queue_losses(shared, *losses);
        } else {
            shared.record_cleanup(losses.error());
        }
    }
    {
        std::lock_guard lock(shared.native_mutex);
        shared.native = native;
    }
    {
        std::lock_guard lock(shared.diagnostics_mutex);
        shared.diagnostics.emplace(std::move(diagnostics));
    }
    {
        std::lock_guard lock(shared.reported_overflow_mutex);
        shared.reported_overflow = 0;
    }
    shared.raw.emplace(std::move(raw));
    shared.epoch.fetch_add(1);
    shared.recovery_pending.store(mode == OpenMode::Restart && !shared.ending.load());
    shared.discontinuity_pending.store(mode == OpenMode::Switch);
    shared.intake_wake->notify();
}

}  // namespace tonvik
