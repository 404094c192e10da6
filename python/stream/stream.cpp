/*
 * Puts a StreamCore behind the Python class tonvik.Stream. Apart from __enter__, the methods go
 * through with_stream, which checks the owning thread and takes the in-use flag before it hands
 * the core to a small lambda; arguments are bound and converted inside that lambda. Chunks reach
 * Python by one path: poll_chunk polls once, while read_chunk and iteration repeat the same poll
 * in read_until, and polled_result turns the outcome into a chunk, an exception or None. stop()
 * and __exit__ shut the core down, after which chunks still queued can be read until the readers
 * report the end.
 */
#include "python/stream/stream.hpp"

#include <algorithm>
#include <chrono>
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

// The native payload of one Python object. The first two fields guard the third: code reaches core
// through with_stream, which consults owner and then in_use. wrap_stream fills the fields by
// position, so a change of their order must be made there too.
struct StreamObject {
    // Destroying the core stops the engine stream and joins its threads.
    static constexpr bool kJoinsThreads = true;

    ThreadAffinity owner;
    InUseFlag in_use;
    StreamCore core;
};

// Runs `body(core)` on the creating thread with the object held for
// exclusive use; otherwise raises.
template <class Body>
PyObject* with_stream(PyObject* self, Body&& body) {
    StreamObject& obj = native<StreamObject>(self);
    // The thread check comes first, so a call from a foreign thread is turned away before it
    // touches the in-use flag.
    if (!obj.owner.check(kStreamTypeName)) return nullptr;
    // Held until body returns. That covers the time read_until spends without the interpreter lock
    // and the signal handlers it runs: a handler that calls stop() on this same stream gets an
    // error instead of changing the core under the running loop.
    ExclusiveUse use(obj.in_use, kStreamTypeName);
    if (!use.acquired()) return nullptr;
    return body(obj.core);
}

PyObject* raise_failure(const PollFailure& failure) { return raise_built(failure_exception(failure)); }

// The chunk of a poll, its failure raised, or None.
PyObject* polled_result(StreamCore::Polled polled) {
    // StreamCore's polls set at most one of chunk and failure. The parameter is taken by value so
    // that the chunk can be moved into its Python object; with neither set the poll was merely
    // empty, which is no error.
    if (polled.chunk) return wrap_audio_chunk(std::move(*polled.chunk)).release();
    if (polled.failure) return raise_failure(*polled.failure);
    Py_RETURN_NONE;
}

PyObject* poll_chunk(PyObject* self) {
    return with_stream(self, [](StreamCore& core) { return polled_result(core.poll_chunk()); });
}

// A reader waiting for a chunk runs the signal handlers this often, so
// that Ctrl-C interrupts it promptly.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(100);
// Timeouts beyond this many seconds (about 30 years) wait without end.
constexpr double kEndlessTimeoutS = 1e9;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Polls the way poll_chunk does until a chunk or a failure comes, the
// stream is stopped and drained (None) or `deadline` passes (None).
// Between polls it waits on the engine's delivery signal with the
// interpreter lock released.
PyObject* read_until(StreamCore& core, Deadline deadline) {
    for (;;) {
        // Taken before the poll: a delivery after it ends the wait below at once.
        const uint64_t seen = core.engine().delivery_sequence();
        // Polling before looking at the deadline means that a timeout of 0 still makes one full
        // attempt and returns a chunk that is already there.
        StreamCore::Polled polled = core.poll_chunk();
        // A present report means that shutdown has finished, so an empty poll is final and becomes
        // None. Without this test a reader with no deadline would keep waiting on a stopped
        // stream.
        if (polled.chunk || polled.failure || core.report()) return polled_result(std::move(polled));
        auto slice = std::chrono::steady_clock::duration(kSignalCheckInterval);
        if (deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) Py_RETURN_NONE;
            // The last wait is cut to the time left, so the timeout is not rounded up to the
            // signal interval. With a timeout of 0.25 s and no deliveries the waits are about 100,
            // 100 and 50 ms. The check above guarantees that the remainder is positive.
            slice = std::min(slice, *deadline - now);
        }
        // Only this thread uses the core (creating thread, exclusive use);
        // the engine's signal is safe to wait on without the lock.
        PyThreadState* state = PyEval_SaveThread();
        (void)core.engine().wait_for_delivery(seen, slice);
        // The lock must be held again before any further Python API call, including the signal
        // check below and the wrapping of a chunk.
        PyEval_RestoreThread(state);
        // A negative result means that a handler raised, with the exception already set. The poll
        // of this round was empty, so no chunk is lost by leaving here.
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
}

