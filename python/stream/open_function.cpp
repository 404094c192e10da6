#include "python/stream/open_function.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "engine/entry.hpp"
#include "python/binding/doc.hpp"
#include "python/binding/entry.hpp"
#include "python/errors/to_py_err.hpp"
#include "python/processing/raise_built.hpp"
#include "python/stream/capture_args.hpp"
#include "python/stream/stream.hpp"
#include "python/stream/whisper_tap_maker.hpp"
#include "python/whisper/stream_options.hpp"
#include "python/whisper/whisper_exceptions.hpp"

namespace tonvik::py {

WhisperTapMaker& whisper_tap_maker() {
    static WhisperTapMaker maker;
    return maker;
}

namespace {

Result<WhisperVadTap, WhisperVadTapError> make_tap(const WhisperVadStreamOptionsValue& options) {
    if (const WhisperTapMaker& maker = whisper_tap_maker()) return maker(options.params, options.provisional);
    return WhisperVadTap::create(options.params, options.provisional);
}

// Each step raises before a Stream exists; whatever the earlier steps built
// is released by going out of scope.
PyObject* open_stream(PyObject*, PyObject* args, PyObject* kwargs) {
    static const auto params = [] {
        std::array<Param, kCaptureParamCount + 1> p{};
        std::copy(std::begin(kCaptureParams), std::end(kCaptureParams), p.begin());
        p[kCaptureParamCount] = {"whisper_vad", false, true};
        return p;
    }();
    PyObject* a[kCaptureParamCount + 1];
    if (!bind_args("open()", params, args, kwargs, a)) return nullptr;
    auto converted = convert_capture_args(std::span<PyObject* const>(a, kCaptureParamCount));
    if (!converted) return nullptr;
    const CaptureArgs& capture = *converted;
    PyObject* whisper_arg = a[kCaptureParamCount];
    const WhisperVadStreamOptionsValue* whisper = nullptr;
    if (whisper_arg != nullptr && whisper_arg != Py_None) {
        whisper = stream_options_of(whisper_arg);
        if (whisper == nullptr) {
            if (PyErr_Occurred()) return nullptr;
            Ref got = Ref::steal(PyType_GetName(Py_TYPE(whisper_arg)));
            if (got) {
                PyErr_Format(PyExc_TypeError, "argument 'whisper_vad': expected WhisperVadStreamOptions, got '%U'",
                             got.get());
            }
            return nullptr;
        }
    }

    if (whisper != nullptr && capture.vad != nullptr) {
        return raise_built(boundary_error("ConflictingVad", "vad and whisper_vad are mutually exclusive"));
    }
    auto exclude_pids = parse_exclude_pids(capture.exclude_pids);
    if (!exclude_pids) return nullptr;
    auto config = build_stream_config(capture, std::move(*exclude_pids));
    if (!config) return nullptr;
    std::optional<WhisperVadTap> tap;
    if (whisper != nullptr) {
        auto created = make_tap(*whisper);
        if (!created.ok()) return raise_built(tap_error(created.error()));
        tap.emplace(std::move(created).value());
    }
    auto addons = build_addons(capture, capture.output_rate, capture.output_channels);
    if (!addons) return nullptr;

    auto engine = tonvik::open(*config);
    if (!engine.ok()) return raise_error(engine.error());
    std::unique_ptr<tonvik::Stream> stream = std::move(engine).value();
    if (tap) {
        if (auto done = stream->enable_capture_tap(); !done.ok()) return raise_error(done.error());
    }
    // The intake thread denoises the output, and the capture tap a whisper
    // attachment reads.
    stream->set_denoise(capture.denoise);
    if (auto started = stream->start(); !started.ok()) return raise_error(started.error());
    return wrap_stream(StreamCore(std::move(stream), std::move(*addons), std::move(tap), capture.output_rate,
                                  capture.output_channels))
        .release();
}

}  // namespace

PyMethodDef* open_def() {
    static PyMethodDef def = method_keywords<open_stream>(
        "open",
        TONVIK_DOC(
            "open(kind, *, device_id=None, process_id=None, mode=..., exclude_self=False, exclude_pids=None, "
            "output_rate=48000, output_channels=2, chunk_ms=20, gain=1.0, mic_device_id=None, "
            "system_device_id=None, mic_gain=1.0, system_gain=1.0, vad=None, denoise=False, whisper_vad=None)",
            "Open and start a recording stream.\n"
            "\n"
            "`kind` is \"mic\"|\"system\"|\"process\"|\"mix\"; any other value raises `ValueError`. A missing\n"
            "device makes open or start raise a typed exception.\n"
            "\n"
            "`mic_device_id`, `system_device_id`, `mic_gain` and `system_gain` apply to \"mix\" only; the global\n"
            "`gain` applies after mixing.\n"
            "\n"
            "`exclude_pids` takes a sequence of integer process ids from 1 to 4294967295, at most 4096. It is\n"
            "validated even for microphone and process sources before any device is touched, and applies to\n"
            "system capture and the system side of a mix, together with `exclude_self`.\n"
            "\n"
            "`vad={...}` enables integrated speech detection; its keys are those of the standalone `Vad`\n"
            "(threshold, neg_threshold, min_speech_ms, min_silence_ms, speech_pad_ms, max_speech_ms,\n"
            "sample_rate); any other key raises `InvalidArgumentError`. `denoise=True` enables integrated\n"
            "noise suppression (48000 Hz output only). The processing order is denoise, then VAD."));
    return &def;
}

}  // namespace tonvik::py
