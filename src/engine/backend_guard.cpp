#include "engine/backend_guard.hpp"

namespace tonvik {

Result<NativeFormat> guarded_native_format(CaptureBackend& backend) {
    try {
        return backend.native_format();
    } catch (...) {
        return fail(Error::backend(kNativeFormatPanicked));
    }
}

Status guarded_start(CaptureBackend& backend, RawSink sink) {
    try {
        return backend.start(std::move(sink));
    } catch (...) {
        return fail(Error::backend(kStartPanicked));
    }
}

Status guarded_stop_checked(CaptureBackend& backend) {
    try {
        return backend.stop_checked();
    } catch (...) {
        return fail(Error::backend(kStopPanicked));
    }
}

Result<std::optional<Event>> guarded_poll_event(CaptureBackend& backend) {
    try {
        return backend.poll_event();
    } catch (...) {
        return fail(Error::backend(kPollPanicked));
    }
}

}  // namespace tonvik
