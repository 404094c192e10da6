// How open() builds the whisper VAD attachment. The released module always
// uses the embedded model; the test build substitutes a scripted
// probability source to reach detector failures from Python.
#pragma once

#include <functional>

#include "whisper/whisper_vad_tap.hpp"

namespace tonvik::py {

using WhisperTapMaker =
    std::function<Result<WhisperVadTap, WhisperVadTapError>(const WhisperVadParams& params, bool provisional)>;

// The process-wide maker (empty: WhisperVadTap::create with its defaults).
WhisperTapMaker& whisper_tap_maker();

}  // namespace tonvik::py
