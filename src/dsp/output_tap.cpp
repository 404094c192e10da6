#include "dsp/output_tap.hpp"

#include <algorithm>
#include <limits>

#include "core/clock.hpp"
#include "core/types.hpp"

namespace tonvik {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t saturate_i64(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Division rounding toward negative infinity (divisor positive).
__int128 floor_div(__int128 num, __int128 den) {
    __int128 q = num / den;
    if (num % den != 0 && num < 0) --q;
    return q;
}

}  // namespace

// Whole chunks a tap holds before its list of them grows: more than the
// intake's largest pass (a full raw ring) produces.
constexpr std::size_t kFullChunksReserved = 32;

OutputTap::OutputTap(uint32_t sample_rate, std::size_t channels)
    : sample_rate_(sample_rate), chunk_frames_(chunk_frames_for(sample_rate)), channels_(channels) {
    full_.reserve(kFullChunksReserved);
    spares_.reserve(kFullChunksReserved);
}

Result<OutputTap> OutputTap::create(uint32_t sample_rate, uint16_t channels) {
    if (auto valid = OutputFormat{sample_rate, channels}.validate(); !valid.ok()) return fail(valid.error());
    OutputTap tap(sample_rate, channels);
    if (sample_rate != kCanonicalRate || channels != kCanonicalChannels) {
        tap.conversion_.emplace();
        tap.conversion_->reserve(channels * std::size_t{kCanonicalChunkFrames});
    }
    if (sample_rate != kCanonicalRate) {
        auto resampler = ResamplerState::create(kCanonicalRate, sample_rate, channels);
        if (!resampler.ok()) return fail(resampler.error());
        tap.resampler_.emplace(std::move(resampler).value());
    }
    return tap;
}

void OutputTap::append(std::span<const float> samples) {
    const std::size_t whole = chunk_samples();
    while (!samples.empty()) {
        if (open_.capacity() < whole) {
            if (!spares_.empty()) {
                open_.swap(spares_.back());
                spares_.pop_back();
            } else {
                open_.reserve(whole);
            }
        }
        const std::size_t n = std::min(whole - open_.size(), samples.size());
        open_.insert(open_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        samples = samples.subspan(n);
        if (open_.size() == whole) {
            full_.push_back(std::move(open_));
            open_ = std::vector<float>();
        }
    }
}

Status OutputTap::feed(std::span<const float> canonical) {
    if (canonical.empty()) return {};
    if (!conversion_) {
        append(canonical);
        return {};
    }
    const std::size_t frames = canonical.size() / 2;
    if (frames == 0) return {};
    auto& converted = *conversion_;
    converted.clear();
    if (channels_ == 2) {
        converted.insert(converted.end(), canonical.begin(), canonical.begin() + static_cast<std::ptrdiff_t>(2 * frames));
    } else {
        converted.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) converted[i] = (canonical[2 * i] + canonical[2 * i + 1]) * 0.5f;
    }
    if (!resampler_) {
        append(converted);
        return {};
    }
    resampler_->push(converted);
    resampled_.clear();
    auto drained = resampler_->drain_into(resampled_);
    append(resampled_);  // what came out before a failure too
    if (!drained.ok()) return fail(drained.error());
    return {};
}

int64_t OutputTap::chunk_pts() const {
    if (!anchor_) return monotonic_now_ns();
    const TapAnchor a = *anchor_;
    if (exact_) {
        const __int128 frames = static_cast<__int128>(next_frame_) - static_cast<__int128>(a.frame);
        return saturate_i64(a.pts_ns + floor_div(frames * kNanosPerSecond, sample_rate_));
    }
    const uint64_t ns_per_frame = static_cast<uint64_t>(kNanosPerSecond) / sample_rate_;
    const uint64_t offset = (next_frame_ - a.frame) * ns_per_frame;
    return static_cast<int64_t>(static_cast<uint64_t>(a.pts_ns) + offset);
}

uint32_t OutputTap::chunk_flags(uint64_t start, uint64_t end) {
    uint64_t overlap = 0;
    for (const auto& [s, e] : padding_spans_) {
        const uint64_t lo = std::max(s, start), hi = std::min(e, end);
        if (hi > lo) overlap += hi - lo;
    }
    uint32_t flags = 0;
    if (overlap == end - start) {
        flags = end == start ? chunk_flags::PADDING_ONLY : chunk_flags::PADDING_ONLY | chunk_flags::PADDED;
    } else if (overlap > 0) {
        flags = chunk_flags::PADDED;
    }
    while (!padding_spans_.empty() && padding_spans_.front().second <= end) padding_spans_.pop_front();
    return flags;
}

void OutputTap::recycle(std::vector<float>& buffer) {
    if (buffer.capacity() < chunk_samples() || spares_.size() == spares_.capacity()) return;
    buffer.clear();
    spares_.push_back(std::move(buffer));
}

void OutputTap::hand_over(TapChunk& chunk) {
    chunk.data.swap(full_.front());
    recycle(full_.front());
    full_.erase(full_.begin());
}

bool OutputTap::next_whole(TapChunk& chunk, bool copy) {
    if (full_.empty()) return false;
    chunk.pts_ns = chunk_pts();
    if (copy) {
        chunk.data.assign(full_.front().begin(), full_.front().end());
        recycle(full_.front());
        full_.erase(full_.begin());
    } else {
        hand_over(chunk);
    }
    const uint64_t start = next_frame_ * channels_;
    chunk.flags = chunk_flags(start, start + chunk_samples());
    next_frame_ += chunk_frames_;
    return true;
}

std::optional<TapChunk> OutputTap::pop() {
    TapChunk chunk;
    if (!take_into(chunk)) return std::nullopt;
    return chunk;
}

bool OutputTap::take_partial_into(TapChunk& chunk, bool final) {
    if (!full_.empty()) {
        chunk.pts_ns = chunk_pts();
        hand_over(chunk);
        next_frame_ += chunk_frames_;
    } else {
        const std::size_t frames = open_.size() / channels_;
        if (frames == 0 || !final) return false;
        chunk.pts_ns = chunk_pts();
        chunk.data.swap(open_);
        open_.clear();
        next_frame_ += frames;
    }
    chunk.flags = 0;
    return true;
}

Status OutputTap::flush_resampler() {
    if (!resampler_) return {};
    resampled_.clear();
    auto tail = resampler_->flush_into(resampled_);
    append(resampled_);
    if (!tail.ok()) return fail(tail.error());
    return {};
}

Status OutputTap::flush() {
    Status resampled = flush_resampler();
    const std::size_t partial = open_.size();
    if (partial != 0) {
        const std::size_t zeros = chunk_samples() - partial;
        const uint64_t start = next_frame_ * channels_ + buffered_samples();
        open_.resize(chunk_samples(), 0.0f);
        full_.push_back(std::move(open_));
        open_ = std::vector<float>();
        padding_spans_.emplace_back(start, start + zeros);
    }
    return resampled;
}

Status OutputTap::anchor_to_canonical(uint64_t canonical_frames, int64_t pts_ns) {
    uint64_t frame = 0;
    if (exact_) {
        const unsigned __int128 scaled =
            static_cast<unsigned __int128>(canonical_frames) * sample_rate_ / kCanonicalRate;
        if (scaled > std::numeric_limits<uint64_t>::max()) {
            return fail(Error::invalid_state("canonical output timeline exhausted"));
        }
        frame = static_cast<uint64_t>(scaled);
    } else {
        const double scaled = static_cast<double>(canonical_frames) * static_cast<double>(sample_rate_) /
                              static_cast<double>(kCanonicalRate);
        // Saturating like a float-to-integer cast that cannot overflow.
        frame = scaled >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                   : static_cast<uint64_t>(scaled);
    }
    anchor_ = TapAnchor{frame, pts_ns};
    return {};
}

}  // namespace tonvik
