#include "whisper/attached_whisper_vad_event.hpp"

#include <ostream>

namespace tonvik {

std::ostream& operator<<(std::ostream& os, const WhisperEpochStart& e) {
    return os << "#" << e.seq << "/" << e.epoch << " EpochStart{capture_sample " << e.capture_sample << ", pts "
              << e.pts_ns << " ns}";
}

std::ostream& operator<<(std::ostream& os, const AttachedWhisperVadEvent& e) {
    std::visit([&os](const auto& v) { os << v; }, e);
    return os;
}

}  // namespace tonvik
