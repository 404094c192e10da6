// A final speech segment in milliseconds from the start of the session.
#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>

namespace tonvik {

struct WhisperSpeechSegment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;

    bool operator==(const WhisperSpeechSegment&) const = default;
};

// Sample position at 16 kHz to milliseconds, rounded to the nearest
// centisecond as whisper-family tools report times (every value is a
// multiple of 10). The double-precision expression is kept in this exact form
// so that ties round the same way as those tools.
inline std::uint64_t whisper_samples_to_ms(std::int64_t samples) {
    const double centiseconds = std::floor(static_cast<double>(samples) / 16000.0 * 100.0 + 0.5);
    return 10 * static_cast<std::uint64_t>(centiseconds);
}

inline std::ostream& operator<<(std::ostream& os, const WhisperSpeechSegment& s) {
    return os << "[" << s.start_ms << ", " << s.end_ms << "] ms";
}

}  // namespace tonvik
