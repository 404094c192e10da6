// A per-frame speech probability source. Detectors own one exclusively, so
// they can run on the Silero engine or on any scripted source in tests.
#pragma once

#include <span>

#include "core/result.hpp"
#include "vad/vad_error.hpp"

namespace tonvik {

class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;
    // The speech probability of one frame.
    virtual Result<float, VadError> infer(std::span<const float> frame) = 0;
    // Returns to the state of a fresh backend.
    virtual Result<void, VadError> reset() = 0;
};

}  // namespace tonvik
