// WhisperVadParams (the parameter class) and the parameter parsing shared by
// its constructor and WhisperVad's: positional arguments in signature
// order, then keywords in the order given; argument-shape errors are
// TypeError, domain errors WhisperVadValidationError with code
// "InvalidParameter".
#pragma once

#include <optional>

#include "python/binding/ref.hpp"
#include "whisper/whisper_vad_params.hpp"

namespace tonvik::py {

struct ParsedWhisperParams {
    WhisperVadParams params;
    bool provisional = false;
};

// `with_provisional` (WhisperVad): up to six positional arguments, the
// sixth being `provisional`. Without it (WhisperVadParams): keywords only,
// and "provisional" is an unknown parameter. `callable` names the
// constructor in the binding layer's messages. Nothing, with an error set,
// on the first failure.
std::optional<ParsedWhisperParams> parse_whisper_params(const char* callable, PyObject* args, PyObject* kwargs,
                                                        bool with_provisional);

// A `params` argument: absent or None gives the defaults, a
// WhisperVadParams its values; anything else is a TypeError naming `name`.
std::optional<WhisperVadParams> whisper_params_arg(PyObject* obj, const char* name);

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* whisper_vad_params_type();

// A new WhisperVadParams holding `params`, or null with an error set.
Ref wrap_whisper_vad_params(const WhisperVadParams& params);

}  // namespace tonvik::py
