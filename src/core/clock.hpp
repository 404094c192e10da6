// The monotonic time base of every timestamp the engine produces.
#pragma once

#include <cstdint>
#include <optional>

namespace tonvik {

// Nanoseconds since a process-wide base instant of the monotonic clock,
// fixed on first use.
int64_t monotonic_now_ns();

// Maps a source's native timestamps onto the monotonic time base: the first
// native time seen is pinned to "now", later ones keep their native spacing.
class ClockNormalizer {
public:
    int64_t normalize(int64_t native_ns);

private:
    struct Origin {
        int64_t native_ns;
        int64_t monotonic_ns;
    };
    std::optional<Origin> origin_;
};

}  // namespace tonvik
