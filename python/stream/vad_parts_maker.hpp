// How open() and switch_source() build the parts of a stream's integrated
// speech detector. The released module always uses the embedded model; the
// test build wraps it to make inference fail on cue, which reaches the
// shutdown's cleanup paths from Python.
#pragma once

#include <functional>

#include "speech/vad.hpp"

namespace tonvik::py {

using VadPartsMaker = std::function<VadParts()>;

// The process-wide maker (empty: the default parts).
VadPartsMaker& stream_vad_parts_maker();

}  // namespace tonvik::py
