// The read-only error object classes: AudioError, ErrorContext,
// NativeFormat, ShutdownReport and AudioLoss. Each instance owns a copy of
// the engine value it describes and builds new Python objects on every
// attribute access; none can be created or subclassed from Python.
#pragma once

#include "core/error.hpp"
#include "core/loss.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

// The classes (borrowed; made once per process), or null with an error set.
PyTypeObject* audio_error_type();
PyTypeObject* error_context_type();
PyTypeObject* native_format_type();
PyTypeObject* shutdown_report_type();
PyTypeObject* audio_loss_type();

// New instances, or null with an error set.
Ref wrap_audio_error(Error error);
Ref wrap_error_context(ErrorContext context);
Ref wrap_native_format(NativeFormat format);
Ref wrap_shutdown_report(ShutdownReport report);
Ref wrap_audio_loss(AudioLoss loss);

// The to_dict views, also used inside other classes' views.
Ref audio_error_dict(const Error& error);
Ref error_context_dict(const ErrorContext& context);
Ref native_format_dict(NativeFormat format);
Ref audio_loss_dict(const AudioLoss& loss);

}  // namespace tonvik::py
