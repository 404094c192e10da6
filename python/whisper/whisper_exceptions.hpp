// Whisper VAD failures to Python exceptions. Domain errors become
// WhisperVadValidationError (a ValueError), session and model errors
// WhisperVadRuntimeError (a RuntimeError); both classes are defined by
// _tonvik_errors. Every instance carries `code` (str) and
// `terminal_events` (list of event objects, possibly empty) besides its
// message. Each function returns the instance (not raised), or null with
// the error that prevented building it set.
#pragma once

#include "python/binding/ref.hpp"
#include "whisper/whisper_vad_error.hpp"
#include "whisper/whisper_vad_event.hpp"
#include "whisper/whisper_vad_tap_error.hpp"

namespace tonvik::py {

// Message: the error's display text ("whisper VAD error: ..."); code: the
// variant name; terminal_events: the failure's closing events, converted.
Ref failure_to_py(const WhisperVadFailure& failure);
// The same for a bare error, with no events.
Ref failure_to_py(const WhisperVadError& error);

// A WhisperVadValidationError with `message` and `code`, no events, for
// conditions found by the binding itself (for example "ConflictingVad").
Ref boundary_error(const char* code, const char* message);

// A capture-attachment error: always WhisperVadRuntimeError with no events;
// the message is the display text of the engine error it maps to, the code
// the attachment error's name (a detector error's variant name for a
// wrapped detector error).
Ref tap_error(const WhisperVadTapError& error);

// Raises what failure_to_py built; returns null.
PyObject* raise_whisper_failure(const WhisperVadFailure& failure);
PyObject* raise_whisper_failure(const WhisperVadError& error);

}  // namespace tonvik::py
