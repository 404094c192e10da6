// Turns native frames of any rate, mono or stereo, pushed in arbitrary slice
// lengths, into 20 ms chunks of the stream's output formats: native samples
// are buffered until whole frames exist, mapped to stereo, resampled to the
// canonical 48000 Hz, and fed to the primary tap, the optional capture tap (48000 Hz stereo, exact
// timeline) and the optional secondary tap. Owned by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "dsp/output_tap.hpp"
#include "dsp/resampler_state.hpp"

namespace tonvik {

// Native rates the normalizer accepts. Capture hardware and sound servers
// run from 8 kHz (narrowband telephony and headsets) up to 768 kHz (the top
// rate of current interfaces); outside that range a rate is a broken format
// report, and a tiny one would turn every native sample into thousands of
// canonical frames.
inline constexpr uint32_t kMinNativeRate = 8000;
inline constexpr uint32_t kMaxNativeRate = 768000;

class Normalizer {
public:
    enum class State : uint8_t { Open, Flushed, Failed };

    static Result<Normalizer> create(uint32_t native_rate, uint16_t native_channels, uint32_t output_rate,
                                     uint16_t output_channels);

    // Adds (or replaces) the capture tap: 48000 Hz stereo, exact timeline.
    Result<Normalizer> with_capture_tap() &&;
    // Adds (or replaces) the secondary tap.
    Result<Normalizer> with_secondary(uint32_t rate, uint16_t channels) &&;

    // Pushes native interleaved samples whose first sample was captured at
    // `pts_ns`. A Failed normalizer returns its stored error.
    Status push(std::span<const float> samples, int64_t pts_ns);
    // Completes the stream: pending tails are resampled, processed and
    // distributed, the primary and secondary taps padded to whole chunks.
    // A failure is sticky.
    Status flush();

    std::optional<TapChunk> pop_chunk_with_metadata() { return primary_.pop(); }
    // The _into forms as the taps' pop_into (a copy into the caller's
    // buffer) and take_into (the tap's own buffer handed over).
    bool pop_chunk_into(TapChunk& chunk) { return primary_.pop_into(chunk); }
    bool take_chunk_into(TapChunk& chunk) { return primary_.take_into(chunk); }
    std::optional<TapChunk> pop_secondary_with_metadata();
    bool pop_secondary_into(TapChunk& chunk) { return secondary_ && secondary_->pop_into(chunk); }
    bool take_secondary_into(TapChunk& chunk) { return secondary_ && secondary_->take_into(chunk); }
    // 960 frames when buffered; with `final`, whatever is buffered (a short
    // last chunk). Flags are always 0. The _into form hands the tap's
    // buffer over.
    std::optional<TapChunk> pop_capture_with_metadata(bool final);
    bool take_capture_into(TapChunk& chunk, bool final) { return capture_ && capture_->take_partial_into(chunk, final); }
    uint64_t buffered_capture_frames() const { return capture_ ? capture_->buffered_frames() : 0; }

    State state() const { return state_; }
    // The stored error of a Failed normalizer.
    const std::optional<Error>& failure() const { return failure_; }
    uint64_t canonical_frames() const { return canonical_frames_; }
    std::size_t pending_samples() const { return pending_.size(); }
    const OutputTap& primary() const { return primary_; }
    const OutputTap* capture() const { return capture_ ? &*capture_ : nullptr; }
    const OutputTap* secondary() const { return secondary_ ? &*secondary_ : nullptr; }

private:
    Normalizer(OutputTap primary, std::optional<ResamplerState> resampler, uint32_t native_rate,
               uint16_t native_channels);
    Status reanchor(int64_t anchor_ns);
    Status distribute(std::span<const float> canonical);
    // After a push has read `whole`: drops it from `pending_` when it was
    // taken from there, and dates what stays.
    void release_held(std::span<const float> whole, int64_t anchor_ns);

    std::optional<int64_t> pending_pts_;
    std::vector<float> pending_;
    OutputTap primary_;
    std::optional<OutputTap> capture_;
    std::optional<OutputTap> secondary_;
    std::vector<float> canonical_;
    std::vector<float> stereo_;
    std::optional<ResamplerState> resampler_;
    State state_ = State::Open;
    std::optional<Error> failure_;
    uint16_t native_channels_;
    uint64_t canonical_frames_ = 0;
    uint32_t native_rate_;
};

}  // namespace tonvik
