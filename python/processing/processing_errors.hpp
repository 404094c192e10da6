// Failures of the standalone processors to plain built-in exceptions (no
// `audio_error` attribute), with the core error's display text as message:
// VadError InvalidConfig and InvalidPcm -> ValueError, the other kinds ->
// RuntimeError; every DenoiseError -> ValueError.
#pragma once

#include "denoise/denoise_error.hpp"
#include "python/binding/ref.hpp"
#include "vad/vad_error.hpp"

namespace tonvik::py {

// The exception instances (not raised), or null with an error set.
Ref vad_err_to_py(const VadError& error);
Ref denoise_err_to_py(const DenoiseError& error);

}  // namespace tonvik::py
