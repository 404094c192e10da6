// Test-only: engine values described by small Python tuples, so that tests
// can build errors, losses, events and records the engine would report.
// Every parser returns nothing with a Python error set on a bad description.
//
//   error:  ("invalidArg", msg) ("invalidState", msg) ("deviceNotFound",)
//           ("permissionDenied", "microphone"|"systemAudio", detail)
//           ("unsupportedOsVersion",) ("deviceLost",) ("backend", msg)
//           ("whisperVad", code) ("unsupportedFormat", msg)
//           ("nativeFormatChanged", (rate, channels), (rate, channels))
//           ("unsupported",) ("ambiguousDeviceName",)
//           ("context", error, operation, lane|None, status|None) with status
//             ("osStatus", call, value) or ("hresult", call, bits)
//           ("multiple", primary, [secondary, ...])
//   loss:   (path, detail, reason, samples, sample_rate, channels) with path
//           "capture" (detail lane|None), "mixFifo" (lane), "output" ("primary"|"secondary")
//   event:  (type, payload...) with the Python type strings; payloads:
//           chunkDropped count; permissionDenied/Pending permission, detail;
//           silenceWhileSourceActive detail; error message;
//           terminal/recoverable/shutdownError error; audioLoss loss
//   device: (id, name, source_kind, sample_rate, channels, is_loopback, is_default)
//   device event: ("added", device) ("removed", id) ("defaultChanged", id, kind)
//           ("defaultCleared", kind) ("rescanRequired", dropped)
//   process: (pid, name, executable|None, bundle_id|None, is_output_active|None)
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/loss.hpp"
#include "core/types.hpp"
#include "python/binding/python.hpp"
#include "engine/device_watcher.hpp"

namespace tonvik::py::testing {

std::optional<Error> parse_error(PyObject* spec);
std::optional<AudioLoss> parse_loss(PyObject* spec);
std::optional<Event> parse_event(PyObject* spec);
std::optional<DeviceInfo> parse_device(PyObject* spec);
std::optional<DeviceEvent> parse_device_event(PyObject* spec);
std::optional<ProcessInfo> parse_process(PyObject* spec);

}  // namespace tonvik::py::testing
