// The error type shared by every part of the whisper-style VAD: parameter
// validation, the probability post-processor, the streaming detector and its
// capture attachment. A plain value: copyable, comparable, printable.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <variant>

namespace tonvik {

enum class WhisperVadParameter : std::uint8_t {
    Threshold,
    MinSpeechDurationMs,
    MinSilenceDurationMs,
    MaxSpeechDurationS,
    SpeechPadMs,
};

enum class WhisperVadParameterReason : std::uint8_t {
    NotFinite,
    OutOfRange,
};

enum class WhisperVadOperation : std::uint8_t {
    LogicalSamples,  // the session's frame or sample count would pass its limit
    InputSamples,    // an input sample count overflows
    EventSequence,   // event sequence numbers are exhausted
    Epoch,           // epoch numbers are exhausted
    Capacity,        // a result list cannot be allocated
};

const char* to_string(WhisperVadParameter field);
const char* to_string(WhisperVadParameterReason reason);
const char* to_string(WhisperVadOperation operation);

class WhisperVadError {
public:
    struct InvalidParameter {
        WhisperVadParameter field;
        WhisperVadParameterReason reason;
        bool operator==(const InvalidParameter&) const = default;
    };
    struct InvalidProbability {
        std::uint64_t frame;  // session-wide index of the offending probability
        bool operator==(const InvalidProbability&) const = default;
    };
    struct InvalidPcm {
        std::uint64_t sample;  // index of the offending sample within the epoch
        bool operator==(const InvalidPcm&) const = default;
    };
    struct Overflow {
        WhisperVadOperation operation;
        bool operator==(const Overflow&) const = default;
    };
    struct SessionFinished {
        bool operator==(const SessionFinished&) const = default;
    };
    struct Inference {
        bool operator==(const Inference&) const = default;
    };
    struct ModelLoad {
        bool operator==(const ModelLoad&) const = default;
    };
    struct FailedSession {
        bool operator==(const FailedSession&) const = default;
    };

    // Alternatives in the order of their codes (0-7), which match the
    // engine's whisper failure codes of the same names.
    using Variant = std::variant<InvalidParameter, InvalidProbability, InvalidPcm, Overflow,
                                 SessionFinished, Inference, ModelLoad, FailedSession>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&> &&
                 (!std::is_same_v<std::decay_t<V>, WhisperVadError>)
    WhisperVadError(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const { return v_; }
    template <class V>
    bool is() const { return std::holds_alternative<V>(v_); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&v_); }

    // Position of the variant, 0-7.
    std::uint8_t code() const { return static_cast<std::uint8_t>(v_.index()); }
    // The variant's name, e.g. "InvalidPcm".
    const char* name() const;
    // The structured rendering, e.g. "InvalidPcm { sample: 7 }".
    std::string rendering() const;
    // "whisper VAD error: " followed by the rendering.
    std::string display() const;

    bool operator==(const WhisperVadError&) const = default;

private:
    Variant v_;
};

std::ostream& operator<<(std::ostream& os, const WhisperVadError& e);

}  // namespace tonvik
