// The engine's only way into a backend. Each wrapper contains a fault that
// escapes the backend operation as a C++ exception and turns it into a
// backend error with a fixed text, so that a faulty backend cannot take the
// engine's threads down.
#pragma once

#include <optional>

#include "core/backend.hpp"
#include "core/error.hpp"
#include "core/event.hpp"

namespace tonvik {

inline constexpr const char* kStartPanicked = "backend panicked during start()";
inline constexpr const char* kStopPanicked = "backend panicked during stop";
inline constexpr const char* kPollPanicked = "backend panicked during poll_event";
inline constexpr const char* kNativeFormatPanicked = "backend panicked during native_format()";

Result<NativeFormat> guarded_native_format(CaptureBackend& backend);
Status guarded_start(CaptureBackend& backend, RawSink sink);
Status guarded_stop_checked(CaptureBackend& backend);
// Nothing when the mailbox is empty; an error when polling faulted.
Result<std::optional<Event>> guarded_poll_event(CaptureBackend& backend);

}  // namespace tonvik
