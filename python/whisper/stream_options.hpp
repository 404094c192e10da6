// The Python class WhisperVadStreamOptions: immutable options of the whisper
// VAD attachment to a capture stream (open(..., whisper_vad=...)). Only the
// primary tap is supported.
#pragma once

#include "python/binding/python.hpp"
#include "whisper/whisper_vad_params.hpp"

namespace tonvik::py {

struct WhisperVadStreamOptionsValue {
    WhisperVadParams params;
    bool provisional = false;
};

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* whisper_vad_stream_options_type();

// The options held by `obj` when it is a WhisperVadStreamOptions, else null
// (no error set). Raises nothing unless the class itself cannot be made.
const WhisperVadStreamOptionsValue* stream_options_of(PyObject* obj);

}  // namespace tonvik::py
