// The Python class Vad: the streaming speech detector for audio from
// anywhere. Each instance owns one detector (and with it one Silero engine)
// and belongs to the thread that created it.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* vad_type();

}  // namespace tonvik::py
