// Events of the streaming whisper VAD. Every event carries its sequence
// number within its epoch and the epoch number; times are milliseconds from
// the start of the epoch.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <variant>
#include <vector>

#include "whisper/whisper_vad_error.hpp"

namespace tonvik {

enum class ProvisionalEndReason : std::uint8_t { Hysteresis, Finish, Reset, Error };
enum class ProvisionalCutReason : std::uint8_t { Limit, Hysteresis, Finish, Reset, Error };
enum class EpochEndReason : std::uint8_t { Finish, Reset, Error };

// The lower-case texts consumers see ("hysteresis", "limit", ...).
const char* reason_text(ProvisionalEndReason reason);
const char* reason_text(ProvisionalCutReason reason);
const char* reason_text(EpochEndReason reason);

struct WhisperVadEvent {
    // A final speech segment.
    struct Segment {
        std::uint64_t start_ms;
        std::uint64_t end_ms;
        bool operator==(const Segment&) const = default;
    };
    // Provisional speech began at the start of the frame that crossed the threshold.
    struct ProvisionalSpeechStart {
        std::uint64_t at_ms;
        bool operator==(const ProvisionalSpeechStart&) const = default;
    };
    struct ProvisionalSpeechEnd {
        ProvisionalEndReason reason;
        std::uint64_t at_ms;
        bool operator==(const ProvisionalSpeechEnd&) const = default;
    };
    // A window of provisional speech is complete and may be transcribed.
    struct ProvisionalCut {
        ProvisionalCutReason reason;
        std::uint64_t start_ms;
        std::uint64_t end_ms;
        bool operator==(const ProvisionalCut&) const = default;
    };
    // The epoch is closed; nothing more comes in it.
    struct EpochEnd {
        EpochEndReason reason;
        bool operator==(const EpochEnd&) const = default;
    };

    using Payload = std::variant<Segment, ProvisionalSpeechStart, ProvisionalSpeechEnd, ProvisionalCut, EpochEnd>;

    std::uint64_t seq = 0;
    std::uint32_t epoch = 0;
    Payload payload;

    bool operator==(const WhisperVadEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WhisperVadEvent::Payload& p);
std::ostream& operator<<(std::ostream& os, const WhisperVadEvent& e);

// A failed call: the events that close the consumer's view (possibly none)
// and the error.
struct WhisperVadFailure {
    std::vector<WhisperVadEvent> terminal_events;
    WhisperVadError error;

    bool operator==(const WhisperVadFailure&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WhisperVadFailure& f);

}  // namespace tonvik
