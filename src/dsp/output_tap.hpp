// One output of the normalizer: converts canonical 48000 Hz stereo audio into
// the output's format and cuts it into 20 ms chunks stamped with presentation
// times and padding flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "dsp/resampler_state.hpp"

namespace tonvik {

// A chunk as the taps deliver it: interleaved samples, time, chunk flags.
struct TapChunk {
    std::vector<float> data;
    int64_t pts_ns = 0;
    uint32_t flags = 0;
};

struct TapAnchor {
    uint64_t frame = 0;
    int64_t pts_ns = 0;
    bool operator==(const TapAnchor&) const = default;
};

class OutputTap {
public:
    // Validates the format like OutputFormat::validate; resamples when the
    // rate is not 48000 Hz.
    static Result<OutputTap> create(uint32_t sample_rate, uint16_t channels);

    // Takes canonical interleaved stereo samples.
    Status feed(std::span<const float> canonical);

    // The next whole chunk, if buffered. The _into forms return false when no
    // chunk is ready; pop_into copies the samples into `chunk.data`, reusing
    // its capacity, while take_into hands over the tap's own buffer, in which
    // the chunk was assembled as it was fed (no copy; the tap starts a new
    // buffer for the next chunk).
    std::optional<TapChunk> pop();
    bool pop_into(TapChunk& chunk) { return next_whole(chunk, true); }
    bool take_into(TapChunk& chunk) { return next_whole(chunk, false); }
    // Up to one chunk: a whole chunk when buffered, or with `final` whatever
    // is buffered (at least one frame); never padded, flags always 0. Hands
    // over the tap's buffer, as take_into does.
    bool take_partial_into(TapChunk& chunk, bool final);

    // Flushes the resampler tail, then pads the buffer with zeros to a whole
    // chunk and records the padded span. The padding happens even when the
    // resampler fails; its error is returned.
    Status flush();
    // Flushes the resampler tail only, without padding.
    Status flush_resampler();

    // Anchors the timeline at the output frame corresponding to a number of
    // canonical frames: approximate taps convert in double precision and
    // truncate, exact taps use 128-bit integers and fail when the frame does
    // not fit 64 bits.
    Status anchor_to_canonical(uint64_t canonical_frames, int64_t pts_ns);
    void set_anchor(TapAnchor anchor) { anchor_ = anchor; }
    const std::optional<TapAnchor>& anchor() const { return anchor_; }
    // Exact: chunk times in 128-bit arithmetic, floor-rounded and saturated.
    // Approximate: nanoseconds per frame truncated first, wrapping arithmetic.
    void set_exact(bool exact) { exact_ = exact; }
    bool exact() const { return exact_; }

    uint32_t sample_rate() const { return sample_rate_; }
    std::size_t channels() const { return channels_; }
    std::size_t chunk_frames() const { return chunk_frames_; }
    uint64_t next_frame() const { return next_frame_; }
    uint64_t buffered_frames() const { return buffered_samples() / channels_; }

private:
    OutputTap(uint32_t sample_rate, std::size_t channels);
    int64_t chunk_pts() const;
    uint32_t chunk_flags(uint64_t start, uint64_t end);
    std::size_t chunk_samples() const { return chunk_frames_ * channels_; }
    std::size_t buffered_samples() const { return full_.size() * chunk_samples() + open_.size(); }
    // Appends converted samples to the chunks being assembled.
    void append(std::span<const float> samples);
    // The oldest whole chunk with its time and flags, copied into or moved
    // into `chunk.data`.
    bool next_whole(TapChunk& chunk, bool copy);
    // Moves the oldest whole chunk into `chunk.data`; its old buffer, when
    // large enough, is kept for a later chunk.
    void hand_over(TapChunk& chunk);
    // Keeps an emptied buffer for a later chunk, when it can hold one.
    void recycle(std::vector<float>& buffer);

    std::optional<TapAnchor> anchor_;
    // Converted samples, already cut into chunks: whole chunks in order, then
    // the one being filled. Each buffer holds exactly one chunk, so that a
    // whole chunk leaves without being copied.
    std::vector<std::vector<float>> full_;
    std::vector<float> open_;
    // Emptied buffers of a chunk's size, reused before allocating: a caller
    // that copies chunks out (pop_into) or returns its buffers (take_into)
    // makes the tap allocate nothing in steady state.
    std::vector<std::vector<float>> spares_;
    std::deque<std::pair<uint64_t, uint64_t>> padding_spans_;
    std::optional<std::vector<float>> conversion_;
    std::vector<float> resampled_;
    std::optional<ResamplerState> resampler_;
    uint32_t sample_rate_;
    std::size_t chunk_frames_;
    std::size_t channels_;
    uint64_t next_frame_ = 0;
    bool exact_ = false;
};

}  // namespace tonvik
