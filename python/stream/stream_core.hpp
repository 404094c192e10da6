// The state behind a Python Stream: the engine stream it owns (whose intake
// thread denoises), the integrated speech detection run on the polling
// thread, the optional whisper VAD attachment fed from the engine's capture
// tap, and the queues of chunks and events produced ahead of polling. Plain C++: Python objects are made only by the methods that
// return them to Python. Used on the creating thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/event.hpp"
#include "engine/stream.hpp"
#include "python/binding/ref.hpp"
#include "python/stream/capture_args.hpp"
#include "python/values/audio_chunk.hpp"
#include "speech/vad.hpp"
#include "whisper/whisper_vad_tap.hpp"

namespace tonvik::py {

// A failure of one engine poll with addons, converted to its exception
// only when raised.
using PollFailure = std::variant<Error, VadError, WhisperVadTapError>;

// The exception instance for `failure` (not raised), or null with an error set.
Ref failure_exception(const PollFailure& failure);

class StreamCore {
public:
    StreamCore(std::unique_ptr<tonvik::Stream> engine, Addons addons, std::optional<WhisperVadTap> tap,
               uint32_t output_rate, uint16_t output_channels);
    // Runs the shutdown if it has not run yet (its result is discarded).
    ~StreamCore();
    StreamCore(StreamCore&&) = default;

    // The next chunk, nothing, or the failure to raise.
    struct Polled {
        std::optional<ChunkValue> chunk;
        std::optional<PollFailure> failure;
    };
    Polled poll_chunk();
    std::optional<Event> poll_event();
    // Closes the current whisper epoch; nothing or the failure to raise.
    std::optional<PollFailure> flush_whisper_vad();
    // Replaces the source and the addons; the failure leaves both as they were.
    std::optional<PollFailure> switch_source(const StreamConfig& config, Addons addons, bool denoise);

    // Runs the shutdown once; later calls change nothing. The result of
    // the stored report.
    Result<void> shutdown();
    const std::optional<ShutdownReport>& report() const { return report_; }

    tonvik::Stream& engine() { return *engine_; }
    bool has_whisper_tap() const { return tap_.has_value(); }
    uint32_t output_rate() const { return output_rate_; }
    uint16_t output_channels() const { return output_channels_; }

private:
    enum class WhisperPhase { Process, Flush, Stop };
    struct LastChunk {
        uint64_t end_frame_index;
        int64_t end_pts_ns;
        uint64_t next_seq;
        uint32_t dropped_before;
    };
    using TapOutcome = Result<WhisperVadTap::Events, WhisperVadTapFailure>;

    void whisper_drain();
    void accept_whisper(TapOutcome outcome, WhisperPhase phase);
    // One engine chunk through the addons: a chunk, nothing or a failure.
    // With `tail`, the engine's denoiser tail is put there instead, without
    // the addons.
    Polled poll_with_addons(std::optional<ChunkValue>* tail = nullptr);
    std::optional<PollFailure> run_addons(ChunkValue& chunk);
    // Queues an audio-less chunk with the pending whisper events, if any.
    void queue_carrier_if_pending();
    ChunkValue carrier_chunk();
    void drop_queued_audio();
    // The stream's last chunk: the engine's denoiser tail when it sent one,
    // else an audio-less chunk; either with the VAD's closing boundaries.
    ChunkValue tail_chunk(std::optional<ChunkValue> engine_tail, std::vector<Error>& cleanup);

    std::unique_ptr<tonvik::Stream> engine_;
    std::optional<Vad> vad_;
    std::optional<WhisperVadTap> tap_;
    std::optional<LastChunk> last_chunk_;
    std::deque<Event> pending_events_;
    std::vector<AttachedWhisperVadEvent> pending_whisper_;
    std::vector<Error> whisper_failures_;
    std::deque<ChunkValue> pending_chunks_;
    std::optional<ShutdownReport> report_;
    bool whisper_latched_ = false;
    uint64_t capture_end_frame_ = 0;
    int64_t latest_pts_ns_ = 0;
    uint32_t output_rate_;
    uint16_t output_channels_;
};

}  // namespace tonvik::py
