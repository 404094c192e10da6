#include "python/inventory/inventory_functions.hpp"

#include <utility>

#include "engine/entry.hpp"
#include "python/binding/doc.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/errors/to_py_err.hpp"
#include "python/inventory/device_watcher.hpp"
#include "python/processing/py_list.hpp"
#include "python/values/device_info.hpp"

namespace tonvik::py {
namespace {

PyObject* list_devices(PyObject*) {
    auto listed = tonvik::devices();
    if (!listed.ok()) return raise_error(std::move(listed).error());
    return to_py_list(listed.value(), [](DeviceInfo& d) { return wrap_device_info(std::move(d)); }).release();
}

// The query may take up to the engine's 3 s limit: other Python threads run
// meanwhile.
PyObject* list_processes(PyObject*) {
    auto listed = without_interpreter_lock([] { return tonvik::processes(); });
    if (!listed.ok()) return raise_error(std::move(listed).error());
    return to_py_list(listed.value(), [](ProcessInfo& p) { return wrap_process_info(std::move(p)); }).release();
}

PyObject* start_watching(PyObject*) {
    auto watcher = tonvik::watch_devices();
    if (!watcher.ok()) return raise_error(std::move(watcher).error());
    return wrap_device_watcher(std::move(watcher).value()).release();
}

}  // namespace

PyMethodDef* devices_def() {
    static PyMethodDef def = method_noargs<list_devices>(
        "devices",
        TONVIK_DOC("devices()",
                   "List the complete device inventory. An empty complete inventory is valid. Incomplete or failed "
                   "discovery raises a typed exception, including when the PipeWire daemon is unreachable on "
                   "Linux."));
    return &def;
}

PyMethodDef* processes_def() {
    static PyMethodDef def = method_noargs<list_processes>(
        "processes",
        TONVIK_DOC("processes()",
                   "List processes that can be targeted with `open(\"process\", process_id=...)` and have audio "
                   "output, excluding the calling process.\n"
                   "\n"
                   "Ordered by active output first, then display name, then pid. An empty list means per-process "
                   "capture works but has no candidates.\n"
                   "\n"
                   "Raises `RuntimeError` when per-process capture is unavailable (PipeWire missing on Linux, "
                   "macOS older than 14.4, Windows older than build 20348, or an unsupported operating system), "
                   "when the operating system does not respond within 3 seconds, or when the previous query is "
                   "still in progress."));
    return &def;
}

PyMethodDef* watch_devices_def() {
    static PyMethodDef def = method_noargs<start_watching>(
        "watch_devices",
        TONVIK_DOC("watch_devices()",
                   "Start monitoring device hotplug and default-device changes, and return a [`DeviceWatcher`].\n"
                   "\n"
                   "On Linux, monitor the PipeWire registry; startup failure raises a typed exception.\n"
                   "Other operating systems retain the intentional no-op watcher."));
    return &def;
}

}  // namespace tonvik::py
