// Test-only module `_tonvik_testing`, compiled only into the test build of
// tonvik.abi3.so (TONVIK_TEST_HOOKS). Tests load it from the same file as
// `tonvik`, so both share one set of classes. It builds the engine values
// that the Python layer converts, which no engine produces yet on demand.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/platform_registry.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/doc.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/repr_text.hpp"
#include "python/binding/samples.hpp"
#include "python/errors/error_objects.hpp"
#include "python/errors/to_py_err.hpp"
#include "python/testing/value_descriptions.hpp"
#include "python/testing/thread_bound.hpp"
#include "python/values/audio_chunk.hpp"
#include "python/values/device_event.hpp"
#include "python/values/device_info.hpp"
#include "python/values/stream_event.hpp"

namespace tonvik::py::testing {
namespace {

PyObject* audio_error(PyObject*, PyObject* spec) {
    auto error = parse_error(spec);
    return error ? wrap_audio_error(std::move(*error)).release() : nullptr;
}

PyObject* raise_error_hook(PyObject*, PyObject* spec) {
    auto error = parse_error(spec);
    return error ? raise_error(std::move(*error)) : nullptr;
}

PyObject* error_text(PyObject*, PyObject* spec) {
    auto error = parse_error(spec);
    return error ? to_py(error->to_string()).release() : nullptr;
}

PyObject* shutdown_report(PyObject*, PyObject* args) {
    PyObject* primary_spec = nullptr;
    PyObject* cleanup_specs = nullptr;
    if (!PyArg_ParseTuple(args, "OO!", &primary_spec, &PyList_Type, &cleanup_specs)) return nullptr;
    ShutdownReport report;
    if (primary_spec != Py_None) {
        report.primary = parse_error(primary_spec);
        if (!report.primary) return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_Size(cleanup_specs); ++i) {
        auto e = parse_error(PyList_GetItem(cleanup_specs, i));
        if (!e) return nullptr;
        report.cleanup_errors.push_back(std::move(*e));
    }
    return wrap_shutdown_report(std::move(report)).release();
}

PyObject* audio_loss(PyObject*, PyObject* spec) {
    auto loss = parse_loss(spec);
    return loss ? wrap_audio_loss(*loss).release() : nullptr;
}

PyObject* stream_event(PyObject*, PyObject* spec) {
    auto event = parse_event(spec);
    return event ? wrap_stream_event(*event).release() : nullptr;
}

PyObject* device_info(PyObject*, PyObject* spec) {
    auto info = parse_device(spec);
    return info ? wrap_device_info(std::move(*info)).release() : nullptr;
}

PyObject* device_event(PyObject*, PyObject* spec) {
    auto event = parse_device_event(spec);
    return event ? wrap_device_event(*event).release() : nullptr;
}

PyObject* process_info(PyObject*, PyObject* spec) {
    auto info = parse_process(spec);
    return info ? wrap_process_info(std::move(*info)).release() : nullptr;
}

PyObject* vad_event(PyObject*, PyObject* args) {
    int is_start = 0;
    unsigned long long at = 0;
    if (!PyArg_ParseTuple(args, "pK", &is_start, &at)) return nullptr;
    return wrap_vad_event({is_start != 0, at}).release();
}

// Whisper events given as Python objects; each access returns a new list.
class ListWhisperEvents final : public ChunkWhisperEvents {
public:
    explicit ListWhisperEvents(Ref items) : items_(std::move(items)) {}
    Ref to_list() const override { return Ref::steal(PySequence_List(items_.get())); }

private:
    Ref items_;
};

PyObject* audio_chunk(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"samples", true},  {"frames"},  {"frame_index"}, {"pts_ns"},
                                   {"seq"},            {"flags"},   {"dropped_before"}, {"peak"},
                                   {"rms"},            {"vad_events"}, {"whisper_events"}};
    PyObject* a[std::size(params)];
    if (!bind_args("audio_chunk()", params, args, kwargs, a)) return nullptr;
    auto samples = to_samples(a[0], "samples");
    if (!samples) return nullptr;
    AudioChunk chunk;
    chunk.data = std::move(*samples);
    auto u64 = [&](PyObject* obj, const char* name, uint64_t max, auto& field) {
        if (obj == nullptr) return true;
        auto v = to_u64(obj, name, max);
        if (v) field = static_cast<std::remove_reference_t<decltype(field)>>(*v);
        return v.has_value();
    };
    if (!u64(a[1], "frames", UINT64_MAX, chunk.frames) || !u64(a[2], "frame_index", UINT64_MAX, chunk.frame_index) ||
        !u64(a[4], "seq", UINT64_MAX, chunk.seq) || !u64(a[5], "flags", UINT32_MAX, chunk.flags) ||
        !u64(a[6], "dropped_before", UINT32_MAX, chunk.dropped_before)) {
        return nullptr;
    }
    if (a[3] != nullptr) {
        auto pts = to_i64(a[3], "pts_ns");
        if (!pts) return nullptr;
        chunk.pts_ns = *pts;
    }
    for (auto [obj, field, name] : {std::tuple{a[7], &chunk.peak, "peak"}, std::tuple{a[8], &chunk.rms, "rms"}}) {
        if (obj == nullptr) continue;
        auto v = to_f32(obj, name);
        if (!v) return nullptr;
        *field = *v;
    }
    ChunkValue value = ChunkValue::from_engine(std::move(chunk));
    if (a[9] != nullptr) {
        Ref items = Ref::steal(PySequence_Fast(a[9], "vad_events must be a sequence"));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Size(items.get()); ++i) {
            int is_start = 0;
            unsigned long long at = 0;
            Ref item = Ref::steal(PySequence_GetItem(items.get(), i));
            if (!item || !PyArg_ParseTuple(item.get(), "pK", &is_start, &at)) return nullptr;
            value.vad_events.push_back({is_start != 0, at});
        }
    }
    if (a[10] != nullptr && a[10] != Py_None) {
        value.whisper_events = std::make_unique<ListWhisperEvents>(Ref::borrow(a[10]));
    }
    return wrap_audio_chunk(std::move(value)).release();
}

