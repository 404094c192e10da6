#include "python/whisper/whisper_exceptions.hpp"

#include <span>
#include <string>
#include <string_view>

#include "python/binding/convert.hpp"
#include "python/errors/errors_module.hpp"
#include "python/processing/raise_built.hpp"
#include "python/whisper/whisper_events.hpp"

namespace tonvik::py {
namespace {

constexpr const char* kValidationError = "WhisperVadValidationError";
constexpr const char* kRuntimeError = "WhisperVadRuntimeError";

Ref make_exception(const char* class_name, std::string_view message, std::string_view code, Ref terminal_events) {
    if (!terminal_events) return Ref();
    Ref cls = exception_class(class_name);
    if (!cls) return cls;
    Ref text = to_py(message);
    if (!text) return text;
    Ref exception = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), text.get(), nullptr));
    if (!exception) return exception;
    Ref code_text = to_py(code);
    if (!code_text || PyObject_SetAttrString(exception.get(), "code", code_text.get()) < 0 ||
        PyObject_SetAttrString(exception.get(), "terminal_events", terminal_events.get()) < 0) {
        return Ref();
    }
    return exception;
}

// Parameter, probability, PCM and overflow errors are the caller's input;
// the rest concern the session or the model.
const char* class_for(const WhisperVadError& error) {
    if (error.is<WhisperVadError::InvalidParameter>() || error.is<WhisperVadError::InvalidProbability>() ||
        error.is<WhisperVadError::InvalidPcm>() || error.is<WhisperVadError::Overflow>()) {
        return kValidationError;
    }
    return kRuntimeError;
}

Ref empty_list() { return Ref::steal(PyList_New(0)); }

}  // namespace

Ref failure_to_py(const WhisperVadFailure& failure) {
    const WhisperVadError& error = failure.error;
    return make_exception(class_for(error), error.display(), error.name(), events_to_py(failure.terminal_events));
}

Ref failure_to_py(const WhisperVadError& error) {
    return make_exception(class_for(error), error.display(), error.name(), empty_list());
}

Ref boundary_error(const char* code, const char* message) {
    return make_exception(kValidationError, message, code, empty_list());
}

Ref tap_error(const WhisperVadTapError& error) {
    const std::string_view code = whisper_code_name(error.code());
    return make_exception(kRuntimeError, error.display(), code, empty_list());
}

PyObject* raise_whisper_failure(const WhisperVadFailure& failure) { return raise_built(failure_to_py(failure)); }

PyObject* raise_whisper_failure(const WhisperVadError& error) { return raise_built(failure_to_py(error)); }

}  // namespace tonvik::py
