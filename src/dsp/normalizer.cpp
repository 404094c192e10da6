#include "dsp/normalizer.hpp"

#include <limits>
#include <string>
#include <utility>

#include "core/types.hpp"

namespace tonvik {
namespace {

constexpr std::size_t kCanonicalScratchSamples = 7680;  // 80 ms of canonical stereo

// Time spanned by `frames` native frames: the product saturates, then the
// integer quotient is added with saturation.
int64_t advance_pts(int64_t anchor, uint64_t frames, uint32_t rate) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const unsigned __int128 product = static_cast<unsigned __int128>(frames) * 1'000'000'000u;
    const int64_t span = static_cast<int64_t>((product > static_cast<unsigned __int128>(kMax) ? kMax
                                                                                              : static_cast<int64_t>(product)) /
                                              rate);
    if (anchor > 0 && span > kMax - anchor) return kMax;
    return anchor + span;
}

}  // namespace

Normalizer::Normalizer(OutputTap primary, std::optional<ResamplerState> resampler, uint32_t native_rate,
                       uint16_t native_channels)
    : primary_(std::move(primary)),
      resampler_(std::move(resampler)),
      native_channels_(native_channels),
      native_rate_(native_rate) {
    canonical_.reserve(kCanonicalScratchSamples);
    pending_.reserve(native_channels);
}

Result<Normalizer> Normalizer::create(uint32_t native_rate, uint16_t native_channels, uint32_t output_rate,
                                      uint16_t output_channels) {
    if (native_rate == 0 || native_channels == 0) {
        return fail(Error::invalid_arg("native rate and channels must be positive"));
    }
    if (native_channels > 2) return fail(Error::unsupported_format("native input supports only mono or stereo"));
    if (native_rate < kMinNativeRate || native_rate > kMaxNativeRate) {
        return fail(Error::unsupported_format("native sample_rate " + std::to_string(native_rate) +
                                              " Hz out of supported range " + std::to_string(kMinNativeRate) +
                                              "..=" + std::to_string(kMaxNativeRate)));
    }
    if (auto valid = OutputFormat{output_rate, output_channels}.validate(); !valid.ok()) return fail(valid.error());
    std::optional<ResamplerState> resampler;
    if (native_rate != kCanonicalRate) {
        auto built = ResamplerState::create(native_rate, kCanonicalRate, kCanonicalChannels);
        if (!built.ok()) return fail(built.error());
        resampler.emplace(std::move(built).value());
    }
    auto primary = OutputTap::create(output_rate, output_channels);
    if (!primary.ok()) return fail(primary.error());
    return Normalizer(std::move(primary).value(), std::move(resampler), native_rate, native_channels);
}

Result<Normalizer> Normalizer::with_capture_tap() && {
    auto tap = OutputTap::create(kCanonicalRate, kCanonicalChannels);
    if (!tap.ok()) return fail(tap.error());
    capture_.emplace(std::move(tap).value());
    capture_->set_exact(true);
    return std::move(*this);
}

Result<Normalizer> Normalizer::with_secondary(uint32_t rate, uint16_t channels) && {
    auto tap = OutputTap::create(rate, channels);
    if (!tap.ok()) return fail(tap.error());
    secondary_.emplace(std::move(tap).value());
    return std::move(*this);
}

Status Normalizer::reanchor(int64_t anchor_ns) {
    if (auto s = primary_.anchor_to_canonical(canonical_frames_, anchor_ns); !s.ok()) return s;
    if (secondary_) {
        if (auto s = secondary_->anchor_to_canonical(canonical_frames_, anchor_ns); !s.ok()) return s;
    }
    // The capture timeline is anchored once and stays sample-accurate.
    if (capture_ && !capture_->anchor()) {
        if (auto s = capture_->anchor_to_canonical(canonical_frames_, anchor_ns); !s.ok()) return s;
    }
    return {};
}

Status Normalizer::distribute(std::span<const float> canonical) {
    if (canonical.empty()) return {};
    std::vector<Error> errors;
    if (auto s = primary_.feed(canonical); !s.ok()) errors.push_back(std::move(s).error());
    if (capture_) {
        if (auto s = capture_->feed(canonical); !s.ok()) errors.push_back(std::move(s).error());
    }
    if (secondary_) {
        if (auto s = secondary_->feed(canonical); !s.ok()) errors.push_back(std::move(s).error());
    }
    if (auto combined = combine_failures(std::move(errors))) return fail(std::move(*combined));
    return {};
}