// `timeout` in seconds: None waits without end; else a number >= 0.
std::optional<Deadline> deadline_after(PyObject* timeout) {
    // Two levels of optional are in play. An empty outer value means that an exception is set,
    // while an outer value holding an empty Deadline means waiting without end. An omitted
    // argument counts as None.
    if (timeout == nullptr || timeout == Py_None) return Deadline();
    auto seconds = to_f64(timeout, "timeout");
    if (!seconds) return std::nullopt;
    // Written as a negated comparison so that NaN is refused too: NaN >= 0.0 is false, whereas a
    // plain test for < 0.0 would let it through.
    if (!(*seconds >= 0.0)) {
        PyErr_Format(PyExc_ValueError, "timeout must be a number of seconds >= 0, got %R", timeout);
        return std::nullopt;
    }
    // This also catches infinity, and it keeps the conversion below in range. On a clock that
    // counts nanoseconds in 64 bits, 1e9 s is 1e18 ticks against a limit of about 9.2e18, which
    // leaves room for adding the current time.
    if (*seconds > kEndlessTimeoutS) return Deadline();
    return Deadline(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(*seconds)));
}

PyObject* read_chunk(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout"}};
    PyObject* a[1];
    return with_stream(self, [&](StreamCore& core) -> PyObject* {
        // Binding happens inside with_stream, so a call from the wrong thread reports the thread
        // and not a bad argument.
        if (!bind_args("read_chunk()", params, args, kwargs, a)) return nullptr;
        auto deadline = deadline_after(a[0]);
        if (!deadline) return nullptr;
        return read_until(core, *deadline);
    });
}

PyObject* iter(PyObject* self) {
    // Iterating needs no separate iterator object: the stream returns a new reference to itself,
    // and its position is simply whatever the core delivers next. Two loops over one stream
    // therefore share the chunks between them.
    return with_stream(self, [&](StreamCore&) { return Ref::borrow(self).release(); });
}

// tp_iternext: null without an exception set ends the iteration.
PyObject* next(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        // With no deadline, None can only mean that the stream is stopped and drained, so it can
        // stand for the end of the iteration. Null from read_until carries an exception and is
        // passed on unchanged.
        PyObject* chunk = read_until(core, Deadline());
        if (chunk != Py_None) return chunk;
        // read_until returned a new reference to None; it is released here because the slot
        // reports the end with null instead.
        Py_DECREF(chunk);
        return nullptr;
    });
}

// __next__ called as a method raises StopIteration itself.
PyObject* next_method(PyObject* self) {
    PyObject* chunk = next(self);
    // A null without an exception is valid for the iternext slot but not for an ordinary method
    // call, which the interpreter would answer with SystemError. An exception already set, such as
    // a capture failure, is kept.
    if (chunk == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return chunk;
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
        // Unlike pause, resuming can fail in the engine, and that failure is raised to the caller.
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
        // An empty result comes with the exception already set, so it only has to be passed on. A
        // value that converts can still be rejected by the engine in the next step.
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
        // Both conversions are checked before the tuple is built, because PyTuple_Pack does not
        // accept null items. It takes its own references, and the two Refs release theirs on
        // return.
        if (!rate || !channels) return nullptr;
        return PyTuple_Pack(2, rate.get(), channels.get());
    });
}

PyObject* dropped_chunks(PyObject* self) {
    return with_stream(self, [](StreamCore& core) { return to_py_u64(core.engine().dropped_chunks()).release(); });
}

PyObject* terminal_error(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        // The failure is handed over as an object and not raised, so a caller can inspect it
        // without a try block. The local copy is moved into the wrapper, which leaves the engine's
        // retained error in place.
        auto error = core.engine().terminal_error();
        if (!error) Py_RETURN_NONE;
        return wrap_audio_error(std::move(*error)).release();
    });
}

// The steps that can fail on the arguments alone come before core.switch_source, so bad input
// leaves the running source and its VAD untouched.
PyObject* switch_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[kCaptureParamCount];
    return with_stream(self, [&](StreamCore& core) -> PyObject* {
        if (!bind_args("switch_source()", kCaptureParams, args, kwargs, a)) return nullptr;
        auto converted = convert_capture_args(a);
        if (!converted) return nullptr;
        // A capture that has already failed is reported here, before the configuration and the
        // addons are built for a switch.
        if (auto terminal = core.engine().terminal_error()) return raise_error(std::move(*terminal));
        auto exclude_pids = parse_exclude_pids(converted->exclude_pids);
        if (!exclude_pids) return nullptr;
        auto config = build_stream_config(*converted, std::move(*exclude_pids));
        if (!config) return nullptr;
        // The whisper tap was fixed when the stream was opened and survives a switch, so the
        // exclusion of the two detectors has to be checked again for each new set of arguments.
        if (converted->vad != nullptr && core.has_whisper_tap()) {
            return raise_built(boundary_error("ConflictingVad", "vad and whisper_vad are mutually exclusive"));
        }
        // The addons are built for the rate and channel count the core already uses, not for the
        // converted arguments, since the chunks they will process keep that format. Building them
        // before the switch means that a failure here changes nothing.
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
        // Calling stop() again does not repeat the work: shutdown() answers from its stored
        // report, so a failure is raised again on later calls.
        Result<void> result = core.shutdown();
        if (!result.ok()) return raise_error(result.error());
        Py_RETURN_NONE;
    });
}

