#include "speech/conversion_stage.hpp"

namespace tonvik {

StageResult as_stage(Result<PcmConverter, std::string> converter) {
    if (!converter) return fail(std::move(converter).error());
    return std::unique_ptr<ConversionStage>(std::make_unique<PcmConverterStage>(std::move(converter).value()));
}

InputConverterFactory pcm_converter_factory() {
    return [](uint32_t input_rate, uint16_t input_channels, uint32_t target_rate) {
        return as_stage(PcmConverter::create(input_rate, input_channels, target_rate));
    };
}

FixedConverterFactory frame_upsampler_factory() {
    return [] { return as_stage(PcmConverter::new_8k_to_16k_frame_resampler()); };
}

}  // namespace tonvik
