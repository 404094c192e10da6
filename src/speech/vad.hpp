// The streaming speech detector: interleaved float audio in any supported
// format is converted to mono at the detector's rate (16000 or 8000 Hz),
// cut into 32 ms frames, scored by the Silero engine and segmented. Each
// confirmed segment is reported as a speech-start and a speech-end event
// whose positions count samples at the detector's rate.
//
// Input may be split anywhere. A failed conversion or inference stops the
// detector: every later process_pcm and flush returns the same error until
// reset succeeds. Invalid input and a converter that cannot be built change
// nothing and do not stop it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "speech/conversion_stage.hpp"
#include "speech/segmenter.hpp"
#include "speech/vad_config.hpp"
#include "speech/vad_event.hpp"
#include "vad/inference_backend.hpp"
#include "vad/vad_error.hpp"

namespace tonvik {

// Builds the detector's probability source; a failure is a ModelLoad error.
using VadBackendFactory = std::function<Result<std::unique_ptr<InferenceBackend>, VadError>()>;

// Loads a SileroEngine on the embedded model.
VadBackendFactory silero_engine_factory();

// How a detector builds its parts; tests replace them with scripted ones.
struct VadParts {
    VadBackendFactory backend = silero_engine_factory();
    InputConverterFactory input_converter = pcm_converter_factory();
    FixedConverterFactory frame_upsampler = frame_upsampler_factory();
};

class Vad {
public:
    using Events = std::vector<VadEvent>;
    static constexpr std::size_t kMaxFrameSamples = 512;
    static constexpr uint32_t kMinInputRate = 8000;
    static constexpr uint32_t kMaxInputRate = 192000;

    // InvalidConfig for a bad configuration (checked first); ModelLoad when
    // the engine or, at 8000 Hz, the frame upsampler cannot be built.
    static Result<Vad, VadError> create(const VadConfig& config, VadParts parts = {});

    // The events confirmed by these samples (interleaved float32 at
    // input_rate with input_channels channels), in order.
    Result<Events, VadError> process_pcm(std::span<const float> samples, uint32_t input_rate,
                                         uint16_t input_channels);
    // The events of a still-open segment, then a reset.
    Result<Events, VadError> flush();
    // Back to the state of a new detector.
    Result<void, VadError> reset();

    const VadConfig& config() const { return config_; }
    const Segmenter& segmenter() const { return segmenter_; }
    const std::optional<VadError>& last_error() const { return last_error_; }
    // Mono samples at the detector rate waiting for a whole frame.
    std::size_t remainder_samples() const { return remainder_.size(); }
    // Whether input currently goes through a converter.
    bool has_input_converter() const { return converter_ != nullptr; }

private:
    Vad(const VadConfig& config, float neg_threshold, VadParts parts, std::unique_ptr<InferenceBackend> backend,
        std::unique_ptr<ConversionStage> upsampler);

    // Mono samples at the detector rate through the frames and the segmenter.
    Result<Events, VadError> process(std::span<const float> mono);
    // One frame at the detector rate to one probability.
    Result<float, VadError> infer_frame(std::span<const float> frame);
    // Keeps a copy of the error that stops the detector and returns it.
    Failure<VadError> stop_with(VadError error);

    VadConfig config_;
    VadParts parts_;
    std::unique_ptr<InferenceBackend> backend_;
    std::unique_ptr<ConversionStage> upsampler_;  // only at 8000 Hz
    std::unique_ptr<ConversionStage> converter_;  // absent while input is mono at the detector rate
    uint32_t converter_rate_ = 0;
    uint16_t converter_channels_ = 0;
    Segmenter segmenter_;
    std::optional<VadError> last_error_;
    std::size_t frame_samples_;
    std::vector<float> remainder_;  // fewer than frame_samples_ after every call
    std::vector<float> mono_;       // converted input of one call
    std::vector<float> upsampled_;  // one frame at 16000 Hz (8000 Hz detector)
    std::array<float, kMaxFrameSamples> frame_{};
};

}  // namespace tonvik
