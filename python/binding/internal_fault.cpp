#include "python/binding/internal_fault.hpp"

#include "python/binding/once_cell.hpp"

namespace tonvik::py {

PyObject* internal_error_class() {
    static OnceCell cell;
    return cell.get([] {
        return PyErr_NewExceptionWithDoc(
            "tonvik_runtime.InternalError",
            "A fault inside the tonvik extension module (a broken internal invariant). "
            "Derived from BaseException so that ordinary exception handlers do not hide it.",
            PyExc_BaseException, nullptr);
    });
}

void raise_internal_fault(const char* what) noexcept {
    PyObject* cls = internal_error_class();
    if (cls == nullptr) {
        PyErr_Clear();
        cls = PyExc_SystemError;
    }
    PyErr_Format(cls, "internal error: %s", what);
}

}  // namespace tonvik::py