Status Normalizer::push(std::span<const float> samples, int64_t pts_ns) {
    if (samples.empty()) return {};
    if (state_ == State::Failed) return fail(*failure_);
    state_ = State::Open;

    // Whole frames with nothing held back are read where they lie; a slice
    // that splits a frame is gathered in `pending_` first. Each copy is one
    // more pass over the audio through a cache a sleeping thread finds cold.
    std::span<const float> whole = samples;
    int64_t anchor_ns = pts_ns;
    if (!pending_.empty() || samples.size() % native_channels_ != 0) {
        if (pending_.empty()) pending_pts_ = pts_ns;
        pending_.insert(pending_.end(), samples.begin(), samples.end());
        if (pending_.size() < native_channels_) return {};
        anchor_ns = pending_pts_.value_or(pts_ns);
        whole = std::span<const float>(pending_).first(pending_.size() / native_channels_ * native_channels_);
    }
    if (auto s = reanchor(anchor_ns); !s.ok()) {
        if (whole.data() != pending_.data()) {  // kept, as a held slice would be
            pending_pts_ = pts_ns;
            pending_.assign(samples.begin(), samples.end());
        }
        return s;
    }

    const std::size_t frames = whole.size() / native_channels_;
    std::span<const float> stereo = whole;
    if (native_channels_ == 1) {
        stereo_.resize(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) stereo_[2 * i] = stereo_[2 * i + 1] = whole[i];
        stereo = stereo_;
    }
    canonical_.clear();
    std::span<const float> canonical = stereo;
    if (resampler_) {
        resampler_->push(stereo);
        auto produced = resampler_->drain_into(canonical_);
        if (!produced.ok()) {
            release_held(whole, anchor_ns);
            return fail(std::move(produced).error());
        }
        canonical_frames_ += *produced;
        canonical = canonical_;
    } else {
        canonical_frames_ += frames;
    }
    Status distributed = distribute(canonical);
    release_held(whole, anchor_ns);
    return distributed;
}

void Normalizer::release_held(std::span<const float> whole, int64_t anchor_ns) {
    // Only what came out of `pending_` is dropped from it, once it has been read.
    if (whole.data() != pending_.data()) return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole.size()));
    if (!pending_.empty()) {
        pending_pts_ = advance_pts(anchor_ns, whole.size() / native_channels_, native_rate_);
    } else {
        pending_pts_.reset();
    }
}

Status Normalizer::flush() {
    if (state_ == State::Flushed) return {};
    if (state_ == State::Failed) return fail(*failure_);

    std::vector<Error> errors;
    auto record = [&errors](Status s) {
        if (!s.ok()) errors.push_back(std::move(s).error());
    };
    if (!pending_.empty()) {
        errors.push_back(Error::backend("incomplete native frame at flush"));
        pending_.clear();
        pending_pts_.reset();
    }
    canonical_.clear();
    if (resampler_) {
        auto produced = resampler_->flush_into(canonical_);
        if (produced.ok()) {
            canonical_frames_ += *produced;
        } else {
            errors.push_back(std::move(produced).error());
        }
        record(distribute(canonical_));
    }
    record(primary_.flush());
    if (secondary_) record(secondary_->flush());
    if (capture_) record(capture_->flush_resampler());

    auto combined = combine_failures(std::move(errors));
    if (!combined) {
        state_ = State::Flushed;
        return {};
    }
    Error wrapped = std::move(*combined).with_context(ErrorContext{Operation::Flush, {}, {}});
    failure_ = wrapped;
    state_ = State::Failed;
    return fail(std::move(wrapped));
}

std::optional<TapChunk> Normalizer::pop_secondary_with_metadata() {
    if (!secondary_) return std::nullopt;
    return secondary_->pop();
}

std::optional<TapChunk> Normalizer::pop_capture_with_metadata(bool final) {
    TapChunk chunk;
    if (!take_capture_into(chunk, final)) return std::nullopt;
    return chunk;
}

}  // namespace tonvik
