// The module function whisper_speech_segments(samples, params=None): the
// final speech segments of a whole 16 kHz mono buffer.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

// The function's definition (static storage).
PyMethodDef* whisper_speech_segments_def();

}  // namespace tonvik::py
