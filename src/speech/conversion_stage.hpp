// A conversion stage the detectors pull audio through: interleaved float
// samples in, mono samples at the stage's target rate appended out. In
// production every stage is a PcmConverter; the interface lets tests put a
// failing or recording stage in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "dsp/pcm_converter.hpp"

namespace tonvik {

class ConversionStage {
public:
    virtual ~ConversionStage() = default;
    // Appends the mono output of `input` (interleaved, any length) to
    // `output`. A failure is final for the stage.
    virtual Result<void, std::string> convert(std::span<const float> input, std::vector<float>& output) = 0;
};

class PcmConverterStage final : public ConversionStage {
public:
    explicit PcmConverterStage(PcmConverter converter) : converter_(std::move(converter)) {}

    Result<void, std::string> convert(std::span<const float> input, std::vector<float>& output) override {
        return converter_.convert(input, output);
    }

    const PcmConverter& converter() const { return converter_; }

private:
    PcmConverter converter_;
};

using StageResult = Result<std::unique_ptr<ConversionStage>, std::string>;

// Builds a stage from (input rate, input channels, target rate); the error
// is the converter's text.
using InputConverterFactory = std::function<StageResult(uint32_t, uint16_t, uint32_t)>;
// Builds a stage without arguments (a fixed conversion).
using FixedConverterFactory = std::function<StageResult()>;

// PcmConverter::create.
InputConverterFactory pcm_converter_factory();
// PcmConverter::new_8k_to_16k_frame_resampler.
FixedConverterFactory frame_upsampler_factory();
// Wraps the outcome of a PcmConverter constructor as a stage.
StageResult as_stage(Result<PcmConverter, std::string> converter);

}  // namespace tonvik
