// Whether a process the tap should hear is actively producing output: the
// evidence that makes a run of exact zeros suspicious.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "macos/core_audio.hpp"
#include "macos/tap_chain.hpp"

namespace tonvik::macos {

enum class Activity : uint8_t { Yes, No, Unknown };

// Which processes count as eligible for a tap.
struct Selection {
    bool exclude = false;
    std::vector<AudioObjectID> objects;
    std::optional<std::string> device_uid;
    int32_t self_pid = 0;

    // The calling process never counts.
    bool includes(AudioObjectID object, int32_t pid, int32_t self) const;
    static Selection for_kind(const TapKind& kind, int32_t self_pid);
};

class ActivityQuery {
public:
    ActivityQuery(const TapKind& kind, int32_t self_pid) : selection_(Selection::for_kind(kind, self_pid)) {}

    Activity poll(CoreAudioServices& audio) const;
    const Selection& selection() const { return selection_; }

private:
    Selection selection_;
};

}  // namespace tonvik::macos
