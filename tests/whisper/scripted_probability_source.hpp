// A probability source for detector tests: each frame's probability is its
// first sample, so test audio describes its own probabilities and survives
// any split into pieces. Negative first samples script failures.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "whisper/inference_backend_factory.hpp"
#include "whisper/whisper_vad.hpp"

namespace tonvik::test {

// First-sample codes that make the source misbehave.
inline constexpr float kFailFrame = -1.0f;      // inference fails
inline constexpr float kNanFrame = -0.5f;       // returns NaN
inline constexpr float kTooLargeFrame = -0.25f;  // returns 1.5

struct SourceLog {
    int frames = 0;
    int resets = 0;
    bool fail_reset = false;
    std::vector<float> last_frame;
};

class ScriptedProbabilitySource : public InferenceBackend {
public:
    explicit ScriptedProbabilitySource(std::shared_ptr<SourceLog> log) : log_(std::move(log)) {}

    Result<float, VadError> infer(std::span<const float> frame) override {
        ++log_->frames;
        log_->last_frame.assign(frame.begin(), frame.end());
        const float first = frame[0];
        if (first == kFailFrame) return fail(VadError::inference("scripted failure"));
        if (first == kNanFrame) return std::nanf("");
        if (first == kTooLargeFrame) return 1.5f;
        return first;
    }

    Result<void, VadError> reset() override {
        ++log_->resets;
        if (log_->fail_reset) return fail(VadError::reset("scripted failure"));
        return {};
    }

private:
    std::shared_ptr<SourceLog> log_;
};

inline InferenceBackendFactory scripted_source(std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>()) {
    return [log]() -> Result<std::unique_ptr<InferenceBackend>, VadError> {
        return std::unique_ptr<InferenceBackend>(std::make_unique<ScriptedProbabilitySource>(log));
    };
}

// Audio whose frames carry the given probabilities.
inline std::vector<float> audio_of(const std::vector<float>& frame_probabilities) {
    std::vector<float> out;
    out.reserve(frame_probabilities.size() * kWhisperFrameSize);
    for (float p : frame_probabilities) out.insert(out.end(), kWhisperFrameSize, p);
    return out;
}

}  // namespace tonvik::test
