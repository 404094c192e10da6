#include "engine/stream.hpp"

#include "dsp/normalizer.hpp"
#include "engine/backend_control.hpp"
#include "engine/backend_guard.hpp"
#include "engine/intake.hpp"
#include "engine/raw_capture.hpp"
#include "engine/validation.hpp"
#include "engine/watchdog.hpp"

namespace tonvik {
namespace {

// `primary` grouped with the cleanup failures recorded from `mark` on.
Error with_cleanup_since(SharedState& shared, Error primary, size_t mark) {
    std::vector<Error> all{std::move(primary)};
    std::vector<Error> cleanup = shared.cleanup_snapshot();
    for (size_t i = mark; i < cleanup.size(); ++i) all.push_back(std::move(cleanup[i]));
    return *combine_failures(std::move(all));
}

}  // namespace

Stream::Stream(StreamConfig config, std::shared_ptr<SharedState> shared, ChunkConsumer consumer,
               std::optional<SecondaryChunkConsumer> secondary_consumer, base::ThreadSpawner spawn)
    : config_(std::move(config)),
      shared_(std::move(shared)),
      consumer_(std::move(consumer)),
      secondary_consumer_(std::move(secondary_consumer)),
      intake_faulted_(std::make_shared<std::atomic<bool>>(false)),
      watchdog_faulted_(std::make_shared<std::atomic<bool>>(false)),
      spawn_(std::move(spawn)) {}

Result<std::unique_ptr<Stream>> Stream::open(StreamConfig config, std::unique_ptr<CaptureBackend> backend,
                                             StreamHooks hooks) {
    if (!backend) return fail(Error::invalid_arg("backend is missing"));
    if (auto s = validate_chunk_ms(config.chunk_ms); !s.ok()) return fail(std::move(s).error());
    if (config.ring_capacity_chunks == 0) return fail(Error::invalid_arg("ring_capacity_chunks must be > 0"));
    if (auto s = validate_gain(config.gain); !s.ok()) return fail(std::move(s).error());
    if (auto s = config.output.validate(); !s.ok()) return fail(std::move(s).error());
    if (auto s = validate_exclude_pids(config); !s.ok()) return fail(std::move(s).error());
    if (config.secondary) {
        if (auto s = config.secondary->validate(); !s.ok()) return fail(std::move(s).error());
    }
    auto format = guarded_native_format(*backend);
    if (!format.ok()) return fail(std::move(format).error());
    const NativeFormat native = *format;
    if (native.sample_rate == 0 || native.channels == 0) {
        return fail(Error::invalid_arg("backend native_format must have non-zero rate and channels"));
    }
    if (auto trial = Normalizer::create(native.sample_rate, native.channels, config.output.sample_rate,
                                        config.output.channels);
        !trial.ok()) {
        return fail(std::move(trial).error());
    }

    auto [producer, consumer] = chunk_ring(config.ring_capacity_chunks);
    std::optional<SecondaryChunkConsumer> secondary_consumer;
    std::optional<SecondaryChunkProducer> secondary_producer;
    if (config.secondary) {
        auto [p, c] = secondary_chunk_ring(config.ring_capacity_chunks);
        secondary_producer.emplace(std::move(p));
        secondary_consumer.emplace(std::move(c));
    }
    auto shared = std::make_shared<SharedState>(std::move(backend), native,
                                                hooks.clock ? std::move(hooks.clock) : base::system_clock());
    shared->gain.store(config.gain);
    shared->producer.emplace(std::move(producer));
    shared->secondary_producer = std::move(secondary_producer);
    base::ThreadSpawner spawn = hooks.spawn ? std::move(hooks.spawn) : base::ThreadSpawner(base::spawn_named_thread);
    return std::unique_ptr<Stream>(new Stream(std::move(config), std::move(shared), std::move(consumer),
                                              std::move(secondary_consumer), std::move(spawn)));
}

Stream::~Stream() { (void)stop_checked(); }

Status Stream::enable_capture_tap() {
    if (started_) return fail(Error::invalid_arg("capture tap must be enabled before start"));
    if (capture_consumer_) return {};
    auto [producer, consumer] = chunk_ring(config_.ring_capacity_chunks);
    {
        std::lock_guard lock(shared_->capture_producer_mutex);
        shared_->capture_producer.emplace(std::move(producer));
    }
    capture_consumer_.emplace(std::move(consumer));
    shared_->capture_tap_enabled.store(true);
    return {};
}

Status Stream::start() {
    if (auto terminal = shared_->terminal.get()) return fail(std::move(*terminal));
    if (started_) return {};

    auto setup = std::make_shared<IntakeSetup>();
    setup->shared = shared_;
    setup->output = config_.output;
    setup->secondary = config_.secondary;
    {
        std::lock_guard lock(shared_->producer_mutex);
        if (!shared_->producer) return fail(Error::invalid_state("chunk producer already taken"));
        setup->producer = std::move(shared_->producer);
        shared_->producer.reset();
    }
    {
        std::lock_guard lock(shared_->secondary_producer_mutex);
        setup->secondary_producer = std::move(shared_->secondary_producer);
        shared_->secondary_producer.reset();
    }

    const bool restarted = report_.has_value();
    report_.reset();
    const size_t cleanup_mark = shared_->cleanup_count();
    const size_t event_mark = shared_->queued_events();

    shared_->ending.store(false);
    shared_->stop_requested.store(false);
    shared_->paused.store(false);
    shared_->pts_base.store(kPtsBaseUnset);

    if (Status opened = open_backend_once(*shared_, OpenMode::Initial); !opened.ok()) {
        setup->return_producers();
        (void)stop_checked();
        return fail(with_cleanup_since(*shared_, std::move(opened).error(), cleanup_mark));
    }

    intake_faulted_->store(false);
    watchdog_faulted_->store(false);
    auto intake = spawn_("tonvik-intake", [setup, faulted = intake_faulted_] {
        if (!run_intake(*setup)) faulted->store(true);
        setup->shared->delivery.raise();
    });
    std::optional<Error> spawn_error;
    if (intake.ok()) {
        intake_ = std::move(intake).value();
        auto watchdog = WatchdogRegistration::watch(shared_, spawn_, watchdog_faulted_);
        if (watchdog.ok()) {
            watchdog_ = std::move(watchdog).value();
        } else {
            spawn_error = Error::backend("spawn watchdog thread: " + watchdog.error());
        }
    } else {
        setup->return_producers();
        spawn_error = Error::backend("spawn intake thread: " + intake.error());
    }
    if (spawn_error) {
        (void)stop_checked();
        return fail(with_cleanup_since(
            *shared_, std::move(*spawn_error).with_context(ErrorContext{Operation::Start, {}, {}}), cleanup_mark));
    }

    if (restarted) {
        shared_->discard_oldest_cleanup(cleanup_mark);
        shared_->discard_oldest_events(event_mark);
    }
    started_ = true;
    report_.reset();
    return {};
}

std::optional<AudioChunk> Stream::poll_chunk() {
    std::lock_guard control(shared_->control_mutex);
    if (shared_->terminal.failed()) return std::nullopt;
    return consumer_.try_pop();
}

std::optional<SecondaryChunk> Stream::poll_secondary() {
    if (!secondary_consumer_) return std::nullopt;
    std::lock_guard control(shared_->control_mutex);
    if (shared_->terminal.failed()) return std::nullopt;
    return secondary_consumer_->try_pop();
}

std::optional<AudioChunk> Stream::poll_capture() {
    if (!capture_consumer_) return std::nullopt;
    std::lock_guard control(shared_->control_mutex);
    if (shared_->terminal.failed()) return std::nullopt;
    return capture_consumer_->try_pop();
}

uint64_t Stream::delivery_sequence() const { return shared_->delivery.sequence(); }

bool Stream::wait_for_delivery(uint64_t seen, std::chrono::nanoseconds timeout) const {
    return wait_running_intake(*shared_, seen, timeout);
}

bool Stream::reader_waiting() const { return shared_->intake_wake->has_readers(); }

std::optional<Event> Stream::poll_event() { return shared_->pop_event(); }

void Stream::pause() {
    std::lock_guard control(shared_->control_mutex);
    shared_->paused.store(true);
}

Status Stream::resume() {
    std::lock_guard control(shared_->control_mutex);
    if (auto terminal = shared_->terminal.get()) return fail(std::move(*terminal));
    if (shared_->paused.load()) {
        shared_->generation.fetch_add(1);
        shared_->paused.store(false);
    }
    return {};
}

bool Stream::is_paused() const { return shared_->paused.load(); }

float Stream::gain() const { return shared_->gain.load(); }

Status Stream::set_gain(float gain) {
    if (auto s = validate_gain(gain); !s.ok()) return s;
    shared_->gain.store(gain);
    return {};
}

void Stream::set_denoise(bool enabled) {
    std::lock_guard raw(shared_->raw_mutex);
    shared_->denoise.store(enabled);
}

NativeFormat Stream::native_format() const {
    std::lock_guard lock(shared_->native_mutex);
    return shared_->native;
}

uint64_t Stream::dropped_chunks() const { return consumer_.dropped_count(); }

std::optional<Error> Stream::terminal_error() {
    if (!shared_->terminal.failed()) return std::nullopt;
    {
        std::lock_guard backend_lock(shared_->backend_mutex);
        stop_backend_owned(*shared_, *shared_->backend, false);
    }
    return shared_->terminal.get();
}

void Stream::join_workers() {
    const Error panicked =
        Error::backend("capture worker panicked").with_context(ErrorContext{Operation::Join, {}, {}});
    if (intake_.joinable()) {
        intake_.join();
        if (intake_faulted_->exchange(false)) shared_->record_cleanup(panicked);
    }
    if (watchdog_.active()) {
        watchdog_.end();
        if (watchdog_faulted_->exchange(false)) shared_->record_cleanup(panicked);
    }
}

Status Stream::stop_checked() {
    if (report_) return report_->result();
    shared_->stop_requested.store(true);
    {
        std::lock_guard backend_lock(shared_->backend_mutex);
        stop_backend_reconciling(*shared_, *shared_->backend, true);
    }
    join_workers();
    {
        std::lock_guard raw(shared_->raw_mutex);
        if (shared_->raw) {
            NativeFormat native;
            {
                std::lock_guard lock(shared_->native_mutex);
                native = shared_->native;
            }
            auto losses = capture_losses_locked(*shared_, *shared_->raw, native);
            if (losses.ok()) {
                queue_losses(*shared_, *losses);
            } else {
                shared_->record_cleanup(losses.error());
            }
        }
    }
    started_ = false;
    report_ = ShutdownReport{shared_->terminal.get(), shared_->cleanup_snapshot()};
    return report_->result();
}

std::optional<ShutdownReport> Stream::shutdown_report() const { return report_; }

}  // namespace tonvik