PyObject* internal_fault(PyObject*) { throw std::logic_error("broken invariant (test)"); }

PyObject* float_text_hook(PyObject*, PyObject* arg) {
    auto v = to_f32(arg, "value");
    return v ? to_py(float_text(*v)).release() : nullptr;
}

PyObject* quoted_hook(PyObject*, PyObject* arg) {
    auto text = to_utf8(arg, "text");
    return text ? to_py(quoted_text(*text)).release() : nullptr;
}

PyObject* quoted_bytes_hook(PyObject*, PyObject* arg) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(arg, &data, &size) < 0) return nullptr;
    return to_py(quoted_text(std::string_view(data, static_cast<size_t>(size)))).release();
}

PyObject* samples_hook(PyObject*, PyObject* arg) {
    auto samples = to_samples(arg, "samples");
    if (!samples) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    for (float s : *samples) {
        Ref item = to_py_float(s);
        if (!list || !item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// A flag another Python thread sets while this one waits without the
// interpreter lock: returns True when the flag arrived, False after 10 s.
std::mutex flag_mutex;
std::condition_variable flag_changed;
bool flag = false;

PyObject* set_flag(PyObject*) {
    {
        std::lock_guard<std::mutex> lock(flag_mutex);
        flag = true;
    }
    flag_changed.notify_all();
    Py_RETURN_NONE;
}

PyObject* wait_for_flag_without_gil(PyObject*) {
    const bool arrived = without_interpreter_lock([] {
        std::unique_lock<std::mutex> lock(flag_mutex);
        const bool got = flag_changed.wait_for(lock, std::chrono::seconds(10), [] { return flag; });
        flag = false;
        return got;
    });
    return to_py_bool(arrived).release();
}

// Calls `callback()` on a native thread that takes the interpreter lock
// itself; returns what the callback returned.
PyObject* call_from_native_thread(PyObject*, PyObject* callback) {
    Ref result;
    bool failed = false;
    std::thread worker([&] {
        with_interpreter_lock([&] {
            result = Ref::steal(PyObject_CallNoArgs(callback));
            if (!result) {
                failed = true;
                PyErr_Clear();
            }
        });
    });
    without_interpreter_lock([&] { worker.join(); });
    if (failed) {
        PyErr_SetString(PyExc_RuntimeError, "callback failed on the native thread");
        return nullptr;
    }
    return result.release();
}

// The engine's platform as the module installed it at import, taken when
// this hook module is first loaded (before any test replaces entries), so
// that tests which script the registry can put the real platform back.
std::optional<Platform>& import_platform() {
    static std::optional<Platform> platform;
    return platform;
}

PyObject* restore_platform(PyObject*) {
    if (import_platform()) install_platform(*import_platform());
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    method_noargs<restore_platform>(
        "restore_platform", TONVIK_DOC("restore_platform()", "Reinstall the platform registered at import.")),
    method_onearg<audio_error>("audio_error", TONVIK_DOC("audio_error(spec)", "An AudioError for the error described.")),
    method_onearg<raise_error_hook>("raise_error", TONVIK_DOC("raise_error(spec)", "Raise its typed exception.")),
    method_onearg<error_text>("error_text", TONVIK_DOC("error_text(spec)", "The error's display text.")),
    method_varargs<shutdown_report>("shutdown_report",
                                    TONVIK_DOC("shutdown_report(primary, cleanup)", "A ShutdownReport.")),
    method_onearg<audio_loss>("audio_loss", TONVIK_DOC("audio_loss(spec)", "An AudioLoss.")),
    method_onearg<stream_event>("stream_event", TONVIK_DOC("stream_event(spec)", "The converted StreamEvent.")),
    method_onearg<device_info>("device_info", TONVIK_DOC("device_info(spec)", "A DeviceInfo.")),
    method_onearg<device_event>("device_event", TONVIK_DOC("device_event(spec)", "The converted DeviceEvent.")),
    method_onearg<process_info>("process_info", TONVIK_DOC("process_info(spec)", "A ProcessInfo.")),
    method_varargs<vad_event>("vad_event", TONVIK_DOC("vad_event(is_start, at_sample)", "A VadEvent.")),
    method_keywords<audio_chunk>(
        "audio_chunk", TONVIK_DOC("audio_chunk(samples, frames=0, frame_index=0, pts_ns=0, seq=0, flags=0, "
                                  "dropped_before=0, peak=0.0, rms=0.0, vad_events=(), whisper_events=None)",
                                  "An AudioChunk.")),
    method_noargs<internal_fault>("internal_fault", TONVIK_DOC("internal_fault()", "Throw inside native code.")),
    method_onearg<float_text_hook>("float_text", TONVIK_DOC("float_text(value)", "The repr text of a float32.")),
    method_onearg<quoted_hook>("quoted", TONVIK_DOC("quoted_text(text)", "The repr text of a string.")),
    method_onearg<quoted_bytes_hook>("quoted_bytes", TONVIK_DOC("quoted_bytes(data)", "quoted_text() of raw bytes.")),
    method_onearg<samples_hook>("samples", TONVIK_DOC("samples(obj)", "The float32 samples read from obj.")),
    method_noargs<set_flag>("set_flag", TONVIK_DOC("set_flag()", "Wake wait_for_flag_without_gil.")),
    method_noargs<wait_for_flag_without_gil>(
        "wait_for_flag_without_gil", TONVIK_DOC("wait_for_flag_without_gil()", "Wait for set_flag, lock released.")),
    method_onearg<call_from_native_thread>(
        "call_from_native_thread", TONVIK_DOC("call_from_native_thread(callback)", "Call from a native thread.")),
    methods_end(),
};

int exec_testing(PyObject* module) {
    if (!import_platform()) import_platform() = current_platform();
    return guard([&] {
        return PyModule_AddObjectRef(module, "ThreadBound", reinterpret_cast<PyObject*>(thread_bound_type()));
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_testing)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tonvik_testing", "Test hooks of the tonvik test build.", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tonvik::py::testing

PyMODINIT_FUNC PyInit__tonvik_testing(void) { return PyModuleDef_Init(&tonvik::py::testing::module_def); }
