// The Python class WhisperVad: the streaming whisper-style speech detector
// (16 kHz mono in, events out). Each instance belongs to the thread that
// created it.
#pragma once

#include "python/binding/ref.hpp"
#include "whisper/whisper_vad.hpp"

namespace tonvik::py {

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* whisper_vad_type();

// A new WhisperVad owning `vad`, bound to the calling thread, or null with
// an error set.
Ref wrap_whisper_vad(WhisperVad vad);

}  // namespace tonvik::py
