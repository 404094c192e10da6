/*
 * Buffers interleaved samples and resamples them in chunks of a fixed frame count, through one or
 * two sinc stages chosen once at creation. Pushed samples wait until a drain runs the whole chunks
 * through the stages; a flush drains first, then pads the remainder with zeros to one last chunk.
 * The stages carry their position from chunk to chunk, so chunks must pass in stream order.
 * Converted frames are appended to the caller's vector, and frames appended before a failure stay
 * there.
 */
#include "dsp/resampler_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tonvik {

namespace {

// Two stages apply below this ratio: the halving kernel grows as the ratio
// nears 0.5 (64 taps at 44.1 -> 16 kHz, 128 at 0.42).
constexpr double kHalveBelow = 0.42;
// What the first stage rejects of what would fold back below the final
// output Nyquist frequency.
constexpr double kFirstStageRejectionDb = 130.0;

// The tolerance absorbs the rounding of the division: 48000 -> 16000 Hz gives 1 / ratio = 3 and
// passes, 44100 -> 16000 Hz gives 2.75625, far from 3, and does not. The ratio must not be zero.
bool whole_factor(double ratio) {
    const double factor = std::nearbyint(1.0 / ratio);
    return std::fabs(factor - 1.0 / ratio) < 1e-9 * factor;
}

}  // namespace

ResamplerState::ResamplerState(SincResampler resampler, std::optional<SincResampler> first, std::size_t channels,
                               std::size_t chunk_frames)
    : resampler_(std::move(resampler)), first_(std::move(first)), channels_(channels), chunk_frames_(chunk_frames) {
    // Room for four chunks, so that moderate pushes do not reallocate.
    input_.reserve(4 * chunk_frames_ * channels_);
    output_.assign(resampler_.max_output_per_block() * channels_, 0.0f);
    if (first_) staged_.assign(first_->max_output_per_block() * channels_, 0.0f);
}

Result<ResamplerState> ResamplerState::create(uint32_t input_rate, uint32_t output_rate, uint16_t channels) {
    // 882 frames at 44100 Hz; the floor of 64 takes over below 3200 Hz.
    const std::size_t chunk = std::max<std::size_t>(input_rate / 50, 64);
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    std::optional<SincResampler> first;
    double final_ratio = ratio;
    // The test for a positive ratio comes first because whole_factor divides by it.
    if (ratio > 0.0 && ratio < kHalveBelow && !whole_factor(ratio)) {
        // First to 3/2 of the output rate when that ratio has a table of
        // exact phases (44.1 -> 24 kHz), so that the final stage is a 2:3
        // decimation, whose loop puts outputs in vector lanes; else halve.
        auto made = SincResampler::create_first_stage(static_cast<double>(3 * uint64_t{output_rate}) /
                                                          (2.0 * static_cast<double>(input_rate)),
                                                      ratio, kFirstStageRejectionDb, chunk, channels);
        if (made.ok()) {
            // The stages multiply to the whole ratio: for 44100 -> 16000 Hz, 48000 / 88200 =
            // 0.5442, times 2/3, is 0.3628.
            final_ratio = 2.0 / 3.0;
        } else {
            // Any failure of the first attempt leads here; only the error of this second attempt
            // can reach the caller.
            made = SincResampler::create_halving(ratio, chunk, channels);
            final_ratio = 2.0 * ratio;
        }
        if (!made.ok()) return fail(Error::backend("failed to construct sinc resampler: " + made.error()));
        first = std::move(made).value();
    }
    // The final stage is created for the largest block the first can deliver; process_chunk then
    // sets the actual size per chunk.
    const std::size_t final_block = first ? first->max_output_per_block() : chunk;
    auto resampler = SincResampler::create(final_ratio, 1.0, final_block, channels);
    if (!resampler.ok()) {
        return fail(Error::backend("failed to construct sinc resampler: " + resampler.error()));
    }
    return ResamplerState(std::move(resampler).value(), std::move(first), channels, chunk);
}

// `chunk` must point to chunk_frames_ whole frames. `step` prefixes the error text, telling a
// drain from a flush.
Result<uint64_t> ResamplerState::process_chunk(const float* chunk, std::vector<float>& out, const char* step) {
    std::span<const float> in(chunk, chunk_frames_ * channels_);
    if (first_) {
        auto staged = first_->process_interleaved(in, staged_);
        if (!staged.ok()) return fail(Error::backend(std::string(step) + staged.error()));
        // Too little output for a frame is no error: the final stage is skipped and its block size
        // stays as it was.
        if (*staged == 0) return uint64_t{0};
        // The first stage's output count can differ between chunks, so the final stage must be
        // told before it is asked for its own count below.
        if (auto sized = resampler_.set_block_size(*staged); !sized.ok()) {
            return fail(Error::backend(std::string(step) + sized.error()));
        }
        in = std::span<const float>(staged_.data(), *staged * channels_);
    } else if (resampler_.block_frames() > chunk_frames_) {
        return fail(Error::backend("resampler interleaved input adapter failed: chunk holds " +
                                   std::to_string(chunk_frames_) + " frames, " +
                                   std::to_string(resampler_.block_frames()) + " needed"));
    }
    const std::size_t produced = resampler_.next_output_frames();
    if (output_.size() < produced * channels_) {
        return fail(Error::backend("resampler interleaved output adapter failed: buffer holds " +
                                   std::to_string(output_.size() / channels_) + " frames, " +
                                   std::to_string(produced) + " needed"));
    }
    auto done = resampler_.process_interleaved(in, output_);
    if (!done.ok()) return fail(Error::backend(std::string(step) + done.error()));
    // output_ keeps its full size; only the frames just produced are copied.
    out.insert(out.end(), output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(*done * channels_));
    return static_cast<uint64_t>(*done);
}

Result<uint64_t> ResamplerState::drain_into(std::vector<float>& out) {
    const std::size_t chunk_samples = chunk_frames_ * channels_;
    uint64_t total = 0;
    std::size_t consumed = 0;
    Result<uint64_t> outcome = uint64_t{0};
    while (input_.size() - consumed >= chunk_samples) {
        auto frames = process_chunk(input_.data() + consumed, out, "resampler processing failed: ");
        // Advanced before the check, so a failed chunk is dropped and not retried by the next
        // drain.
        consumed += chunk_samples;
        if (!frames.ok()) {
            outcome = std::move(frames);
            break;
        }
        total += *frames;
    }
    // One erase after the loop moves the remainder once, not once per chunk.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!outcome.ok()) return outcome;
    return total;
}

Result<uint64_t> ResamplerState::flush_into(std::vector<float>& out) {
    // Whole chunks first (callers normally drained them already).
    auto drained = drain_into(out);
    if (!drained.ok()) return drained;
    // Less than one frame is left: nothing to pad, and no chunk of pure silence is produced.
    if (input_.size() < channels_) return *drained;
    // The padding zeros stand for silence after the end of the stream.
    input_.resize(chunk_frames_ * channels_, 0.0f);
    auto frames = process_chunk(input_.data(), out, "resampler flush processing failed: ");
    // Emptied even when the chunk failed, so the padding never precedes later input.
    input_.clear();
    if (!frames.ok()) return frames;
    return *drained + *frames;
}

}  // namespace tonvik
