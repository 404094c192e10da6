/*
 * Turns engine chunks into the chunks Python sees, adding VAD boundaries and whisper events on the
 * way. poll_with_addons feeds capture blocks to the whisper tap, takes one output chunk and runs
 * the addons on it. Whisper events collect in pending_whisper_ until a chunk, or an empty carrier
 * chunk, takes them along. Flush and shutdown drain the engine ahead of the reader into
 * pending_chunks_, which poll_chunk empties before it asks the engine again. Shutdown runs once
 * and stores report_, from which later calls answer.
 */
#include "python/stream/stream_core.hpp"

#include <limits>
#include <utility>

#include "python/errors/to_py_err.hpp"
#include "python/processing/processing_errors.hpp"
#include "python/whisper/whisper_events.hpp"
#include "python/whisper/whisper_exceptions.hpp"

namespace tonvik::py {
namespace {

// Frame positions count at this rate whatever the output rate is, so lengths in output frames are
// scaled before they are added to a position.
constexpr uint64_t kCaptureRate = 48000;
constexpr int64_t kNsPerSecond = 1'000'000'000;

// The whisper events attached to one chunk.
class AttachedEvents final : public ChunkWhisperEvents {
public:
    explicit AttachedEvents(std::vector<AttachedWhisperVadEvent> events) : events_(std::move(events)) {}
    Ref to_list() const override { return attached_events_to_py(events_); }

private:
    std::vector<AttachedWhisperVadEvent> events_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Comparing a with max - b finds the overflow without performing it, since that subtraction
    // cannot wrap.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

int64_t saturating_add(int64_t a, uint64_t b) {
    // The sum is formed in 128 bits because b alone may exceed the signed range. Only the upper
    // end needs a clamp, as b is never negative.
    const __int128 sum = static_cast<__int128>(a) + static_cast<__int128>(b);
    const auto max = std::numeric_limits<int64_t>::max();
    return sum > max ? max : static_cast<int64_t>(sum);
}

// frames * scale / rate without overflowing the intermediate product.
uint64_t scaled(uint64_t frames, uint64_t scale, uint32_t rate) {
    if (rate == 0) return 0;
    // Multiplying before dividing keeps the precision, and the 128-bit product of two 64-bit
    // values cannot overflow. For example, 320 frames at 16000 scaled to 48000 give 960, and 960
    // frames at 48000 scaled to nanoseconds give 20000000. Fractions are cut off.
    const unsigned __int128 product = static_cast<unsigned __int128>(frames) * scale / rate;
    return product > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                          : static_cast<uint64_t>(product);
}

std::vector<VadBoundary> boundaries(const Vad::Events& events) {
    std::vector<VadBoundary> out;
    out.reserve(events.size());
    for (const VadEvent& e : events) out.push_back({e.kind == VadEvent::Kind::SpeechStart, e.at_sample});
    return out;
}

void append(std::vector<VadBoundary>& to, const Vad::Events& events) {
    for (const VadBoundary& b : boundaries(events)) to.push_back(b);
}

// A cleanup failure of the Python side: a Backend error during flush.
Error binding_cleanup_error(const char* message) {
    return Error::backend(message).with_context(ErrorContext{Operation::Flush, std::nullopt, std::nullopt});
}

}  // namespace

Ref failure_exception(const PollFailure& failure) {
    return std::visit(
        [](const auto& f) -> Ref {
            using F = std::decay_t<decltype(f)>;
            // The branches are chosen at compile time for each alternative of the variant;
            // whatever is neither Error nor VadError must be accepted by tap_error, or the code
            // does not compile.
            if constexpr (std::is_same_v<F, Error>) {
                return to_py_err(f);
            } else if constexpr (std::is_same_v<F, VadError>) {
                return vad_err_to_py(f);
            } else {
                return tap_error(f);
            }
        },
        failure);
}

StreamCore::StreamCore(std::unique_ptr<tonvik::Stream> engine, Addons addons, std::optional<WhisperVadTap> tap,
                       uint32_t output_rate, uint16_t output_channels)
    : engine_(std::move(engine)), vad_(std::move(addons.vad)), tap_(std::move(tap)), output_rate_(output_rate),
      output_channels_(output_channels) {}

StreamCore::~StreamCore() {
    // A core that was moved from has a null engine and nothing to shut down. A destructor has
    // nobody to report to, so the result is dropped; after an earlier stop() the call returns at
    // once.
    if (engine_) (void)shutdown();
}

void StreamCore::whisper_drain() {
    if (!tap_) return;
    while (auto block = engine_->poll_capture()) {
        const bool discontinuity = (block->flags & chunk_flags::DISCONTINUITY) != 0;
        TapOutcome outcome = tap_->process(block->data, block->frame_index, block->pts_ns, discontinuity);
        // The end position advances only past blocks the tap accepted. A block at frame 4800 with
        // 480 frames moves it to 5280 and the time to 10 ms after the block's start; carrier
        // chunks are stamped with these values.
        if (outcome.ok()) {
            capture_end_frame_ = saturating_add(block->frame_index, block->frames);
            latest_pts_ns_ = saturating_add(block->pts_ns, scaled(block->frames, kNsPerSecond, kCaptureRate));
        }
        accept_whisper(std::move(outcome), WhisperPhase::Process);
    }
}

// Records one failure per run of failures, while events are kept in either case. The sequence
// fail, fail, success, fail leaves two entries in whisper_failures_, because a successful process
// or flush clears the latch. A successful stop leaves it as it is.
void StreamCore::accept_whisper(TapOutcome outcome, WhisperPhase phase) {
    if (outcome.ok()) {
        if (phase != WhisperPhase::Stop) whisper_latched_ = false;
        for (auto& e : outcome.value()) pending_whisper_.push_back(std::move(e));
        return;
    }
    const WhisperVadTapFailure& failure = outcome.error();
    for (const auto& e : failure.events) pending_whisper_.push_back(e);
    if (whisper_latched_) return;
    whisper_failures_.push_back(failure.error.audio_error());
    whisper_latched_ = true;
}

StreamCore::Polled StreamCore::poll_with_addons(std::optional<ChunkValue>* tail) {
    // Capture is drained first so that the events found so far are already pending when the next
    // output chunk collects them.
    whisper_drain();
    if (auto terminal = engine_->terminal_error()) return {std::nullopt, PollFailure(std::move(*terminal))};
    std::optional<AudioChunk> engine_chunk = engine_->poll_chunk();
    if (!engine_chunk) {
        // Capture may have failed between the first check and the empty poll. Looking again keeps
        // that failure from being reported as a mere lack of data.
        if (auto terminal = engine_->terminal_error()) return {std::nullopt, PollFailure(std::move(*terminal))};
        return {};
    }
    const AudioChunk& c = *engine_chunk;
    // Taken before the chunk is moved below, since c refers to it. For 320 frames at 16000
    // starting at frame 9600, the end is 9600 + 960 = 10560, and the time advances by 20 ms.
    // tail_chunk builds on these values after the last chunk.
    last_chunk_ = LastChunk{
        saturating_add(c.frame_index, scaled(c.frames, kCaptureRate, output_rate_)),
        saturating_add(c.pts_ns, scaled(c.frames, kNsPerSecond, output_rate_)),
        saturating_add(c.seq, uint64_t{1}),
        c.dropped_before,
    };
    if (c.pts_ns > latest_pts_ns_) latest_pts_ns_ = c.pts_ns;
    const bool denoiser_tail = c.denoiser_tail;
    ChunkValue chunk = ChunkValue::from_engine(std::move(*engine_chunk));
    // During shutdown the denoiser's tail is set aside without running the addons, because
    // tail_chunk does that together with the final flush. The empty result also ends the caller's
    // drain loop.
    if (tail != nullptr && denoiser_tail) {
        *tail = std::move(chunk);
        return {};
    }
    if (auto failure = run_addons(chunk)) return {std::nullopt, std::move(failure)};
    return {std::move(chunk), std::nullopt};
}

std::optional<PollFailure> StreamCore::run_addons(ChunkValue& chunk) {
    if ((chunk.flags & chunk_flags::DISCONTINUITY) != 0) {
        // Boundaries of the old timeline come first; the VAD restarts.
        if (vad_) {
            auto flushed = vad_->flush();
            // When the flush fails the VAD is still reset, and the failure is returned before any
            // audio of the new timeline is processed.
            if (!flushed.ok()) {
                (void)vad_->reset();
                return PollFailure(flushed.error());
            }
            append(chunk.vad_events, flushed.value());
        }
    }
    if (vad_) {
        auto events = vad_->process_pcm(chunk.data, output_rate_, output_channels_);
        if (!events.ok()) return PollFailure(events.error());
        append(chunk.vad_events, events.value());
    }
    // Runs after the VAD steps, so a VAD failure leaves the events pending for a later chunk. With
    // a tap, the list is attached even when it is empty.
    if (tap_) chunk.whisper_events = std::make_unique<AttachedEvents>(std::exchange(pending_whisper_, {}));
    return std::nullopt;
}

// Builds a chunk without audio whose only purpose is to deliver whisper events. It is placed at
// the end of the capture processed so far.
ChunkValue StreamCore::carrier_chunk() {
    ChunkValue carrier;
    carrier.channels = output_channels_;
    carrier.frame_index = capture_end_frame_;
    carrier.pts_ns = latest_pts_ns_;
    carrier.whisper_events = std::make_unique<AttachedEvents>(std::exchange(pending_whisper_, {}));
    return carrier;
}

void StreamCore::queue_carrier_if_pending() {
    if (!pending_whisper_.empty()) pending_chunks_.push_back(carrier_chunk());
}

void StreamCore::drop_queued_audio() {
    std::deque<ChunkValue> carriers;
    for (ChunkValue& chunk : pending_chunks_) {
        // An audio chunk has frames, and one without whisper events has nothing left to deliver;
        // both are dropped. The carriers keep their order.
        const bool carrier = chunk.whisper_events != nullptr && chunk.frames == 0;
        if (carrier) carriers.push_back(std::move(chunk));
    }
    pending_chunks_ = std::move(carriers);
}

StreamCore::Polled StreamCore::poll_chunk() {
    if (auto terminal = engine_->terminal_error()) {
        // After a capture failure the queued audio is given up, but whisper events still come out
        // first. A queue of audio, carrier, audio yields the carrier, and the next call returns
        // the failure, as do the calls after it.
        drop_queued_audio();
        if (pending_chunks_.empty()) return {std::nullopt, PollFailure(std::move(*terminal))};
        ChunkValue front = std::move(pending_chunks_.front());
        pending_chunks_.pop_front();
        return {std::move(front), std::nullopt};
    }
    // Chunks drained earlier by a flush or by shutdown are older than anything the engine still
    // holds, so the engine is asked only when the queue is empty.
    if (pending_chunks_.empty()) {
        Polled polled = poll_with_addons();
        if (polled.chunk) return polled;
        // With no audio chunk to attach them to, pending whisper events go out in a carrier
        // instead of waiting for the next audio.
        queue_carrier_if_pending();
        if (pending_chunks_.empty()) return polled;  // nothing, or the failure
    }
    ChunkValue front = std::move(pending_chunks_.front());
    pending_chunks_.pop_front();
    return {std::move(front), std::nullopt};
}

std::optional<Event> StreamCore::poll_event() {
    // Engine events go first; pending_events_ holds the cleanup failures that shutdown() adds.
    if (auto event = engine_->poll_event()) return event;
    if (pending_events_.empty()) return std::nullopt;
    Event event = std::move(pending_events_.front());
    pending_events_.pop_front();
    return event;
}

std::optional<PollFailure> StreamCore::flush_whisper_vad() {
    if (!tap_) return std::nullopt;
    whisper_drain();
    std::optional<PollFailure> poll_failure;
    // Output already produced is queued before the tap is flushed, so the closing events line up
    // behind the audio they follow. A failure ends the draining but not the flush.
    for (;;) {
        Polled polled = poll_with_addons();
        if (polled.failure) {
            poll_failure = std::move(polled.failure);
            break;
        }
        if (!polled.chunk) break;
        pending_chunks_.push_back(std::move(*polled.chunk));
    }
    TapOutcome flushed = tap_->flush();
    std::optional<PollFailure> flush_failure;
    // Copied before outcome is moved into accept_whisper, which also keeps the failure for the
    // shutdown report.
    if (!flushed.ok()) flush_failure = PollFailure(flushed.error().error);
    accept_whisper(std::move(flushed), WhisperPhase::Flush);
    queue_carrier_if_pending();
    // If both steps failed, the caller gets the poll failure.
    if (poll_failure) return poll_failure;
    return flush_failure;
}

std::optional<PollFailure> StreamCore::switch_source(const StreamConfig& config, Addons addons, bool denoise) {
    const DenoiseMode mode = denoise ? DenoiseMode::On : DenoiseMode::Off;
    if (auto done = engine_->switch_source(config, mode); !done.ok()) return PollFailure(done.error());
    // Replaced only after the engine has accepted the new source, so a failed switch keeps the old
    // VAD. The tap and its pending events carry on across the switch.
    vad_ = std::move(addons.vad);
    return std::nullopt;
}

ChunkValue StreamCore::tail_chunk(std::optional<ChunkValue> engine_tail, std::vector<Error>& cleanup) {
    ChunkValue tail;
    if (engine_tail) {
        tail = std::move(*engine_tail);
        if (tap_) tail.whisper_events = std::make_unique<AttachedEvents>(std::exchange(pending_whisper_, {}));
    } else {
        // No audio: it shares the last chunk's number and ends where it did.
        tail.channels = output_channels_;
        if (last_chunk_) {
            tail.frame_index = last_chunk_->end_frame_index;
            tail.pts_ns = last_chunk_->end_pts_ns;
            // A seq of 7 was stored as next_seq 8, so the tail gets 7 again. The test for 0 keeps
            // the unsigned subtraction from wrapping.
            tail.seq = last_chunk_->next_seq == 0 ? 0 : last_chunk_->next_seq - 1;
            tail.dropped_before = last_chunk_->dropped_before;
        }
    }
    if (vad_) {
        auto events = vad_->process_pcm(tail.data, output_rate_, output_channels_);
        if (events.ok()) {
            append(tail.vad_events, events.value());
        } else {
            // A failure is noted and the flush below still runs, so boundaries that are still open
            // get their chance to be delivered.
            cleanup.push_back(binding_cleanup_error("binding VAD tail processing failed"));
        }
        auto flushed = vad_->flush();
        if (flushed.ok()) {
            append(tail.vad_events, flushed.value());
        } else {
            cleanup.push_back(binding_cleanup_error("binding VAD flush failed"));
        }
    }
    return tail;
}

Result<void> StreamCore::shutdown() {
    if (report_) return report_->result();
    (void)engine_->stop_checked();
    std::optional<ShutdownReport> engine_report = engine_->shutdown_report();
    std::optional<Error> terminal = engine_->terminal_error();
    std::vector<Error> cleanup;
    if (engine_report) cleanup = engine_report->cleanup_errors;
    // Marks where the engine's own errors end. With 2 engine errors and 1 whisper failure, only
    // index 2 becomes a new event below.
    const size_t engine_cleanup_count = cleanup.size();

    whisper_drain();
    if (terminal) {
        drop_queued_audio();
    } else {
        std::optional<ChunkValue> engine_tail;
        for (;;) {
            Polled polled = poll_with_addons(&engine_tail);
            if (polled.failure) {
                cleanup.push_back(binding_cleanup_error("binding output drain failed"));
                break;
            }
            if (!polled.chunk) break;
            pending_chunks_.push_back(std::move(*polled.chunk));
        }
        ChunkValue tail = tail_chunk(std::move(engine_tail), cleanup);
        // An empty tail is not queued. Without an engine tail its whisper events were left
        // pending, and the carrier below picks them up.
        if (!tail.data.empty() || !tail.vad_events.empty()) pending_chunks_.push_back(std::move(tail));
    }
    if (tap_) {
        // The tap stops after the audio has been drained, so its closing events end up in a
        // carrier at the back of the queue.
        accept_whisper(tap_->stop(), WhisperPhase::Stop);
        queue_carrier_if_pending();
    }
    for (const Error& e : whisper_failures_) cleanup.push_back(e);
    for (size_t i = engine_cleanup_count; i < cleanup.size(); ++i) {
        pending_events_.push_back(Event::shutdown_error(cleanup[i]));
    }
    // Set last, once everything is queued: read_until takes a present report as the sign that an
    // empty poll is the end.
    report_ = ShutdownReport{std::move(terminal), std::move(cleanup)};
    return report_->result();
}

}  // namespace tonvik::py
