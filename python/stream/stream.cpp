#include "python/stream/stream.hpp"

#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/doc.hpp"
#include "python/binding/exclusive_use.hpp"
#include "python/binding/native_class.hpp"
#include "python/errors/error_objects.hpp"
#include "python/errors/to_py_err.hpp"
#include "python/processing/raise_built.hpp"
#include "python/stream/capture_args.hpp"
#include "python/values/stream_event.hpp"
#include "python/whisper/whisper_exceptions.hpp"

namespace tonvik::py {
namespace {

constexpr const char* kStreamTypeName = "tonvik.Stream";

struct StreamObject {
    static constexpr const char* kTypeName = kStreamTypeName;

    ThreadAffinity owner;
    InUseFlag in_use;
    StreamCore core;

    const ThreadAffinity& affinity() const { return owner; }
};

// Runs `body(core)` on the creating thread with the object held for
// exclusive use; otherwise raises.
template <class Body>
PyObject* with_stream(PyObject* self, Body&& body) {
    StreamObject& obj = native<StreamObject>(self);
    if (!obj.owner.check(kStreamTypeName)) return nullptr;
    ExclusiveUse use(obj.in_use, kStreamTypeName);
    if (!use.acquired()) return nullptr;
    return body(obj.core);
}

PyObject* raise_failure(const PollFailure& failure) { return raise_built(failure_exception(failure)); }

PyObject* poll_chunk(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        StreamCore::Polled polled = core.poll_chunk();
        if (polled.chunk) return wrap_audio_chunk(std::move(*polled.chunk)).release();
        if (polled.failure) return raise_failure(*polled.failure);
        Py_RETURN_NONE;
    });
}

PyObject* poll_event(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        auto event = core.poll_event();
        if (!event) Py_RETURN_NONE;
        return wrap_stream_event(*event).release();
    });
}

PyObject* pause(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        core.engine().pause();
        Py_RETURN_NONE;
    });
}

PyObject* resume(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        if (auto done = core.engine().resume(); !done.ok()) return raise_error(done.error());
        Py_RETURN_NONE;
    });
}

PyObject* is_paused(PyObject* self) {
    return with_stream(self, [](StreamCore& core) { return to_py_bool(core.engine().is_paused()).release(); });
}

PyObject* gain(PyObject* self) {
    return with_stream(self, [](StreamCore& core) { return to_py_float(core.engine().gain()).release(); });
}

PyObject* set_gain(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"gain", true}};
    PyObject* a[1];
    return with_stream(self, [&](StreamCore& core) -> PyObject* {
        if (!bind_args("set_gain()", params, args, kwargs, a)) return nullptr;
        auto value = to_f32(a[0], "gain");
        if (!value) return nullptr;
        if (auto done = core.engine().set_gain(*value); !done.ok()) return raise_error(done.error());
        Py_RETURN_NONE;
    });
}

PyObject* native_format(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        const NativeFormat format = core.engine().native_format();
        Ref rate = to_py_u64(format.sample_rate);
        Ref channels = to_py_u64(format.channels);
        if (!rate || !channels) return nullptr;
        return PyTuple_Pack(2, rate.get(), channels.get());
    });
}

PyObject* dropped_chunks(PyObject* self) {
    return with_stream(self, [](StreamCore& core) { return to_py_u64(core.engine().dropped_chunks()).release(); });
}

PyObject* terminal_error(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        auto error = core.engine().terminal_error();
        if (!error) Py_RETURN_NONE;
        return wrap_audio_error(std::move(*error)).release();
    });
}

PyObject* switch_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[kCaptureParamCount];
    return with_stream(self, [&](StreamCore& core) -> PyObject* {
        if (!bind_args("switch_source()", kCaptureParams, args, kwargs, a)) return nullptr;
        auto converted = convert_capture_args(a);
        if (!converted) return nullptr;
        if (auto terminal = core.engine().terminal_error()) return raise_error(std::move(*terminal));
        auto exclude_pids = parse_exclude_pids(converted->exclude_pids);
        if (!exclude_pids) return nullptr;
        auto config = build_stream_config(*converted, std::move(*exclude_pids));
        if (!config) return nullptr;
        if (converted->vad != nullptr && core.has_whisper_tap()) {
            return raise_built(boundary_error("ConflictingVad", "vad and whisper_vad are mutually exclusive"));
        }
        auto addons = build_addons(*converted, core.output_rate(), core.output_channels());
        if (!addons) return nullptr;
        if (auto failure = core.switch_source(*config, std::move(*addons), converted->denoise)) {
            return raise_failure(*failure);
        }
        Py_RETURN_NONE;
    });
}

PyObject* flush_whisper_vad(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        if (auto failure = core.flush_whisper_vad()) return raise_failure(*failure);
        Py_RETURN_NONE;
    });
}

PyObject* stop(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        Result<void> result = core.shutdown();
        if (!result.ok()) return raise_error(result.error());
        Py_RETURN_NONE;
    });
}

PyObject* enter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"_exc_type", true}, {"exc_value", true}, {"_traceback", true}};
    PyObject* a[3];
    return with_stream(self, [&](StreamCore& core) -> PyObject* {
        if (!bind_args("__exit__()", params, args, kwargs, a)) return nullptr;
        Result<void> result = core.shutdown();
        if (result.ok()) Py_RETURN_FALSE;
        Ref shutdown_failure = to_py_err(result.error());
        if (!shutdown_failure) return nullptr;
        PyObject* body_exception = a[1];
        if (body_exception == Py_None) return raise_exception(shutdown_failure);
        // The body's exception stays primary; the shutdown failure becomes its context.
        if (PyObject_SetAttrString(body_exception, "__context__", shutdown_failure.get()) < 0) return nullptr;
        Py_RETURN_FALSE;
    });
}

