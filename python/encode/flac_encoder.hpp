// FlacEncoder: the Python class that streams chunks into FLAC files through
// a FlacWriter, with lazily created files and optional rotation into
// numbered files. It may be used from any thread.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

PyTypeObject* flac_encoder_type();

}  // namespace tonvik::py
