#include "python/encode/encode_error_to_py.hpp"

#include "python/binding/convert.hpp"

namespace tonvik::py {

Ref encode_err_to_py(const EncodeError& error) {
    PyObject* cls = PyExc_RuntimeError;
    switch (error.kind()) {
        case EncodeError::Kind::Io: cls = PyExc_OSError; break;
        case EncodeError::Kind::Unsupported: cls = PyExc_ValueError; break;
        case EncodeError::Kind::Encoder: cls = PyExc_RuntimeError; break;
    }
    Ref message = to_py(error.message());
    if (!message) return message;
    return Ref::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
}

}  // namespace tonvik::py
