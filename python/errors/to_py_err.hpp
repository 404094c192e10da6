// Engine errors to Python: every engine failure becomes one of the eleven
// typed exception classes, chosen by the error's kind, with the error's
// display text as message and an AudioError object as `audio_error`.
#pragma once

#include "core/error.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

// The exception instance for `error` (not raised), or null with an error
// set: if the class cannot be found or called, that failure is what is
// set, and `error` is discarded.
Ref to_py_err(Error error);

// Raises the exception of to_py_err and returns null, for `return
// raise_error(...)` in native entry points.
PyObject* raise_error(Error error);

// Raises an exception instance (whatever its class); returns null.
PyObject* raise_exception(const Ref& exception);

}  // namespace tonvik::py
