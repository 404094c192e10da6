// Faults inside native code (a broken invariant, an escaped C++ exception)
// surface in Python as `InternalError`, a class derived directly from
// BaseException so that `except Exception` handlers do not swallow them.
// The class belongs to no importable module; it is created on first use.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

// The process-wide InternalError class (borrowed), or null with an error set.
PyObject* internal_error_class();

// Sets InternalError("internal error: <what>") as the current Python error.
// Never fails: if the class cannot be made, SystemError is raised instead.
void raise_internal_fault(const char* what) noexcept;

}  // namespace tonvik::py
