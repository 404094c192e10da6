// Float samples (±1.0 full scale) to 16-bit PCM.
#pragma once

#include <cmath>
#include <cstdint>

namespace tonvik {

// Scales by 32768, rounds to nearest with halves away from zero and clamps
// to -32768..32767, so 1.0 gives 32767 and -1.0 gives -32768. NaN gives 0.
inline std::int16_t float_to_pcm16(float x) {
    const float y = x * 32768.0f;  // exact: a power-of-two scale
    if (std::isnan(y)) return 0;
    if (y >= 32767.0f) return 32767;
    if (y <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(std::round(y));
}

}  // namespace tonvik
