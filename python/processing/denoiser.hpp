// The Python class Denoiser: the streaming noise suppressor for 48 kHz audio
// from anywhere. Usable from any thread, one call at a time.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

// The class (borrowed; made once per process), or null with an error set.
PyTypeObject* denoiser_type();

}  // namespace tonvik::py
