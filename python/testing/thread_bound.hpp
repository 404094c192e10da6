// Test-only: ThreadBound, a minimal class bound to its creating thread, to
// exercise the thread-affinity and exclusive-use helpers from Python.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py::testing {

PyTypeObject* thread_bound_type();

}  // namespace tonvik::py::testing
