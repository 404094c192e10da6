// The Python names of the engine's error kinds: the kind string that
// AudioError.kind reports and the exception class raised for the kind.
#pragma once

#include "core/error.hpp"

namespace tonvik::py {

// "invalidArg", "invalidState", ..., "ambiguousDeviceName".
const char* error_kind_str(ErrorKind kind);

// "InvalidArgumentError", "InvalidStateError", ..., "AmbiguousDeviceNameError".
const char* exception_class_name(ErrorKind kind);

}  // namespace tonvik::py
