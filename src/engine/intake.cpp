#include "engine/intake.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "engine/backend_control.hpp"
#include "engine/chunk_math.hpp"
#include "engine/output_denoiser.hpp"
#include "engine/raw_capture.hpp"
#include "engine/timing.hpp"

namespace tonvik {
namespace {

const ErrorContext kNormalizeContext{Operation::Normalize, {}, {}};

// Delivery state of one output, private to the intake thread.
struct IntakeOutputState {
    uint64_t seq = 0;
    uint64_t generation = 0;  // delivery generation when the previous chunk went out
    int64_t last_pts = 0;     // largest pts delivered (primary and secondary only)
    int64_t end_pts = 0;      // where the last delivered chunk ends
    bool recovery_pending = false;
    bool discontinuity_pending = false;
    // The integrated noise suppression of this output, when on.
    std::optional<OutputDenoiser> denoiser;
};

enum class Output : uint8_t { Capture, Primary, Secondary };

// Where one output's chunks go and in what format.
struct OutputSlot {
    IntakeOutputState* state = nullptr;  // null: the output is not delivered
    std::atomic<uint64_t>* counter = nullptr;
    uint32_t rate = kCanonicalRate;
    uint16_t channels = kCanonicalChannels;
};

class IntakeLoop final : public IntakePass {
public:
    explicit IntakeLoop(IntakeSetup& setup) : setup_(setup), shared_(*setup.shared) {}

    void run();
    bool reader_pass() override { return pass(false); }
    // Puts the capture producer back into its slot.
    void return_capture_producer();

private:
    bool fail_normalize(const Error& error) {
        shared_.fail_terminal(error.with_context(kNormalizeContext));
        return false;
    }
    // Discards the current normalizer, numbering the capture audio it still
    // buffered as skipped, and builds a new one. False when that failed
    // (the failure is terminal).
    bool rebuild(NativeFormat native, bool denoise);
    // Turns the integrated noise suppression of the primary output and the
    // capture tap on or off; an output that keeps it keeps its state (the
    // next discontinuous chunk starts it afresh).
    void set_denoise(bool on);
    // One pass over whatever the raw ring holds; the final one (flushing
    // everything) once the stream is ending and `may_finish`. False when
    // the loop is over: the final pass made, or a terminal failure.
    bool pass(bool may_finish);
    // Sleeps as the audio wake's standby: until audio comes while no reader
    // waits, the stream ends, or the fallback interval passes.
    void wait(uint32_t standby_seen);
    OutputSlot slot(Output output);
    // Moves every finished chunk of one output into its ring, and on the
    // final pass its denoiser's tail; true when at least one chunk was
    // delivered.
    Result<bool> drain(Output output, bool final, float gain);
    // Delivers the chunk in `tap_`: `frames` long, gain not yet applied.
    // False when it was dropped (paused, or the stream failed).
    Result<bool> deliver(Output output, const OutputSlot& slot, uint64_t frames, float gain);
    // Delivers the denoiser's tail as the output's last chunk: the audio it
    // still held, right after the last chunk delivered.
    Result<bool> deliver_denoiser_tail(Output output, const OutputSlot& slot);
    // Moves a chunk into its output's ring and reports what that evicted.
    Result<bool> push(Output output, const OutputSlot& slot, AudioChunk chunk);
    uint32_t delivery_flags(IntakeOutputState& state, uint64_t generation) const;

    void mark_all_discontinuous() {
        primary_.discontinuity_pending = secondary_.discontinuity_pending = capture_.discontinuity_pending = true;
    }

