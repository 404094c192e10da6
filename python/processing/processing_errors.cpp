#include "python/processing/processing_errors.hpp"

#include "python/binding/convert.hpp"

namespace tonvik::py {
namespace {

Ref make_exception(PyObject* cls, const std::string& text) {
    Ref message = to_py(text);
    if (!message) return message;
    return Ref::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
}

}  // namespace

Ref vad_err_to_py(const VadError& error) {
    PyObject* cls = PyExc_RuntimeError;
    switch (error.kind()) {
        case VadError::Kind::InvalidConfig:
        case VadError::Kind::InvalidPcm:
            cls = PyExc_ValueError;
            break;
        case VadError::Kind::ModelLoad:
        case VadError::Kind::Inference:
        case VadError::Kind::Resample:
        case VadError::Kind::Reset:
            cls = PyExc_RuntimeError;
            break;
    }
    return make_exception(cls, error.display());
}

Ref denoise_err_to_py(const DenoiseError& error) { return make_exception(PyExc_ValueError, error.message()); }

}  // namespace tonvik::py
