// The Python class WhisperVadPostProcessor: whisper-style segmentation of
// per-frame speech probabilities. Each instance belongs to the thread that
// created it.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* whisper_vad_post_processor_type();

}  // namespace tonvik::py
