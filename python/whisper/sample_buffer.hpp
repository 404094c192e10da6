// Sample and probability arguments of the whisper VAD API. A buffer must be
// exactly a contiguous one-dimensional native float32 buffer (a NumPy
// float32 array, array.array('f')); any other buffer (float64, bytes,
// explicitly little-endian "<f") is refused rather than converted. Objects
// without a buffer take the sequence path: any sequence of numbers but str.
#pragma once

#include <optional>
#include <vector>

#include "python/binding/python.hpp"

namespace tonvik::py {

// The values, or nothing with an error set: WhisperVadValidationError (code
// "InvalidPcm") for an unsuitable buffer, the binding layer's TypeError
// (naming `name`) on the sequence path.
std::optional<std::vector<float>> whisper_samples(PyObject* obj, const char* name);

}  // namespace tonvik::py
