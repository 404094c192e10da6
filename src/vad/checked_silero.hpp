// The Silero engine with a checked inference: a frame whose probability is
// not a finite value in [0, 1], or whose new state holds a non-finite value,
// fails. The state has already advanced when that check fails, so the caller
// resets before going on.
#pragma once

#include "vad/silero_engine.hpp"

namespace tonvik {

class CheckedSilero final : public InferenceBackend {
public:
    static Result<CheckedSilero, VadError> load();
    explicit CheckedSilero(SileroEngine engine) : engine_(std::move(engine)) {}

    Result<float, VadError> infer_checked_16k_frame(std::span<const float> frame);

    Result<float, VadError> infer(std::span<const float> frame) override { return infer_checked_16k_frame(frame); }
    Result<void, VadError> reset() override { return engine_.reset(); }

    // Validates one result of the engine ("nonfinite state or invalid probability").
    static Result<void, VadError> check(float probability, std::span<const float> state);

    const SileroEngine& engine() const { return engine_; }

private:
    SileroEngine engine_;
};

}  // namespace tonvik
