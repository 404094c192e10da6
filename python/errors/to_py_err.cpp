#include "python/errors/to_py_err.hpp"

#include "python/binding/convert.hpp"
#include "python/errors/error_objects.hpp"
#include "python/errors/errors_module.hpp"
#include "python/errors/kind_names.hpp"

namespace tonvik::py {

Ref to_py_err(Error error) {
    Ref cls = exception_class(exception_class_name(error.kind()));
    if (!cls) return Ref();
    Ref message = to_py(error.to_string());
    if (!message) return Ref();
    Ref audio_error = wrap_audio_error(std::move(error));
    if (!audio_error) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), message.get(), audio_error.get(), nullptr));
}

PyObject* raise_error(Error error) {
    Ref exception = to_py_err(std::move(error));
    if (exception) raise_exception(exception);
    return nullptr;
}

PyObject* raise_exception(const Ref& exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

}  // namespace tonvik::py
