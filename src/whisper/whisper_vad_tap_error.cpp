/*
 * Maps tap errors to engine codes and text. code is the base: audio_error wraps it in an engine
 * error and display prints that, so both depend on the code alone. The stream operators add the
 * details the code cannot carry.
 */
#include "whisper/whisper_vad_tap_error.hpp"

#include <ostream>

#include "whisper/whisper_error_code.hpp"

namespace tonvik {

WhisperCode WhisperVadTapError::code() const {
    using E = WhisperVadTapError;
    // std::visit needs a matching overload for each alternative, so a new error kind has to be
    // given its code here. Detector errors are translated by to_whisper_code instead.
    struct Visitor {
        WhisperCode operator()(const WhisperVadError& e) const { return to_whisper_code(e); }
        WhisperCode operator()(const E::InvalidStereoLength&) const { return WhisperCode::InvalidStereoLength; }
        WhisperCode operator()(const E::InvalidPcm&) const { return WhisperCode::InvalidPcm; }
        WhisperCode operator()(const E::CaptureSampleOverflow&) const { return WhisperCode::CaptureSampleOverflow; }
        WhisperCode operator()(const E::PtsOutOfRange&) const { return WhisperCode::PtsOutOfRange; }
        WhisperCode operator()(const E::UnsupportedConversionClock&) const {
            return WhisperCode::UnsupportedConversionClock;
        }
        WhisperCode operator()(const E::Conversion&) const { return WhisperCode::Conversion; }
        WhisperCode operator()(const E::Stopped&) const { return WhisperCode::Stopped; }
        WhisperCode operator()(const E::FailedSession&) const { return WhisperCode::FailedSession; }
    };
    return std::visit(Visitor{}, v_);
}

Error WhisperVadTapError::audio_error() const { return Error::whisper_vad(code()); }

std::string WhisperVadTapError::display() const { return audio_error().to_string(); }

std::ostream& operator<<(std::ostream& os, const WhisperVadTapError& e) {
    // A detector error prints itself and skips display, which would reduce it to its code.
    if (const auto* inner = e.get_if<WhisperVadError>()) return os << *inner;
    os << e.display();
    // At most one suffix applies; a bad sample at index 7 adds " (sample 7)".
    if (const auto* pcm = e.get_if<WhisperVadTapError::InvalidPcm>()) os << " (sample " << pcm->sample << ')';
    if (const auto* pts = e.get_if<WhisperVadTapError::PtsOutOfRange>()) os << " (" << pts->pts_ns << " ns)";
    return os;
}

std::ostream& operator<<(std::ostream& os, const WhisperVadTapFailure& f) {
    os << "failure " << f.error << " after [";
    // The comma precedes every event but the first, so no events prints as "[]".
    for (std::size_t i = 0; i < f.events.size(); ++i) os << (i ? ", " : "") << f.events[i];
    return os << ']';
}

}  // namespace tonvik
