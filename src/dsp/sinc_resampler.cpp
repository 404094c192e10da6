#include "dsp/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/float_text.hpp"
#include "dsp/sinc_kernel_table.hpp"

namespace tonvik {
namespace {

constexpr double kCutoff = 0.95;
// Inclusive bounds of the allowed ratio range tolerate the rounding of the
// caller's own quotient (new / initial recomputed against the bound).
constexpr double kRatioSlack = 1e-12;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// The smallest number of outputs spanning a whole number of input samples
// (e.g. 160 for 44.1 -> 48 kHz), or 0 when there is none up to 1024 or when
// every output falls on a table phase (e.g. 48 -> 16 kHz): outputs that far
// apart can share their blended kernel.
std::size_t output_period(double ratio) {
    const double step = 1.0 / ratio;
    const double phase_step = step * 128.0;
    if (phase_step == std::nearbyint(phase_step)) return 0;
    for (std::size_t q = 1; q <= 1024; ++q) {
        const double span = static_cast<double>(q) * step;
        if (std::fabs(span - std::nearbyint(span)) <= 1e-9 * span) return q;
    }
    return 0;
}

// Phases of a decimating table built for one fixed ratio: the number of
// distinct sub-sample positions the ratio visits (q where q outputs span a
// whole number of input frames: 160 for 44.1 -> 16 kHz, 1 for 48 -> 16),
// or 0 when there is no such q up to kMaxExactPhases.
constexpr std::size_t kMaxExactPhases = 512;
std::size_t exact_phase_count(double ratio) {
    const double step = 1.0 / ratio;
    for (std::size_t q = 1; q <= kMaxExactPhases; ++q) {
        const double span = static_cast<double>(q) * step;
        if (std::fabs(span - std::nearbyint(span)) <= 1e-9 * span) return q;
    }
    return 0;
}

// Longest decimating kernel (reached below a ratio of 160 / 4096, about
// 1/26): further down its transition band widens instead.
constexpr std::size_t kMaxTaps = 4096;

}  // namespace

Result<SincResampler, std::string> SincResampler::create(double ratio, double max_relative_ratio,
                                                         std::size_t max_block_frames, std::size_t channels) {
    if (channels == 0) return fail(std::string("channel count must be at least 1"));
    if (max_block_frames == 0) return fail(std::string("block size must be at least 1"));
    if (!finite_positive(ratio)) {
        return fail("resample ratio " + float_text(ratio) + " must be a finite positive number");
    }
    if (!finite_positive(max_relative_ratio)) {
        return fail("maximum relative ratio " + float_text(max_relative_ratio) + " must be a finite positive number");
    }
    // A relative bound below 1 describes the same symmetric range as its inverse.
    const double relative = std::max(max_relative_ratio, 1.0 / max_relative_ratio);
    const double min_ratio = ratio / relative;
    const double max_ratio = ratio * relative;
    // Keep the kernel inside the buffer: the first position of a block lies
    // at most T + 3 + (1/min - 1/max) frames before its start, and the SIMD
    // loops may read up to 16 frames before a kernel's first tap.
    const double step_spread = 1.0 / min_ratio - 1.0 / max_ratio;
    if (!std::isfinite(step_spread) || step_spread > 1e6 ||
        static_cast<double>(max_block_frames) * max_ratio > 1e9) {
        return fail("resample ratio " + float_text(ratio) + " with relative range " + float_text(relative) +
                    " is outside what the resampler supports");
    }

    std::size_t exact_phases = 0;
    SincKernelSpec spec;
    if (max_ratio < SincKernelTable::kDecimateBelow) {
        exact_phases = relative == 1.0 ? exact_phase_count(ratio) : 0;
        spec = SincKernelTable::decimating(ratio, exact_phases ? exact_phases : 128);
        spec.taps = std::min(spec.taps, kMaxTaps);
    } else {
        spec = SincKernelTable::interpolating(ratio >= 1.0 ? kCutoff : kCutoff * ratio);
    }
    return build(spec, exact_phases, ratio, relative, max_block_frames, channels);
}

Result<SincResampler, std::string> SincResampler::create_halving(double final_ratio, std::size_t max_block_frames,
                                                                 std::size_t channels) {
    if (!(final_ratio > 0.0 && final_ratio < 0.5)) {
        return fail("final ratio " + float_text(final_ratio) + " leaves no room for a halving stage");
    }
    if (channels == 0) return fail(std::string("channel count must be at least 1"));
    if (max_block_frames == 0) return fail(std::string("block size must be at least 1"));
    return build(SincKernelTable::halving(final_ratio), 1, 0.5, 1.0, max_block_frames, channels);
}

Result<SincResampler, std::string> SincResampler::create_first_stage(double ratio, double final_ratio,
                                                                     double rejection_db,
                                                                     std::size_t max_block_frames,
                                                                     std::size_t channels) {
    const std::size_t phases = finite_positive(ratio) ? exact_phase_count(ratio) : 0;
    if (!(ratio < SincKernelTable::kDecimateBelow) || phases == 0 || !(final_ratio > 0.0 && final_ratio < ratio)) {
        return fail("first stage ratio " + float_text(ratio) + " ahead of " + float_text(final_ratio) +
                    " is outside what the resampler supports");
    }
    if (channels == 0) return fail(std::string("channel count must be at least 1"));
    if (max_block_frames == 0) return fail(std::string("block size must be at least 1"));
    return build(SincKernelTable::first_stage(ratio, final_ratio, phases, rejection_db), phases, ratio, 1.0,
                 max_block_frames, channels);
}

SincResampler SincResampler::build(const SincKernelSpec& spec, std::size_t exact_phases, double ratio,
                                   double relative, std::size_t max_block_frames, std::size_t channels) {
    const double step_spread = 1.0 / (ratio / relative) - 1.0 / (ratio * relative);
    const double max_ratio = ratio * relative;
    SincResampler r;
    r.exact_phases_ = exact_phases;
    r.table_ = SincKernelTable::get(spec);
    const std::size_t taps = r.table_->spec().taps;
    r.kernel_taps_ = taps;
    r.block_fn_ = best_sinc_block_fn();
    r.channels_ = channels;
    r.max_block_frames_ = max_block_frames;
    r.block_frames_ = max_block_frames;
    r.history_frames_ = std::max<std::size_t>(2 * taps, taps + 48 + static_cast<std::size_t>(std::ceil(step_spread)));
    // Outputs of one block are at most B * ratio + (new ratio / old ratio).
    r.max_output_per_block_ =
        static_cast<std::size_t>(std::ceil(static_cast<double>(max_block_frames) * max_ratio + relative * relative)) + 2;
    r.initial_ratio_ = ratio;
    r.max_relative_ratio_ = relative;
    r.ratio_ = ratio;
    r.last_index_ = -static_cast<double>(taps - 1);
    // Spare floats after each block keep vector loads in bounds; the history
    // length and the stride are multiples of 16 floats so that every block
    // start is 64-byte aligned once the first one is.
    r.history_frames_ = (r.history_frames_ + 15) / 16 * 16;
    r.channel_stride_ = (r.history_frames_ + max_block_frames + 32 + 15) / 16 * 16;
    r.planar_.assign(r.channel_stride_ * channels + 16, 0.0f);
    const auto address = reinterpret_cast<std::uintptr_t>(r.planar_.data());
    r.planar_offset_ = ((64 - address % 64) % 64) / sizeof(float);
    r.block_starts_.assign(channels, nullptr);
    r.taps_.resize(r.max_output_per_block_);
    r.order_.resize(r.max_output_per_block_);
    r.period_ = output_period(ratio);
    // P outputs per M input frames on a table of those P phases (48 -> 16
    // kHz: 1 and 3; 24 -> 16 kHz: 2 and 3) let the SIMD loops put outputs of
    // one phase in vector lanes.
    const double cycle = static_cast<double>(r.exact_phases_);
    const double factor = std::nearbyint(cycle / ratio);
    if (r.exact_phases_ >= 1 && r.exact_phases_ <= kMaxDecimationCycle && factor >= 2.0 &&
        std::fabs(factor - cycle / ratio) < 1e-9 * factor && taps % static_cast<std::size_t>(factor) == 0) {
        std::vector<float> kernels(r.exact_phases_ * taps);
        for (std::size_t s = 0; s < r.exact_phases_; ++s) {
            for (std::size_t k = 0; k < taps; ++k) kernels[s * taps + k] = r.table_->value(s, k);
        }
        r.decimation_ = SincDecimationPlan::build(kernels, r.exact_phases_, static_cast<std::size_t>(factor),
                                                  r.max_output_per_block_);
    } else if (r.exact_phases_ > kMaxDecimationCycle && std::fabs(factor - cycle / ratio) < 1e-9 * factor) {
        // Many phases (44.1 -> 24 kHz: 80 per 147 frames): outputs of
        // consecutive phases in vector lanes.
        std::vector<float> kernels(r.exact_phases_ * taps);
        for (std::size_t s = 0; s < r.exact_phases_; ++s) {
            for (std::size_t k = 0; k < taps; ++k) kernels[s * taps + k] = r.table_->value(s, k);
        }
        r.lanes_ = SincPhaseLanePlan::build(kernels, r.exact_phases_, static_cast<std::size_t>(factor));
    }
    // Spare frames after each block, zeroed, for the lanes' reads past it.
    r.spare_frames_ = r.lanes_.groups ? r.lanes_.overreach : 0;
    if (r.spare_frames_ > 32) {
        r.channel_stride_ = (r.history_frames_ + max_block_frames + r.spare_frames_ + 15) / 16 * 16;
        r.planar_.assign(r.channel_stride_ * channels + 16, 0.0f);
        const auto moved = reinterpret_cast<std::uintptr_t>(r.planar_.data());
        r.planar_offset_ = ((64 - moved % 64) % 64) / sizeof(float);
    }
    return r;
}

std::size_t SincResampler::output_delay() const {
    return static_cast<std::size_t>(std::floor(static_cast<double>(kernel_taps_) * ratio_ / 2.0));
}

std::size_t SincResampler::next_output_frames() const {
    const double available =
        (static_cast<double>(block_frames_) - static_cast<double>(kernel_taps_ + 1) - last_index_) * ratio_;
    return available > 0.0 ? static_cast<std::size_t>(std::floor(available)) : 0;
}

Result<void, std::string> SincResampler::set_ratio(double ratio) {
    const double relative = ratio / initial_ratio_;
    if (!finite_positive(ratio) || relative > max_relative_ratio_ * (1.0 + kRatioSlack) ||
        relative < (1.0 / max_relative_ratio_) * (1.0 - kRatioSlack)) {
        return fail("resample ratio " + float_text(ratio) + " is outside the allowed range " +
                    float_text(initial_ratio_ / max_relative_ratio_) + " to " +
                    float_text(initial_ratio_ * max_relative_ratio_));
    }
    ratio_ = ratio;
    period_ = output_period(ratio);
    return {};
}

Result<void, std::string> SincResampler::set_block_size(std::size_t frames) {
    if (frames == 0 || frames > max_block_frames_) {
        return fail("block size " + std::to_string(frames) + " is outside the allowed range 1 to " +
                    std::to_string(max_block_frames_));
    }
    block_frames_ = frames;
    return {};
}

Result<std::size_t, std::string> SincResampler::process_interleaved(std::span<const float> in,
                                                                    std::span<float> out) {
    const std::size_t block = block_frames_;
    if (in.size() < block * channels_) {
        return fail("input holds " + std::to_string(in.size() / channels_) + " frames, the block needs " +
                    std::to_string(block));
    }
    const std::size_t count = next_output_frames();
    if (out.size() < count * channels_) {
        return fail("output has room for " + std::to_string(out.size() / channels_) + " frames, the block produces " +
                    std::to_string(count));
    }
    // The kernel of an output reads T frames from floor(position) on (the
    // SIMD loops up to 16 more on either side).
    const double first = std::floor(last_index_ + 1.0 / ratio_);
    if (count > 0 && first - 16.0 < -static_cast<double>(history_frames_)) {
        return fail(std::string("interpolation position left the buffered history"));
    }

    for (std::size_t c = 0; c < channels_; ++c) {
        float* dst = planar_.data() + planar_offset_ + c * channel_stride_ + history_frames_;
        const float* src = in.data() + c;
        if (channels_ == 1) {
            std::memcpy(dst, src, block * sizeof(float));
        } else if (channels_ == 2) {
            for (std::size_t i = 0; i < block; ++i) dst[i] = src[2 * i];
        } else {
            for (std::size_t i = 0; i < block; ++i) dst[i] = src[i * channels_];
        }
        std::fill(dst + block, dst + block + spare_frames_, 0.0f);
        block_starts_[c] = dst;
    }

    SincBlockJob job;
    job.rows = table_->row(0);
    job.groups = kernel_taps_ / SincKernelTable::kGroup;
    job.phases = table_->spec().phases;
    job.channels = block_starts_.data();
    job.channel_count = channels_;
    job.out = out.data();
    job.count = count;
    job.start = last_index_;
    job.step = 1.0 / ratio_;
    job.period = period_;
    job.taps = taps_.data();
    job.order = order_.data();
    job.decimation = decimation_.factor;
    job.cycle = decimation_.cycle;
    job.terms = decimation_.terms;
    job.stream_stride = decimation_.stride;
    job.decimation_coefs = decimation_.coefs.data();
    job.decimation_offsets = decimation_.offsets.data();
    job.class_taps = decimation_.class_taps;
    job.max_classes = decimation_.max_classes;
    job.class_counts = decimation_.class_counts.data();
    job.class_offsets = decimation_.class_offsets.data();
    job.class_coefs = decimation_.class_coefs.data();
    job.lane_groups = lanes_.groups;
    job.lane_width = lanes_.width;
    job.lane_row = lanes_.row_floats;
    job.lane_factor = lanes_.factor;
    job.lane_table = lanes_.table();
    job.lane_position = lanes_.position.data();
    job.lane_offset = lanes_.offset.data();
    job.main_terms = decimation_.main_terms;
    job.main_coefs = decimation_.main_coefs.data();
    job.main_offsets = decimation_.main_offsets.data();
    // The phase streams start 64-byte aligned.
    const auto streams = reinterpret_cast<std::uintptr_t>(decimation_.scratch.data());
    job.streams = decimation_.scratch.data() + (64 - streams % 64) % 64 / sizeof(float);

    const double position = block_fn_(job);

    // The newest history_frames_ frames become the history of the next block.
    for (std::size_t c = 0; c < channels_; ++c) {
        float* base = planar_.data() + planar_offset_ + c * channel_stride_;
        std::memmove(base, base + block, history_frames_ * sizeof(float));
    }
    last_index_ = position - static_cast<double>(block);
    if (exact_phases_ != 0 && ratio_ == initial_ratio_) {
        // Keep the clock on the table's phase grid: without this the
        // rounding of the accumulated position would creep off it, block by
        // block, until outputs had to blend.
        const double scaled = last_index_ * static_cast<double>(exact_phases_);
        const double nearest = std::nearbyint(scaled);
        if (std::fabs(scaled - nearest) < 1e-6) last_index_ = nearest / static_cast<double>(exact_phases_);
    }
    return count;
}

}  // namespace tonvik
