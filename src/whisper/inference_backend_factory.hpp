// How a whisper VAD gets its per-frame probability source: the checked
// Silero engine in production, scripted backends in tests.
#pragma once

#include <functional>
#include <memory>

#include "core/result.hpp"
#include "vad/inference_backend.hpp"
#include "vad/vad_error.hpp"

namespace tonvik {

// Builds the backend of a new detector; a failure means the model could not
// be built.
using InferenceBackendFactory = std::function<Result<std::unique_ptr<InferenceBackend>, VadError>()>;

// Loads a CheckedSilero (probabilities and state checked for finiteness) on
// the embedded model.
InferenceBackendFactory checked_silero_factory();

}  // namespace tonvik