PyObject* shutdown_report(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        if (!core.report()) Py_RETURN_NONE;
        return wrap_shutdown_report(*core.report()).release();
    });
}

ClassSpec spec() {
    static PyMethodDef methods[] = {
        method_noargs<poll_chunk>(
            "poll_chunk", TONVIK_DOC("poll_chunk($self)",
                                     "Return the next chunk if one is available. Otherwise return `None` "
                                     "(non-blocking).\n"
                                     "\n"
                                     "A retained capture failure is raised once queued chunks without audio are "
                                     "delivered.")),
        method_noargs<poll_event>(
            "poll_event",
            TONVIK_DOC("poll_event($self)", "Return an event if one is available. Otherwise return `None` "
                                            "(non-blocking).")),
        method_noargs<pause>("pause", TONVIK_DOC("pause($self)", "Pause delivery without stopping recording. "
                                                                 "Resume with `resume`.")),
        method_noargs<resume>("resume", TONVIK_DOC("resume($self)", "End the pause and resume delivery.")),
        method_noargs<is_paused>("is_paused", TONVIK_DOC("is_paused($self)", "Return whether delivery is paused.")),
        method_noargs<gain>("gain", TONVIK_DOC("gain($self)", "Return the current input gain (linear multiplier).")),
        method_keywords<set_gain>(
            "set_gain",
            TONVIK_DOC("set_gain($self, gain)",
                       "Set the input gain (linear multiplier), effective from the next chunk.\n"
                       "\n"
                       "1.0 leaves the audio unchanged, 2.0 is about +6 dB and 0.0 is silence. Samples are "
                       "clamped to\n"
                       "±1.0 after multiplication. The value must be finite and >= 0.")),
        method_noargs<native_format>(
            "native_format",
            TONVIK_DOC("native_format($self)",
                       "Return `(sample_rate, channels)` of the current source's native format.")),
        method_noargs<dropped_chunks>(
            "dropped_chunks",
            TONVIK_DOC("dropped_chunks($self)",
                       "Return the number of chunks discarded by ring overflow since start.")),
        method_noargs<terminal_error>(
            "terminal_error", TONVIK_DOC("terminal_error($self)",
                                         "Retained typed capture primary, including after stop; does not consume "
                                         "events.")),
        method_keywords<switch_source>(
            "switch_source",
            TONVIK_DOC("switch_source($self, kind, *, device_id=None, process_id=None, mode=..., "
                       "exclude_self=False, exclude_pids=None, output_rate=48000, output_channels=2, chunk_ms=20, "
                       "gain=1.0, mic_device_id=None, system_device_id=None, mic_gain=1.0, system_gain=1.0, "
                       "vad=None, denoise=False)",
                       "Replace the capture source without stopping the stream.\n"
                       "\n"
                       "The arguments are those of `open` without `whisper_vad`. The output format must stay "
                       "the same;\n"
                       "a failed switch leaves the old source capturing. The gain is not changed (use "
                       "`set_gain`).")),
        method_noargs<flush_whisper_vad>(
            "flush_whisper_vad",
            TONVIK_DOC("flush_whisper_vad($self)",
                       "Flush an attached whisper epoch. Disabled attachment is a no-op. Raise a typed failure "
                       "immediately; poll_chunk still delivers queued closing events.")),
        method_noargs<stop>(
            "stop", TONVIK_DOC("stop($self)",
                               "Stop once, drain graceful addon tails, and raise any retained capture or cleanup "
                               "failure. The stopped stream is spent; open a new stream to capture again.")),
        method_noargs<enter>("__enter__", TONVIK_DOC("__enter__($self)",
                                                     "Context manager support. Use as `with tonvik.open(\"mic\") "
                                                     "as s:`.")),
        method_keywords<exit>("__exit__",
                              TONVIK_DOC("__exit__($self, _exc_type, exc_value, _traceback)",
                                         "Keep an active body exception primary and attach any shutdown failure "
                                         "as context.")),
        method_noargs<shutdown_report>(
            "shutdown_report",
            TONVIK_DOC("shutdown_report($self)",
                       "Final capture primary and ordered cleanup failures; absent until shutdown completes.")),
        methods_end(),
    };
    ClassSpec s = native_class_spec<StreamObject>(kStreamTypeName);
    s.doc = "Recording stream handle.\n"
            "\n"
            "`open(...)` returns it already started. Poll `poll_chunk` / `poll_event` periodically; `stop()` or\n"
            "leaving a `with` block stops it.\n"
            "\n"
            "`denoise=True` overwrites chunk audio before `poll_chunk` returns it (48 kHz only; the first 480\n"
            "samples per channel are silent). `vad={...}` attaches confirmed speech boundaries to\n"
            "`chunk.vad_events`. Processing order: denoise, then VAD.\n"
            "\n"
            "The object stays on the thread that created it: calls from another thread raise `RuntimeError`.";
    s.methods = methods;
    s.dealloc = reinterpret_cast<void*>(&thread_bound_dealloc<StreamObject>);
    return s;
}

}  // namespace

PyTypeObject* stream_type() {
    static OnceCell cell;
    return class_once(cell, spec);
}

Ref wrap_stream(StreamCore core) {
    return wrap_native(stream_type, StreamObject{ThreadAffinity{}, InUseFlag{}, std::move(core)});
}

}  // namespace tonvik::py