// Returns a new reference and starts nothing, since the stream is already running when Python
// receives it.
PyObject* enter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"_exc_type", true}, {"exc_value", true}, {"_traceback", true}};
    PyObject* a[3];
    return with_stream(self, [&](StreamCore& core) -> PyObject* {
        if (!bind_args("__exit__()", params, args, kwargs, a)) return nullptr;
        // Shutdown runs whether or not the body raised. Only the way a failure is reported depends
        // on the body's exception.
        Result<void> result = core.shutdown();
        // False tells the interpreter not to suppress an exception from the with block; after a
        // normal exit it has no effect.
        if (result.ok()) Py_RETURN_FALSE;
        Ref shutdown_failure = to_py_err(result.error());
        if (!shutdown_failure) return nullptr;
        PyObject* body_exception = a[1];
        // exc_value is None when the block ended normally. There is then no other exception to
        // protect, so the shutdown failure itself is raised.
        if (body_exception == Py_None) return raise_exception(shutdown_failure);
        // The body's exception stays primary; the shutdown failure becomes its context.
        if (PyObject_SetAttrString(body_exception, "__context__", shutdown_failure.get()) < 0) return nullptr;
        Py_RETURN_FALSE;
    });
}

PyObject* shutdown_report(PyObject* self) {
    return with_stream(self, [](StreamCore& core) -> PyObject* {
        // The report appears as the last step of shutdown(), so None means that neither stop(),
        // __exit__ nor anything else has completed it yet.
        if (!core.report()) Py_RETURN_NONE;
        return wrap_shutdown_report(*core.report()).release();
    });
}

// CPython skips a method table entry whose name already exists as a slot wrapper unless
// METH_COEXIST is set. Without the flag __iter__ and __next__ would keep the generic wrappers and
// lose the docstrings given here.
PyMethodDef coexisting(PyMethodDef def) {
    def.ml_flags |= METH_COEXIST;
    return def;
}

ClassSpec spec() {
    // Static because the type and its method descriptors keep pointers into this table, so it has
    // to outlive the call. The closing methods_end() entry marks where the table stops.
    static PyMethodDef methods[] = {
        method_noargs<poll_chunk>(
            "poll_chunk", TONVIK_DOC("poll_chunk($self)",
                                     "Return the next chunk if one is available. Otherwise return `None` "
                                     "(non-blocking).\n"
                                     "\n"
                                     "A retained capture failure is raised once queued chunks without audio are "
                                     "delivered.")),
        method_keywords<read_chunk>(
            "read_chunk",
            TONVIK_DOC("read_chunk($self, timeout=None)",
                       "Wait for the next chunk and return it.\n"
                       "\n"
                       "Return `None` when `timeout` seconds pass without a chunk, or at once when the stream "
                       "is stopped\n"
                       "and every chunk is delivered. Integrated addons run as for `poll_chunk`, and a retained "
                       "capture\n"
                       "failure is raised the same way. Other Python threads run while it waits; Ctrl-C raises\n"
                       "`KeyboardInterrupt` and leaves the stream usable.")),
        // Listed besides the slots for their docstrings.
        coexisting(method_noargs<iter>(
            "__iter__", TONVIK_DOC("__iter__($self)", "Return the stream itself: `for chunk in stream:` yields "
                                                      "chunks as `read_chunk()` does."))),
        coexisting(method_noargs<next_method>(
            "__next__",
            TONVIK_DOC("__next__($self)",
                       "Wait for the next chunk and return it, as `read_chunk()` does without a timeout. Raise\n"
                       "`StopIteration` once the stream is stopped and every chunk is delivered."))),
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
            "`open(...)` returns it already started. Poll `poll_chunk` / `poll_event` periodically, or wait for\n"
            "chunks with `read_chunk()` or `for chunk in stream:`; `stop()` or leaving a `with` block stops it.\n"
            "\n"
            "`denoise=True` overwrites chunk audio before `poll_chunk` returns it (48 kHz only; the first 480\n"
            "samples per channel are silent). `vad={...}` attaches confirmed speech boundaries to\n"
            "`chunk.vad_events`. Processing order: denoise, then VAD.\n"
            "\n"
            "The object stays on the thread that created it: calls from another thread raise `RuntimeError`.";
    s.methods = methods;
    s.iter = unary_slot<iter>();
    // The slot gets next and not next_method: here a null without an exception is the expected end
    // signal, and a for loop needs no StopIteration object.
    s.iternext = unary_slot<next>();
    // Releasing the last reference to a stream that was never stopped runs the whole shutdown
    // through the StreamCore destructor, so this is more than freeing memory.
    s.dealloc = reinterpret_cast<void*>(&thread_bound_dealloc<StreamObject>);
    return s;
}

}  // namespace

PyTypeObject* stream_type() {
    static OnceCell cell;
    return class_once(cell, spec);
}

Ref wrap_stream(StreamCore core) {
    // The affinity is created here, on the thread that calls wrap_stream, and the core is moved
    // in, leaving the caller's copy without an engine.
    return wrap_native(stream_type, StreamObject{ThreadAffinity{}, InUseFlag{}, std::move(core)});
}

}  // namespace tonvik::py
