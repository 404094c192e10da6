// Maps a whisper VAD error onto the engine's error model, where it travels as
// a WhisperVad error carrying the code of the same name.
#pragma once

#include "core/error.hpp"
#include "whisper/whisper_vad_error.hpp"

namespace tonvik {

WhisperCode to_whisper_code(const WhisperVadError& error);
Error to_engine_error(const WhisperVadError& error);

}  // namespace tonvik
