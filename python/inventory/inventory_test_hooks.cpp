// Test-only module `_tonvik_inventory_testing`, compiled only into the test
// build of tonvik.abi3.so. It installs scripted inventories and a scripted
// device watcher in the engine's platform registry, so that devices(),
// processes() and watch_devices() can be exercised from Python without a
// platform. Values are described as in the test module `_tonvik_testing`
// (python/testing/value_descriptions.hpp).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/platform_registry.hpp"
#include "engine/processes.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/doc.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/testing/value_descriptions.hpp"

namespace tonvik::py::testing {
namespace {

// A list of records or, given anything else, an error description.
template <class T>
using Listing = Result<std::vector<T>>;

template <class T, class Parse>
std::optional<Listing<T>> parse_listing(PyObject* spec, Parse&& parse) {
    if (!PyList_Check(spec)) {
        auto error = parse_error(spec);
        if (!error) return std::nullopt;
        return Listing<T>(fail(std::move(*error)));
    }
    std::vector<T> items;
    for (Py_ssize_t i = 0; i < PyList_Size(spec); ++i) {
        auto item = parse(PyList_GetItem(spec, i));
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return Listing<T>(std::move(items));
}

// A process inventory that can be held inside the query until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int entered = 0;
};

std::shared_ptr<Gate>& gate() {
    static auto g = std::make_shared<Gate>();
    return g;
}

// The scripted watch backend's shared state: queued events, stop count.
struct WatchScript {
    std::mutex mutex;
    std::deque<DeviceEvent> queue;
    bool stopped = false;
    int stops = 0;
};

std::shared_ptr<WatchScript>& watch_script() {
    static auto s = std::make_shared<WatchScript>();
    return s;
}

class ScriptedWatch final : public DeviceWatchBackend {
public:
    explicit ScriptedWatch(std::shared_ptr<WatchScript> script) : script_(std::move(script)) {}

    std::optional<DeviceEvent> poll_event() override {
        std::lock_guard lock(script_->mutex);
        if (script_->queue.empty()) return std::nullopt;
        DeviceEvent event = std::move(script_->queue.front());
        script_->queue.pop_front();
        return event;
    }
    void stop() override {
        std::lock_guard lock(script_->mutex);
        script_->stopped = true;
        ++script_->stops;
    }

private:
    std::shared_ptr<WatchScript> script_;
};

PyObject* clear_platform(PyObject*) {
    install_platform({});
    Py_RETURN_NONE;
}

PyObject* set_device_inventories(PyObject*, PyObject* args) {
    PyObject* mic_spec = nullptr;
    PyObject* output_spec = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &mic_spec, &output_spec)) return nullptr;
    auto mics = parse_listing<DeviceInfo>(mic_spec, parse_device);
    if (!mics) return nullptr;
    auto outputs = parse_listing<DeviceInfo>(output_spec, parse_device);
    if (!outputs) return nullptr;
    register_device_inventories([mics = *mics] { return mics; }, [outputs = *outputs] { return outputs; });
    Py_RETURN_NONE;
}

PyObject* set_process_inventory(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"listing", true}, {"gated"}};
    PyObject* a[2];
    if (!bind_args("set_process_inventory()", params, args, kwargs, a)) return nullptr;
    auto listing = parse_listing<ProcessInfo>(a[0], parse_process);
    if (!listing) return nullptr;
    bool gated = false;
    if (a[1] != nullptr) {
        auto flag = to_bool(a[1], "gated");
        if (!flag) return nullptr;
        gated = *flag;
    }
    auto g = std::make_shared<Gate>();
    g->closed = gated;
    gate() = g;
    register_process_inventory([g, listing = *listing] {
        std::unique_lock lock(g->mutex);
        ++g->entered;
        g->changed.notify_all();
        g->changed.wait(lock, [&] { return !g->closed; });
        return listing;
    });
    Py_RETURN_NONE;
}

// Waits (interpreter lock released) until a query entered the inventory;
// False after `timeout` seconds.
PyObject* wait_inventory_entered(PyObject*, PyObject* timeout_arg) {
    auto timeout = to_f64(timeout_arg, "timeout");
    if (!timeout) return nullptr;
    std::shared_ptr<Gate> g = gate();
    const bool entered = without_interpreter_lock([&] {
        std::unique_lock lock(g->mutex);
        return g->changed.wait_for(lock, std::chrono::duration<double>(*timeout), [&] { return g->entered > 0; });
    });
    return to_py_bool(entered).release();
}

