// The per-frame speech probability source a whisper VAD runs on: the
// checked Silero engine in production, scripted probabilities in tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace tonvik {

inline constexpr std::size_t kWhisperFrameSize = 512;

class FrameProbabilitySource {
public:
    virtual ~FrameProbabilitySource() = default;
    // Speech probability of the next 512-sample frame of 16 kHz mono audio,
    // continuing the stream; empty when inference failed. The detector keeps
    // no failure text, only the fact.
    virtual std::optional<float> infer(std::span<const float, kWhisperFrameSize> frame) = 0;
    // Back to the start of a stream; false when that failed.
    virtual bool reset() = 0;
};

// Builds a source for a new detector; null when the model cannot be built.
using FrameProbabilitySourceFactory = std::function<std::unique_ptr<FrameProbabilitySource>()>;

}  // namespace tonvik
