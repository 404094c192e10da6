#include "speech/vad_event.hpp"

#include <ostream>

namespace tonvik {

const char* kind_text(VadEvent::Kind kind) {
    return kind == VadEvent::Kind::SpeechStart ? "speech_start" : "speech_end";
}

std::ostream& operator<<(std::ostream& os, const VadEvent& e) {
    return os << kind_text(e.kind) << '@' << e.at_sample;
}

}  // namespace tonvik