PyObject* open_gate(PyObject*) {
    std::shared_ptr<Gate> g = gate();
    {
        std::lock_guard lock(g->mutex);
        g->closed = false;
    }
    g->changed.notify_all();
    Py_RETURN_NONE;
}

PyObject* enumeration_in_flight(PyObject*) {
    return to_py_bool(tonvik::detail::process_enumeration_in_flight()).release();
}

std::optional<std::vector<DeviceEvent>> parse_device_events(PyObject* specs) {
    Ref items = Ref::steal(PySequence_List(specs));
    if (!items) return std::nullopt;
    std::vector<DeviceEvent> events;
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        auto event = parse_device_event(PyList_GetItem(items.get(), i));
        if (!event) return std::nullopt;
        events.push_back(std::move(*event));
    }
    return events;
}

PyObject* set_device_watch(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"events"}, {"failure"}};
    PyObject* a[2];
    if (!bind_args("set_device_watch()", params, args, kwargs, a)) return nullptr;
    std::vector<DeviceEvent> events;
    if (a[0] != nullptr) {
        auto parsed = parse_device_events(a[0]);
        if (!parsed) return nullptr;
        events = std::move(*parsed);
    }
    std::optional<Error> failure;
    if (a[1] != nullptr && a[1] != Py_None) {
        failure = parse_error(a[1]);
        if (!failure) return nullptr;
    }
    auto script = std::make_shared<WatchScript>();
    script->queue.assign(events.begin(), events.end());
    watch_script() = script;
    register_device_watch([script, failure]() -> Result<std::unique_ptr<DeviceWatchBackend>> {
        if (failure) return fail(*failure);
        return std::unique_ptr<DeviceWatchBackend>(std::make_unique<ScriptedWatch>(script));
    });
    Py_RETURN_NONE;
}

// Queues an event as the platform would report it while watching.
PyObject* push_device_event(PyObject*, PyObject* spec) {
    auto event = parse_device_event(spec);
    if (!event) return nullptr;
    std::shared_ptr<WatchScript> script = watch_script();
    std::lock_guard lock(script->mutex);
    script->queue.push_back(std::move(*event));
    Py_RETURN_NONE;
}

PyObject* watch_stops(PyObject*) {
    std::shared_ptr<WatchScript> script = watch_script();
    std::lock_guard lock(script->mutex);
    return to_py_u64(static_cast<uint64_t>(script->stops)).release();
}

PyMethodDef methods[] = {
    method_noargs<clear_platform>("clear_platform", TONVIK_DOC("clear_platform()", "Remove every platform entry.")),
    method_varargs<set_device_inventories>(
        "set_device_inventories",
        TONVIK_DOC("set_device_inventories(mics, outputs)",
                   "Install device inventories: each a list of device descriptions or an error description.")),
    method_keywords<set_process_inventory>(
        "set_process_inventory",
        TONVIK_DOC("set_process_inventory(listing, gated=False)",
                   "Install a process inventory (a list of process descriptions or an error description); a "
                   "gated one waits inside the query until open_gate().")),
    method_onearg<wait_inventory_entered>(
        "wait_inventory_entered",
        TONVIK_DOC("wait_inventory_entered(timeout)", "Wait until a query entered the process inventory.")),
    method_noargs<open_gate>("open_gate", TONVIK_DOC("open_gate()", "Let gated process queries finish.")),
    method_noargs<enumeration_in_flight>(
        "enumeration_in_flight",
        TONVIK_DOC("enumeration_in_flight()", "Whether a process enumeration's worker is still running.")),
    method_keywords<set_device_watch>(
        "set_device_watch",
        TONVIK_DOC("set_device_watch(events=(), failure=None)",
                   "Install a scripted device watcher: events queued at start, or a start failure.")),
    method_onearg<push_device_event>(
        "push_device_event", TONVIK_DOC("push_device_event(spec)", "Queue an event on the scripted watcher.")),
    method_noargs<watch_stops>("watch_stops",
                               TONVIK_DOC("watch_stops()", "How often the scripted watcher was stopped.")),
    methods_end(),
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tonvik_inventory_testing", "Inventory test hooks of the tonvik test build.", 0,
    methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tonvik::py::testing

PyMODINIT_FUNC PyInit__tonvik_inventory_testing(void) {
    return PyModuleDef_Init(&tonvik::py::testing::module_def);
}
