// The module `_tonvik_errors`, which defines the typed exception classes.
// It is made from Python source text compiled into the extension (file name
// "tonvik_errors.py"), once per process, and registered in sys.modules.
#pragma once

#include "python/binding/ref.hpp"

// The source text of tonvik_errors.py (generated at build time).
extern const char tonvik_errors_py_source[];

namespace tonvik::py {

// The module (borrowed), made on first use; null with an error set when
// making it failed (a later call tries again).
PyObject* errors_module();

// The exception class `name` read from the module (new reference), or null
// with an error set.
Ref exception_class(const char* name);

}  // namespace tonvik::py
