#include "whisper/whisper_error_code.hpp"

namespace tonvik {

WhisperCode to_whisper_code(const WhisperVadError& error) {
    using E = WhisperVadError;
    struct Visitor {
        WhisperCode operator()(const E::InvalidParameter&) const { return WhisperCode::InvalidParameter; }
        WhisperCode operator()(const E::InvalidProbability&) const { return WhisperCode::InvalidProbability; }
        WhisperCode operator()(const E::InvalidPcm&) const { return WhisperCode::InvalidPcm; }
        WhisperCode operator()(const E::Overflow&) const { return WhisperCode::Overflow; }
        WhisperCode operator()(const E::SessionFinished&) const { return WhisperCode::SessionFinished; }
        WhisperCode operator()(const E::Inference&) const { return WhisperCode::Inference; }
        WhisperCode operator()(const E::ModelLoad&) const { return WhisperCode::ModelLoad; }
        WhisperCode operator()(const E::FailedSession&) const { return WhisperCode::FailedSession; }
    };
    return std::visit(Visitor{}, error.variant());
}

Error to_engine_error(const WhisperVadError& error) { return Error::whisper_vad(to_whisper_code(error)); }

}  // namespace tonvik
