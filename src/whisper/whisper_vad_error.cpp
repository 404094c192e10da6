#include "whisper/whisper_vad_error.hpp"

#include <iterator>
#include <ostream>

namespace tonvik {

const char* to_string(WhisperVadParameter field) {
    switch (field) {
        case WhisperVadParameter::Threshold: return "Threshold";
        case WhisperVadParameter::MinSpeechDurationMs: return "MinSpeechDurationMs";
        case WhisperVadParameter::MinSilenceDurationMs: return "MinSilenceDurationMs";
        case WhisperVadParameter::MaxSpeechDurationS: return "MaxSpeechDurationS";
        case WhisperVadParameter::SpeechPadMs: return "SpeechPadMs";
    }
    return "?";
}

const char* to_string(WhisperVadParameterReason reason) {
    switch (reason) {
        case WhisperVadParameterReason::NotFinite: return "NotFinite";
        case WhisperVadParameterReason::OutOfRange: return "OutOfRange";
    }
    return "?";
}

const char* to_string(WhisperVadOperation operation) {
    switch (operation) {
        case WhisperVadOperation::LogicalSamples: return "LogicalSamples";
        case WhisperVadOperation::InputSamples: return "InputSamples";
        case WhisperVadOperation::EventSequence: return "EventSequence";
        case WhisperVadOperation::Epoch: return "Epoch";
        case WhisperVadOperation::Capacity: return "Capacity";
    }
    return "?";
}

const char* WhisperVadError::name() const {
    static constexpr const char* names[] = {
        "InvalidParameter", "InvalidProbability", "InvalidPcm", "Overflow",
        "SessionFinished",  "Inference",          "ModelLoad",  "FailedSession",
    };
    static_assert(std::size(names) == std::variant_size_v<Variant>);
    return names[v_.index()];
}

std::string WhisperVadError::rendering() const {
    std::string out = name();
    if (auto* p = get_if<InvalidParameter>()) {
        out += " { field: ";
        out += to_string(p->field);
        out += ", reason: ";
        out += to_string(p->reason);
        out += " }";
    } else if (auto* p = get_if<InvalidProbability>()) {
        out += " { frame: " + std::to_string(p->frame) + " }";
    } else if (auto* p = get_if<InvalidPcm>()) {
        out += " { sample: " + std::to_string(p->sample) + " }";
    } else if (auto* p = get_if<Overflow>()) {
        out += " { operation: ";
        out += to_string(p->operation);
        out += " }";
    }
    return out;
}

std::string WhisperVadError::display() const { return "whisper VAD error: " + rendering(); }

std::ostream& operator<<(std::ostream& os, const WhisperVadError& e) { return os << e.display(); }

}  // namespace tonvik
