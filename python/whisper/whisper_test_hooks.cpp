// Test-only module `_tonvik_whisper_testing`, compiled only into the test
// build of tonvik.abi3.so: WhisperVad objects over a scripted probability
// source (to reach model failures from Python), and the conversions that
// only a capture stream would otherwise use (attachment errors, epoch
// starts, binding-level validation errors).
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/doc.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/samples.hpp"
#include "python/whisper/whisper_events.hpp"
#include "python/whisper/whisper_exceptions.hpp"
#include "python/whisper/whisper_vad.hpp"

namespace tonvik::py::testing {
namespace {

// Returns the scripted probabilities in turn (the last one repeats) and
// fails inference at frame `fail_at`, counted over the backend's life.
class ScriptedBackend final : public InferenceBackend {
public:
    ScriptedBackend(std::vector<float> probabilities, std::optional<uint64_t> fail_at)
        : probabilities_(std::move(probabilities)), fail_at_(fail_at) {}

    Result<float, VadError> infer(std::span<const float>) override {
        const uint64_t frame = frames_++;
        if (fail_at_ && frame == *fail_at_) return fail(VadError::inference("scripted failure"));
        if (probabilities_.empty()) return 0.0f;
        return probabilities_[std::min<size_t>(frame, probabilities_.size() - 1)];
    }
    Result<void, VadError> reset() override { return {}; }

private:
    std::vector<float> probabilities_;
    std::optional<uint64_t> fail_at_;
    uint64_t frames_ = 0;
};

PyObject* scripted_whisper_vad(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"probabilities", true}, {"fail_at"}, {"provisional"}};
    PyObject* a[3];
    if (!bind_args("scripted_whisper_vad()", params, args, kwargs, a)) return nullptr;
    auto probabilities = to_samples(a[0], "probabilities");
    if (!probabilities) return nullptr;
    std::optional<uint64_t> fail_at;
    if (a[1] != nullptr && a[1] != Py_None) {
        fail_at = to_u64(a[1], "fail_at");
        if (!fail_at) return nullptr;
    }
    bool provisional = false;
    if (a[2] != nullptr) {
        auto flag = to_bool(a[2], "provisional");
        if (!flag) return nullptr;
        provisional = *flag;
    }
    InferenceBackendFactory factory = [probabilities = *probabilities, fail_at] {
        return Result<std::unique_ptr<InferenceBackend>, VadError>(
            std::make_unique<ScriptedBackend>(probabilities, fail_at));
    };
    auto vad = WhisperVad::create(WhisperVadParams{}, provisional, factory);
    if (!vad.ok()) return raise_whisper_failure(vad.error());
    return wrap_whisper_vad(std::move(vad).value()).release();
}

// The attachment error named `name` (a wrapped detector error for
// "Inference" and "SessionFinished").
std::optional<WhisperVadTapError> tap_error_named(std::string_view name) {
    using E = WhisperVadTapError;
    if (name == "InvalidStereoLength") return E(E::InvalidStereoLength{});
    if (name == "InvalidPcm") return E(E::InvalidPcm{7});
    if (name == "PtsOutOfRange") return E(E::PtsOutOfRange{INT64_MAX});
    if (name == "Stopped") return E(E::Stopped{});
    if (name == "FailedSession") return E(E::FailedSession{});
    if (name == "Inference") return E(WhisperVadError(WhisperVadError::Inference{}));
    if (name == "SessionFinished") return E(WhisperVadError(WhisperVadError::SessionFinished{}));
    return std::nullopt;
}

PyObject* tap_error_hook(PyObject*, PyObject* name_arg) {
    auto name = to_utf8(name_arg, "name");
    if (!name) return nullptr;
    auto error = tap_error_named(*name);
    if (!error) return PyErr_Format(PyExc_ValueError, "unknown tap error %R", name_arg);
    return tap_error(*error).release();
}

PyObject* boundary_error_hook(PyObject*, PyObject* args) {
    const char* code = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &code, &message)) return nullptr;
    return boundary_error(code, message).release();
}

PyObject* epoch_start_event(PyObject*, PyObject* args) {
    unsigned long long capture_sample = 0;
    long long pts_ns = 0;
    unsigned int epoch = 0;
    if (!PyArg_ParseTuple(args, "KLI", &capture_sample, &pts_ns, &epoch)) return nullptr;
    return attached_event_to_py(WhisperEpochStart{0, capture_sample, pts_ns, epoch}).release();
}

PyMethodDef methods[] = {
    method_keywords<scripted_whisper_vad>(
        "scripted_whisper_vad",
        TONVIK_DOC("scripted_whisper_vad(probabilities, fail_at=None, provisional=False)",
                   "A WhisperVad whose frames get the scripted probabilities; inference fails at frame fail_at.")),
    method_onearg<tap_error_hook>("tap_error",
                                  TONVIK_DOC("tap_error(name)", "The exception of a capture-attachment error.")),
    method_varargs<boundary_error_hook>(
        "boundary_error", TONVIK_DOC("boundary_error(code, message)", "A binding-level validation error.")),
    method_varargs<epoch_start_event>(
        "epoch_start_event",
        TONVIK_DOC("epoch_start_event(capture_sample, pts_ns, epoch)", "An attachment's EpochStartEvent.")),
    methods_end(),
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tonvik_whisper_testing", "Whisper VAD test hooks of the tonvik test build.", 0,
    methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tonvik::py::testing

PyMODINIT_FUNC PyInit__tonvik_whisper_testing(void) { return PyModuleDef_Init(&tonvik::py::testing::module_def); }