    IntakeSetup& setup_;
    SharedState& shared_;
    std::optional<Normalizer> normalizer_;
    std::vector<float> scratch_;
    ClockNormalizer clock_;
    uint64_t last_epoch_ = 0;
    uint64_t last_overflow_ = 0;
    IntakeOutputState primary_, secondary_, capture_;
    // Where the last pushed native audio ended on the pts time line, and the
    // duration of the capture losses reported since.
    std::optional<int64_t> audio_end_pts_;
    int64_t pending_gap_ns_ = 0;
    std::optional<ChunkProducer> capture_producer_;
    TapChunk tap_;  // reused: the sample vector is moved out with each chunk
};

bool IntakeLoop::rebuild(NativeFormat native, bool denoise) {
    if (normalizer_) {
        if (auto skipped = advance_frame_index(shared_.capture_frames, normalizer_->buffered_capture_frames(),
                                               kCanonicalRate);
            !skipped.ok()) {
            return fail_normalize(skipped.error());
        }
    }
    normalizer_.reset();
    auto built = build_normalizer(shared_, native, setup_.output, setup_.secondary);
    if (!built.ok()) return fail_normalize(built.error());
    normalizer_.emplace(std::move(built).value());
    clock_ = ClockNormalizer{};
    set_denoise(denoise);
    return true;
}

void IntakeLoop::set_denoise(bool on) {
    const auto place = [on](IntakeOutputState& state, bool delivered, OutputFormat format) {
        if (!on || !delivered) {
            state.denoiser.reset();
        } else if (!state.denoiser) {
            state.denoiser = OutputDenoiser::for_output(format);
        }
    };
    place(primary_, setup_.producer.has_value(), setup_.output);
    place(capture_, capture_producer_.has_value(), OutputFormat{kCanonicalRate, kCanonicalChannels});
}

void IntakeLoop::run() {
    const RawSnapshot first = snapshot_raw(shared_, {}, 0);
    auto built = build_normalizer(shared_, first.native, setup_.output, setup_.secondary);
    if (!built.ok()) {
        fail_normalize(built.error());
        return;
    }
    normalizer_.emplace(std::move(built).value());
    last_epoch_ = first.epoch;
    {
        std::lock_guard lock(shared_.capture_producer_mutex);
        capture_producer_ = std::move(shared_.capture_producer);
        shared_.capture_producer.reset();
    }
    set_denoise(first.denoise);
    scratch_.assign(timing::kIntakeScratchSamples, 0.0f);
    // A capture tap enabled on a stream that produced audio before does not
    // continue that audio.
    capture_.discontinuity_pending = shared_.primary_frames.load() != 0;

    IntakeDrive& drive = shared_.drive;
    {
        std::lock_guard lock(drive.mutex);
        drive.pass = this;
        drive.swept.store(IntakeDrive::kNeverSwept);
    }
    for (;;) {
        uint32_t standby_seen = 0;
        {
            std::lock_guard lock(drive.mutex);
            // Taken before the pass looks at anything: whatever is notified
            // after it makes the wait below return at once.
            standby_seen = shared_.intake_wake->standby_sequence();
            const uint32_t audio_seen = shared_.intake_wake->sequence();
            if (!pass(true)) return;
            drive.swept.store(audio_seen);
        }
        wait(standby_seen);
    }
}

void IntakeLoop::wait(uint32_t standby_seen) {
    AudioWake& wake = *shared_.intake_wake;
    // One pass takes everything the ring held and every finished chunk, so
    // the next pass waits for a change: while nothing happens, a wake-up
    // costs one atomic comparison. Audio that comes while a reader waits is
    // the reader's to process and does not wake this thread.
    wake.standby_past(standby_seen,
                      wake.has_readers() ? timing::kIntakeStandbyWakeNs : timing::kIntakeFallbackWakeNs);
}

bool IntakeLoop::pass(bool may_finish) {
    if (shared_.terminal.failed()) return false;
    const bool final = may_finish && shared_.ending.load();
    RawSnapshot snap = snapshot_raw(shared_, scratch_, scratch_.size());

    if (snap.epoch != last_epoch_) {
        // A new backend start: its audio does not continue the old one.
        capture_.discontinuity_pending = true;
        primary_.recovery_pending = secondary_.recovery_pending = false;
        if (!rebuild(snap.native, snap.denoise)) return false;
        last_overflow_ = 0;
        last_epoch_ = snap.epoch;
    }
    if (snap.recovery_pending || snap.discontinuity_pending) {
        capture_.discontinuity_pending = true;
        if (snap.recovery_pending) primary_.recovery_pending = secondary_.recovery_pending = true;
        if (snap.discontinuity_pending) primary_.discontinuity_pending = secondary_.discontinuity_pending = true;
    }
    if (!snap.losses.ok()) {
        shared_.fail_terminal(snap.losses.error());
        return false;
    }
    const std::vector<AudioLoss>& losses = *snap.losses;
    if (!losses.empty()) {
        mark_all_discontinuous();
        queue_losses(shared_, losses);
        for (const AudioLoss& loss : losses) pending_gap_ns_ = saturating_add(pending_gap_ns_, loss_duration_ns(loss));
    }
    if ((!losses.empty() || snap.overflow > last_overflow_) && shared_.capture_tap_enabled.load()) {
        // The capture timeline jumps over the lost audio instead of closing
        // the gap: the audio buffered before the loss is numbered as skipped.
        if (!rebuild(snap.native, snap.denoise)) return false;
    }

    const float gain = shared_.gain.load();
    if (!snap.audio.empty()) {
        int64_t pts = clock_.normalize(monotonic_now_ns());
        // Audio after a loss starts no earlier than the audio before it
        // ended plus the lost time, so that the timeline keeps the gap.
        if (pending_gap_ns_ != 0 && audio_end_pts_) pts = std::max(pts, saturating_add(*audio_end_pts_, pending_gap_ns_));
        pending_gap_ns_ = 0;
        const uint64_t frames = snap.native.channels ? snap.audio.size() / snap.native.channels : 0;
        audio_end_pts_ = saturating_add(pts, frames_duration_ns(frames, snap.native.sample_rate));
        Status pushed = normalizer_->push(snap.audio, pts);
        snap.read.release();
        if (!pushed.ok()) return fail_normalize(pushed.error());
        shared_.last_activity.store(shared_.clock->now().count());
    }
    if (snap.overflow > last_overflow_) {
        mark_all_discontinuous();
        last_overflow_ = snap.overflow;
    }
    if (final) {
        if (Status flushed = normalizer_->flush(); !flushed.ok()) shared_.record_cleanup(flushed.error());
    }

    bool delivered = false;
    for (Output output : {Output::Capture, Output::Primary, Output::Secondary}) {
        auto drained = drain(output, final, gain);
        if (!drained.ok()) return fail_normalize(drained.error());
        delivered = delivered || *drained;
    }
    if (delivered) shared_.delivery.raise();
    return !final;
}

uint32_t IntakeLoop::delivery_flags(IntakeOutputState& state, uint64_t generation) const {
    uint32_t flags = 0;
    if (state.recovery_pending) {
        flags |= shared_.ending.load() ? chunk_flags::DISCONTINUITY
                                       : (chunk_flags::DISCONTINUITY | chunk_flags::RECOVERED);
    }
    if (state.discontinuity_pending || generation != state.generation) flags |= chunk_flags::DISCONTINUITY;
    return flags;
}

OutputSlot IntakeLoop::slot(Output output) {
    switch (output) {
        case Output::Capture:
            if (!capture_producer_) return {};
            return {&capture_, &shared_.capture_frames, kCanonicalRate, kCanonicalChannels};
        case Output::Primary:
            if (!setup_.producer) return {};
            return {&primary_, &shared_.primary_frames, setup_.output.sample_rate, setup_.output.channels};
        case Output::Secondary:
            if (!setup_.secondary_producer || !setup_.secondary) return {};
            return {&secondary_, &shared_.secondary_frames, setup_.secondary->sample_rate, setup_.secondary->channels};
    }
    return {};
}

Result<bool> IntakeLoop::drain(Output output, bool final, float gain) {
    const OutputSlot out = slot(output);
    if (out.state == nullptr) return false;

    auto pop = [&] {
        switch (output) {
            case Output::Capture: return normalizer_->take_capture_into(tap_, final);
            case Output::Primary: return normalizer_->take_chunk_into(tap_);
            case Output::Secondary: return normalizer_->take_secondary_into(tap_);
        }
        return false;
    };

    bool delivered = false;
    while (pop()) {
        auto done = deliver(output, out, tap_.data.size() / out.channels, gain);
        if (!done.ok()) return done;
        delivered = delivered || *done;
    }
    // The tail follows only audio that went out: nothing delivered since
    // the start means nothing held.
    if (final && out.state->denoiser && out.state->seq != 0) {
        auto done = deliver_denoiser_tail(output, out);
        if (!done.ok()) return done;
        delivered = delivered || *done;
    }
    return delivered;
}

Result<bool> IntakeLoop::deliver(Output output, const OutputSlot& slot, uint64_t frames, float gain) {
    IntakeOutputState& state = *slot.state;
    auto frame_index = advance_frame_index(*slot.counter, frames, slot.rate);
    if (!frame_index.ok()) return fail(std::move(frame_index).error());
    if (shared_.paused.load()) return false;

    int64_t pts = 0;
    if (output != Output::Capture) {
        pts = std::max(shared_.relative_pts(tap_.pts_ns), state.last_pts);
        state.last_pts = pts;
    }
    const bool clipped = apply_gain(tap_.data, gain);
    // Denoised before the control mutex is taken, so that delivery holds it
    // only briefly; a discontinuous chunk starts a fresh denoiser. Should a
    // pause and resume land between here and the delivery, the chunk is
    // flagged discontinuous below although no audio was dropped before it:
    // the denoiser rightly went on.
    if (state.denoiser) state.denoiser->process(tap_.data, delivery_flags(state, shared_.generation.load()));
    const Levels levels = measure_levels(tap_.data);

    std::lock_guard control(shared_.control_mutex);
    if (shared_.paused.load() || shared_.terminal.failed()) return false;
    if (output == Output::Capture) pts = shared_.relative_pts(tap_.pts_ns);
    const uint64_t generation = shared_.generation.load();
    const uint32_t flags = tap_.flags | (clipped ? chunk_flags::CLIPPED : 0u) | delivery_flags(state, generation);

    AudioChunk chunk;
    chunk.data = std::move(tap_.data);
    chunk.frames = frames;
    chunk.frame_index = *frame_index;
    chunk.pts_ns = pts;
    chunk.seq = state.seq;
    chunk.flags = flags;
    chunk.peak = levels.peak;
    chunk.rms = levels.rms;
    state.recovery_pending = false;
    state.discontinuity_pending = false;
    state.seq += 1;
    state.generation = generation;
    state.end_pts = saturating_add(pts, frames_duration_ns(frames, slot.rate));
    return push(output, slot, std::move(chunk));
}

Result<bool> IntakeLoop::push(Output output, const OutputSlot& slot, AudioChunk chunk) {
    switch (output) {
        case Output::Capture: {
            auto evicted = capture_producer_->push_with_evicted(std::move(chunk));
            if (evicted) {
                auto loss = AudioLoss::raw_overflow(std::nullopt, evicted->first.data.size(), kCanonicalRate,
                                                    kCanonicalChannels);
                if (!loss.ok()) return fail(std::move(loss).error());
                shared_.queue_event(Event::audio_loss(*loss));
            }
            break;
        }
        case Output::Primary: {
            const bool recovered = (chunk.flags & chunk_flags::RECOVERED) != 0;
            auto [evicted, total] = setup_.producer->push(std::move(chunk));
            if (evicted) shared_.queue_event(Event::chunk_dropped(total));
            if (recovered) shared_.queue_event(Event::recovered());
            break;
        }
        case Output::Secondary: {
            const uint64_t frames = chunk.frames;
            SecondaryChunk secondary;
            static_cast<AudioChunk&>(secondary) = std::move(chunk);
            const uint64_t before = setup_.secondary_producer->dropped_count();
            auto [evicted, total] = setup_.secondary_producer->push(std::move(secondary));
            if (evicted) {
                uint64_t samples = 0;
                if (__builtin_mul_overflow(total - before, frames * slot.channels, &samples)) samples = 0;
                auto loss = AudioLoss::output_overflow(OutputTapId::Secondary, samples, slot.rate, slot.channels);
                if (!loss.ok()) return fail(std::move(loss).error());
                shared_.queue_event(Event::audio_loss(*loss));
            }
            break;
        }
    }
    return true;
}

Result<bool> IntakeLoop::deliver_denoiser_tail(Output output, const OutputSlot& slot) {
    IntakeOutputState& state = *slot.state;
    auto frame_index = advance_frame_index(*slot.counter, state.denoiser->delay(), slot.rate);
    if (!frame_index.ok()) return fail(std::move(frame_index).error());
    if (shared_.paused.load()) return false;
    std::vector<float> tail = state.denoiser->flush();
    const Levels levels = measure_levels(tail);
    std::lock_guard control(shared_.control_mutex);
    if (shared_.paused.load() || shared_.terminal.failed()) return false;
    AudioChunk chunk;
    chunk.frames = tail.size() / slot.channels;
    chunk.data = std::move(tail);
    chunk.frame_index = *frame_index;
    chunk.pts_ns = state.end_pts;
    chunk.seq = state.seq;
    chunk.peak = levels.peak;
    chunk.rms = levels.rms;
    chunk.denoiser_tail = true;
    state.last_pts = std::max(state.last_pts, chunk.pts_ns);
    state.end_pts = saturating_add(chunk.pts_ns, frames_duration_ns(chunk.frames, slot.rate));
    state.seq += 1;
    return push(output, slot, std::move(chunk));
}

void IntakeLoop::return_capture_producer() {
    if (!capture_producer_) return;
    std::lock_guard lock(shared_.capture_producer_mutex);
    shared_.capture_producer = std::move(capture_producer_);
    capture_producer_.reset();
}

}  // namespace

void IntakeSetup::return_producers() {
    if (producer) {
        std::lock_guard lock(shared->producer_mutex);
        shared->producer = std::move(producer);
        producer.reset();
    }
    if (secondary_producer) {
        std::lock_guard lock(shared->secondary_producer_mutex);
        shared->secondary_producer = std::move(secondary_producer);
        secondary_producer.reset();
    }
}

Result<Normalizer> build_normalizer(SharedState& shared, NativeFormat native, OutputFormat output,
                                    const std::optional<OutputFormat>& secondary) {
    auto normalizer = Normalizer::create(native.sample_rate, native.channels, output.sample_rate, output.channels);
    if (!normalizer.ok()) return normalizer;
    if (shared.capture_tap_enabled.load()) {
        normalizer = std::move(normalizer).value().with_capture_tap();
        if (!normalizer.ok()) return normalizer;
    }
    if (secondary) {
        return std::move(normalizer).value().with_secondary(secondary->sample_rate, secondary->channels);
    }
    return normalizer;
}

bool run_intake(IntakeSetup& setup) {
    SharedState& shared = *setup.shared;
    IntakeLoop loop(setup);
    bool clean = true;
    try {
        loop.run();
    } catch (...) {
        clean = false;
    }
    {
        std::lock_guard lock(shared.drive.mutex);
        shared.drive.pass = nullptr;
        shared.drive.swept.store(IntakeDrive::kNeverSwept);
    }
    loop.return_capture_producer();
    setup.return_producers();
    if (!clean) shared.fail_terminal(Error::backend("capture worker panicked"));
    if (shared.terminal.failed()) {
        std::lock_guard backend_lock(shared.backend_mutex);
        stop_backend_reconciling(shared, *shared.backend, true);
    }
    return clean;
}

bool wait_running_intake(SharedState& shared, uint64_t seen, std::chrono::nanoseconds timeout) {
    IntakeDrive& drive = shared.drive;
    AudioWake& wake = *shared.intake_wake;
    const int64_t wait_ns = std::min<int64_t>(timeout.count(), timing::kReaderWaitLimitNs);
    const int64_t deadline = monotonic_now_ns() + std::max<int64_t>(wait_ns, 0);
    wake.enter_reader();
    bool changed = false;
    // A wait that ran out passes even without a notification: the fallback
    // for a change that came without one.
    bool timed_out = false;
    for (;;) {
        if (shared.delivery.sequence() != seen) {
            changed = true;
            break;
        }
        const uint32_t audio_seen = wake.sequence();
        bool ran = false;
        bool failed = false;
        if (!timed_out && drive.swept.load() == audio_seen) {
            ran = true;  // nothing notified since the last pass looked
        } else {
            std::lock_guard lock(drive.mutex);
            if (drive.pass != nullptr && !shared.ending.load() && !shared.terminal.failed()) {
                ran = true;
                try {
                    failed = !drive.pass->reader_pass();
                    if (!failed) drive.swept.store(audio_seen);
                } catch (...) {
                    failed = true;
                    shared.fail_terminal(Error::backend("capture worker panicked"));
                }
            }
        }
        if (shared.delivery.sequence() != seen) {
            changed = true;
            break;
        }
        const int64_t left = deadline - monotonic_now_ns();
        if (left <= 0) break;
        if (!ran || failed) {
            // No intake loop to run, or it is ending: the intake thread
            // raises the delivery signal as it exits.
            changed = shared.delivery.wait_past(seen, std::chrono::nanoseconds(left));
            break;
        }
        // Woken by the next audio, a stop, a new raw ring; the fallback
        // interval bounds the wait should a change come without a wake.
        const int64_t slice = std::min(left, timing::kIntakeFallbackWakeNs);
        timed_out = !wake.wait_past(audio_seen, slice) && slice == timing::kIntakeFallbackWakeNs;
    }
    wake.leave_reader();
    return changed;
}

}  // namespace tonvik
