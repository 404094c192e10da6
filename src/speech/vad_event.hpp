// A speech boundary found by the streaming detector.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace tonvik {

struct VadEvent {
    enum class Kind : uint8_t { SpeechStart, SpeechEnd };

    Kind kind = Kind::SpeechStart;
    // Sample index at the detector's rate, counted from the start of the
    // stream or from the last flush or reset.
    uint64_t at_sample = 0;

    bool operator==(const VadEvent&) const = default;
};

// "speech_start" or "speech_end".
const char* kind_text(VadEvent::Kind kind);

std::ostream& operator<<(std::ostream& os, const VadEvent& e);

}  // namespace tonvik
