#include "whisper/inference_backend_factory.hpp"

#include "vad/checked_silero.hpp"

namespace tonvik {

InferenceBackendFactory checked_silero_factory() {
    return []() -> Result<std::unique_ptr<InferenceBackend>, VadError> {
        auto engine = CheckedSilero::load();
        if (!engine) return fail(std::move(engine).error());
        return std::unique_ptr<InferenceBackend>(std::make_unique<CheckedSilero>(std::move(engine).value()));
    };
}

}  // namespace tonvik
