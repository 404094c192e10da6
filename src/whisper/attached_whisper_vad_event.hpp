// Events of the whisper VAD capture tap: the detector's events, and an
// epoch start before the first event of every epoch that ties the epoch to
// the capture timeline.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <variant>

#include "whisper/whisper_vad_event.hpp"

namespace tonvik {

// Detector sample n of the epoch is capture frame capture_sample + 3n.
struct WhisperEpochStart {
    std::uint64_t seq = 0;  // always 0: it precedes the epoch's numbered events
    std::uint64_t capture_sample = 0;  // capture frame index of the epoch's first block
    std::int64_t pts_ns = 0;           // that block's timestamp
    std::uint32_t epoch = 0;           // the detector epoch it opens

    bool operator==(const WhisperEpochStart&) const = default;
};

using AttachedWhisperVadEvent = std::variant<WhisperVadEvent, WhisperEpochStart>;

std::ostream& operator<<(std::ostream& os, const WhisperEpochStart& e);
std::ostream& operator<<(std::ostream& os, const AttachedWhisperVadEvent& e);

}  // namespace tonvik
