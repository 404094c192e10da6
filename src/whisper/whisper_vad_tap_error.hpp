// Failures of the whisper VAD capture tap: a detector error, or one of the
// tap's own conditions. Each maps to the engine's whisper failure code; the
// display text is that of the engine error.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "whisper/attached_whisper_vad_event.hpp"
#include "whisper/whisper_vad_error.hpp"

namespace tonvik {

class WhisperVadTapError {
public:
    // Capture input with a half stereo frame.
    struct InvalidStereoLength {
        bool operator==(const InvalidStereoLength&) const = default;
    };
    // A non-finite or out-of-range sample; its index in the block.
    struct InvalidPcm {
        std::uint64_t sample;
        bool operator==(const InvalidPcm&) const = default;
    };
    // The block's frame index plus its frame count overflows.
    struct CaptureSampleOverflow {
        bool operator==(const CaptureSampleOverflow&) const = default;
    };
    // A timestamp outside +-(2^53 - 1) ns (saturated to 64 bits when the
    // computed one is even larger).
    struct PtsOutOfRange {
        std::int64_t pts_ns;
        bool operator==(const PtsOutOfRange&) const = default;
    };
    // The exact 3:1 capture converter cannot be built.
    struct UnsupportedConversionClock {
        bool operator==(const UnsupportedConversionClock&) const = default;
    };
    // Conversion could not keep the sample timeline.
    struct Conversion {
        bool operator==(const Conversion&) const = default;
    };
    // The tap was stopped.
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    // A previous failure; only a timeline break or a flush restarts the tap.
    struct FailedSession {
        bool operator==(const FailedSession&) const = default;
    };

    using Variant = std::variant<WhisperVadError, InvalidStereoLength, InvalidPcm, CaptureSampleOverflow,
                                 PtsOutOfRange, UnsupportedConversionClock, Conversion, Stopped, FailedSession>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, WhisperVadTapError>)
    WhisperVadTapError(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const { return v_; }
    template <class V>
    bool is() const { return std::holds_alternative<V>(v_); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&v_); }

    WhisperCode code() const;
    // The engine error: a WhisperVad error with code().
    Error audio_error() const;
    // "whisper VAD failed ({name}): {description}".
    std::string display() const;

    bool operator==(const WhisperVadTapError&) const = default;

private:
    Variant v_;
};

std::ostream& operator<<(std::ostream& os, const WhisperVadTapError& e);

// A failed tap call: the events that close the consumer's view, then the error.
struct WhisperVadTapFailure {
    std::vector<AttachedWhisperVadEvent> events;
    WhisperVadTapError error;

    bool operator==(const WhisperVadTapFailure&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WhisperVadTapFailure& f);

}  // namespace tonvik
