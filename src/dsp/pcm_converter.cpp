#include "dsp/pcm_converter.hpp"

#include <algorithm>
#include <utility>

namespace tonvik {
namespace {

constexpr uint32_t kMinInputRate = 8000;
constexpr uint32_t kMaxInputRate = 192000;
// 128 / 383: one priming block at this ratio yields exactly one output and
// moves the position by 383 / 128 samples, leaving it at a binary fraction
// that makes every later 960-sample block at exactly 1/3 yield 320 outputs.
constexpr double kCapturePrimingRatio = 0.3342036553524804;
// The decimating kernel at 1/3 has 480 taps: output k + 80 is centred on
// input frame 3k (less 1/128 of a frame).
constexpr std::size_t kCaptureDelay = 80;
constexpr std::size_t kCaptureBlockOutput = 320;
constexpr std::size_t kFrameBlock = 256;

const char* const kUnsupportedClock = "unsupported capture conversion clock";

// Puts the clock of a 1/3 resampler on the exact 3:1 grid. With T taps,
// output k is centred on input frame 3k + 1 - m - T/2 (less 1/128) after a
// priming block of 5 + m frames, m in 0..=2; m makes T/2 - 1 + m a multiple
// of three, and the lag is (T/2 - 1 + m) / 3 outputs. Each later block
// yields floor((960 + m + 1/128) / 3) = 320 outputs.
Result<void, std::string> fix_capture_clock(MonoResampler& mono, uint32_t input_rate) {
    SincResampler& r = mono.resampler();
    if (r.ratio() != 1.0 / 3.0) return fail(std::string(kUnsupportedClock));
    const std::size_t half = r.taps() / 2;
    const std::size_t m = (3 - (half - 1) % 3) % 3;
    const std::size_t priming_block = 5 + m;
    if ((half - 1 + m) / 3 != kCaptureDelay || r.output_delay() != kCaptureDelay) {
        return fail(std::string(kUnsupportedClock));
    }
    if (auto s = r.set_block_size(priming_block); !s.ok()) return s;
    if (auto s = r.set_ratio(kCapturePrimingRatio); !s.ok()) return s;
    if (r.next_output_frames() != 1) return fail(std::string(kUnsupportedClock));
    const std::vector<float> zeros(priming_block, 0.0f);
    std::vector<float> discarded;
    if (auto s = mono.process_block(zeros.data(), priming_block, discarded); !s.ok()) return s;
    if (auto s = r.set_ratio(1.0 / 3.0); !s.ok()) return s;
    if (auto s = r.set_block_size(input_rate / 50); !s.ok()) return s;
    if (r.output_delay() != kCaptureDelay || r.next_output_frames() != kCaptureBlockOutput) {
        return fail(std::string(kUnsupportedClock));
    }
    return {};
}

}  // namespace

MonoResampler::MonoResampler(SincResampler resampler, std::size_t block_size)
    : resampler_(std::move(resampler)), block_size_(block_size), max_output_(resampler_.max_output_per_block()) {
    output_.assign(max_output_, 0.0f);
    accumulator_.reserve(2 * block_size_);
}

Result<MonoResampler, std::string> MonoResampler::create(double ratio, double max_relative_ratio,
                                                         std::size_t block_size) {
    auto r = SincResampler::create(ratio, max_relative_ratio, block_size, 1);
    if (!r.ok()) return fail("failed to construct sinc resampler: " + r.error());
    return MonoResampler(std::move(r).value(), block_size);
}

Result<void, std::string> MonoResampler::process_block(const float* input, std::size_t count,
                                                       std::vector<float>& output) {
    if (output_.size() < max_output_) {
        return fail("resampler output buffer too small: " + std::to_string(output_.size()) + " < " +
                    std::to_string(max_output_));
    }
    auto produced = resampler_.process_interleaved(std::span(input, count), output_);
    if (!produced.ok()) return fail("resampler processing failed: " + produced.error());
    output.insert(output.end(), output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(*produced));
    return {};
}

PcmConverter::PcmConverter(std::optional<MonoResampler> resampler, uint32_t input_rate, uint16_t input_channels)
    : resampler_(std::move(resampler)),
      input_rate_(input_rate),
      input_channels_(input_channels),
      channel_count_(input_channels) {
    pending_.reserve(channel_count_);
}

Result<PcmConverter, std::string> PcmConverter::create(uint32_t input_rate, uint16_t input_channels,
                                                       uint32_t target_rate) {
    return new_with_resampler_chunk(input_rate, input_channels, target_rate, false, false);
}

Result<PcmConverter, std::string> PcmConverter::new_with_resampler_chunk(uint32_t input_rate,
                                                                         uint16_t input_channels,
                                                                         uint32_t target_rate,
                                                                         bool fixed_256_block, bool capture_mode) {
    if (input_channels == 0) return fail(std::string("invalid PCM format: channels must be nonzero"));
    if (input_rate < kMinInputRate || input_rate > kMaxInputRate) {
        return fail("invalid PCM format: sample rate must be within 8000..=192000 Hz, got " +
                    std::to_string(input_rate));
    }
    if (input_rate == target_rate) return PcmConverter(std::nullopt, input_rate, input_channels);

    const double ratio = static_cast<double>(target_rate) / static_cast<double>(input_rate);
    const std::size_t block = fixed_256_block ? kFrameBlock : input_rate / 50;
    const double max_relative = capture_mode ? kCapturePrimingRatio / ratio : 1.0;
    auto mono = MonoResampler::create(ratio, max_relative, block);
    if (!mono.ok()) return fail(mono.error());
    if (capture_mode) {
        if (auto fixed = fix_capture_clock(*mono, input_rate); !fixed.ok()) return fail(fixed.error());
    }
    return PcmConverter(std::move(mono).value(), input_rate, input_channels);
}

Result<PcmConverter, std::string> PcmConverter::new_8k_to_16k_frame_resampler() {
    auto converter = new_with_resampler_chunk(8000, 1, 16000, true, false);
    if (!converter.ok()) return converter;
    // One block of silence moves the clock past the start-up block (508
    // outputs) so that every later block yields exactly 512.
    std::vector<float> discarded;
    if (auto primed = converter->convert(std::vector<float>(kFrameBlock, 0.0f), discarded); !primed.ok()) {
        return fail(primed.error());
    }
    return converter;
}

void PcmConverter::downmix_append(std::span<const float> frames) {
    if (channel_count_ == 1) {
        mono_.insert(mono_.end(), frames.begin(), frames.end());
        return;
    }
    const std::size_t count = frames.size() / channel_count_;
    const float scale = 1.0f / static_cast<float>(channel_count_);
    const std::size_t first = mono_.size();
    mono_.resize(first + count);
    for (std::size_t f = 0; f < count; ++f) {
        const float* frame = frames.data() + f * channel_count_;
        float sum = -0.0f;
        for (std::size_t c = 0; c < channel_count_; ++c) sum += frame[c];
        mono_[first + f] = sum * scale;
    }
}

Result<void, std::string> PcmConverter::convert(std::span<const float> input, std::vector<float>& output) {
    mono_.clear();
    // A carried partial frame is completed from the front of the input; the
    // rest of the input is read in place and its own partial frame carried.
    std::span<const float> rest = input;
    if (!pending_.empty()) {
        const std::size_t missing = std::min(channel_count_ - pending_.size(), rest.size());
        pending_.insert(pending_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(missing));
        rest = rest.subspan(missing);
        if (pending_.size() == channel_count_) {
            downmix_append(pending_);
            pending_.clear();
        }
    }
    if (pending_.empty()) {
        const std::size_t whole = rest.size() / channel_count_ * channel_count_;
        downmix_append(rest.first(whole));
        pending_.assign(rest.begin() + static_cast<std::ptrdiff_t>(whole), rest.end());
    }

    if (!resampler_) {
        output.insert(output.end(), mono_.begin(), mono_.end());
        return {};
    }
    auto& acc = resampler_->accumulator();
    acc.insert(acc.end(), mono_.begin(), mono_.end());
    const std::size_t block = resampler_->block_size();
    std::size_t consumed = 0;
    Result<void, std::string> outcome;
    while (acc.size() - consumed >= block) {
        outcome = resampler_->process_block(acc.data() + consumed, block, output);
        if (!outcome.ok()) break;
        consumed += block;
    }
    // A failed block stays at the front of the accumulator.
    acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(consumed));
    return outcome;
}

}  // namespace tonvik
