// The module function open(): converts and validates its arguments, builds
// the configuration, the integrated addons and the optional whisper VAD
// attachment, opens and starts an engine stream and returns a Stream.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

PyMethodDef* open_def();

}  // namespace tonvik::py
