// Raising an exception instance that a conversion may have failed to build.
#pragma once

#include "python/binding/ref.hpp"
#include "python/errors/to_py_err.hpp"

namespace tonvik::py {

// Raises `exception`; when it is null, the error that prevented building it
// is already set and stays. Returns null either way.
inline PyObject* raise_built(const Ref& exception) {
    if (exception) raise_exception(exception);
    return nullptr;
}

}  // namespace tonvik::py
