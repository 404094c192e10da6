#include "python/module/registration.hpp"

#include "python/encode/flac_encoder.hpp"
#include "python/errors/error_objects.hpp"
#include "python/errors/errors_module.hpp"
#include "python/processing/denoiser.hpp"
#include "python/processing/vad.hpp"
#include "python/values/audio_chunk.hpp"
#include "python/values/device_event.hpp"
#include "python/values/device_info.hpp"
#include "python/values/stream_event.hpp"

namespace tonvik::py {
namespace {

// An exception class defined by _tonvik_errors, under the same name.
Ref exception_entry(PyObject*, const char* name) { return exception_class(name); }

// A natively defined class.
template <PyTypeObject* (*Type)()>
Ref class_entry(PyObject*, const char*) {
    return Ref::borrow(reinterpret_cast<PyObject*>(Type()));
}

// A module-level function bound to the module (its __module__ is "tonvik").
template <PyMethodDef* (*Def)()>
Ref function_entry(PyObject* module, const char*) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return module_name;
    return Ref::steal(PyCFunction_NewEx(Def(), module, module_name.get()));
}

constexpr ModuleEntry kEntries[] = {
    // 1. Typed exceptions, created by _tonvik_errors.
    {"InvalidArgumentError", exception_entry},
    {"UnsupportedFormatError", exception_entry},
    {"InvalidStateError", exception_entry},
    {"DeviceNotFoundError", exception_entry},
    {"RecordingPermissionError", exception_entry},
    {"UnsupportedOsVersionError", exception_entry},
    {"DeviceLostError", exception_entry},
    {"BackendError", exception_entry},
    {"NativeFormatChangedError", exception_entry},
    {"UnsupportedError", exception_entry},
    {"AmbiguousDeviceNameError", exception_entry},
    // 2. Error objects.
    {"AudioError", class_entry<audio_error_type>},
    {"ErrorContext", class_entry<error_context_type>},
    {"NativeFormat", class_entry<native_format_type>},
    {"AudioLoss", class_entry<audio_loss_type>},
    {"ShutdownReport", class_entry<shutdown_report_type>},
    // 3. Functions: devices, processes, open, watch_devices (in this order).
    // 4. Classes: Stream, then the value classes.
    {"AudioChunk", class_entry<audio_chunk_type>},
    {"StreamEvent", class_entry<stream_event_type>},
    {"DeviceInfo", class_entry<device_info_type>},
    {"ProcessInfo", class_entry<process_info_type>},
    {"VadEvent", class_entry<vad_event_type>},
    {"DeviceEvent", class_entry<device_event_type>},
    // 5. Whisper VAD: WhisperVad, WhisperVadParams, WhisperVadPostProcessor,
    //    WhisperVadStreamOptions, WhisperVadValidationError,
    //    WhisperVadRuntimeError, whisper_speech_segments, WhisperSpeechSegment,
    //    SegmentEvent, ProvisionalSpeechStartEvent, ProvisionalSpeechEndEvent,
    //    ProvisionalCutEvent, EpochEndEvent, EpochStartEvent, FrameProbabilities.
    // 6. Vad, Denoiser, FlacEncoder, DeviceWatcher.
    {"Vad", class_entry<vad_type>},
    {"Denoiser", class_entry<denoiser_type>},
    {"FlacEncoder", class_entry<flac_encoder_type>},
};

}  // namespace

std::span<const ModuleEntry> module_entries() { return kEntries; }

int register_module_contents(PyObject* module) {
    for (const ModuleEntry& entry : kEntries) {
        Ref value = entry.make(module, entry.name);
        if (!value || PyModule_AddObjectRef(module, entry.name, value.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace tonvik::py
