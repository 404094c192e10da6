#include "vad/checked_silero.hpp"

#include <algorithm>
#include <cmath>

namespace tonvik {

Result<CheckedSilero, VadError> CheckedSilero::load() {
    auto engine = SileroEngine::load();
    if (!engine) return fail(std::move(engine).error());
    return CheckedSilero(std::move(*engine));
}

Result<void, VadError> CheckedSilero::check(float probability, std::span<const float> state) {
    const bool valid = std::isfinite(probability) && probability >= 0.0f && probability <= 1.0f &&
                       std::all_of(state.begin(), state.end(), [](float v) { return std::isfinite(v); });
    if (!valid) return fail(VadError::inference("nonfinite state or invalid probability"));
    return {};
}

Result<float, VadError> CheckedSilero::infer_checked_16k_frame(std::span<const float> frame) {
    auto probability = engine_.infer_16k_frame(frame);
    if (!probability) return probability;
    auto checked = check(*probability, engine_.state());
    if (!checked) return fail(std::move(checked).error());
    return probability;
}

}  // namespace tonvik
