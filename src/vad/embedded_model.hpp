// The Silero VAD network, reduced to its 16 kHz path, compiled into the
// library (see scripts/fetch-model).
#pragma once

#include <cstdint>
#include <span>

namespace tonvik {

std::span<const uint8_t> embedded_silero_model();

}  // namespace tonvik
