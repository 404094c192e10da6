// The Python class Stream: the handle of one capture stream, returned
// started by open(). It belongs to the thread that created it.
#pragma once

#include "python/binding/ref.hpp"
#include "python/stream/stream_core.hpp"

namespace tonvik::py {

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* stream_type();

// A new Stream owning `core`, bound to the calling thread, or null with an
// error set (the core is then dropped, which shuts the engine stream down).
Ref wrap_stream(StreamCore core);

}  // namespace tonvik::py
