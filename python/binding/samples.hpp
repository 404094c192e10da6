// Sample arguments: any sequence of numbers except str (a list, an
// array.array, a NumPy array, ...), each element converted to a Python
// float and then to float32. One-dimensional float32/float64 buffers are
// read directly, which gives the same values without a Python object per
// sample.
#pragma once

#include <optional>
#include <vector>

#include "python/binding/python.hpp"

namespace tonvik::py {

// The samples, or nothing with TypeError set (naming `name`) when `obj` is
// a str, not a sequence, or holds an element that is not a real number.
std::optional<std::vector<float>> to_samples(PyObject* obj, const char* name);

}  // namespace tonvik::py
