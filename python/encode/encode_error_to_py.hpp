// FLAC writer failures to plain built-in exceptions (no `audio_error`):
// I/O -> OSError, Unsupported -> ValueError, Encoder -> RuntimeError, each
// with the writer error's display text as message.
#pragma once

#include "encode/encode_error.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

// The exception instance (not raised), or null with an error set.
Ref encode_err_to_py(const EncodeError& error);

}  // namespace tonvik::py
