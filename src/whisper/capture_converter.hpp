// The conversion of one epoch of capture audio (48000 Hz stereo) to the
// detector's 16000 Hz mono on an exact 3:1 grid: detector sample n of the
// epoch corresponds to capture frame 3n of the epoch.
//
// The capture-mode converter yields exactly 320 samples per 960 input
// frames and lags by exactly 80 output samples; the first 80 outputs of an
// epoch are dropped, and the samples handed out never pass
// ceil(input frames / 3), so that the zeros pushed to drain the resampler at
// the end of the epoch contribute only the tail the real frames are owed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "speech/conversion_stage.hpp"

namespace tonvik {

// PcmConverter::new_with_resampler_chunk(48000, 2, 16000, no fixed block, capture mode).
FixedConverterFactory capture_stage_factory();

class CaptureConverter {
public:
    static constexpr std::uint64_t kDelaySamples = 80;
    static constexpr std::uint64_t kBlockFrames = 960;

    // Fails with the converter's text when the stage cannot be built.
    static Result<CaptureConverter, std::string> create(const FixedConverterFactory& make_stage);

    // Converts interleaved stereo frames; returns the samples now valid for
    // the detector (a view of scratch storage, valid until the next call).
    Result<std::span<float>, std::string> push(std::span<const float> stereo);
    // Pushes zero frames until every sample owed to the epoch's input has
    // been handed out; appends those samples to `out`.
    Result<void, std::string> drain(std::vector<float>& out);

    std::uint64_t input_frames() const { return input_frames_; }
    std::uint64_t emitted() const { return emitted_; }
    std::uint64_t delay_remaining() const { return delay_remaining_; }
    // ceil(input_frames / 3): the detector samples the epoch's input is worth.
    std::uint64_t owed() const { return input_frames_ / 3 + (input_frames_ % 3 != 0); }

private:
    friend struct WhisperVadTapTestAccess;  // reaches counts that take days of audio

    explicit CaptureConverter(std::unique_ptr<ConversionStage> stage);
    // Drops what remains of the delay from the front of the last output and
    // caps the rest at what is owed.
    std::span<float> take_valid();

    std::unique_ptr<ConversionStage> stage_;
    std::vector<float> output_;
    std::vector<float> zeros_;
    std::uint64_t delay_remaining_ = kDelaySamples;
    std::uint64_t input_frames_ = 0;
    std::uint64_t emitted_ = 0;
};

}  // namespace tonvik
