#include "python/binding/convert.hpp"

namespace tonvik::py {

Ref to_py(std::string_view text) {
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref to_py_u64(uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref to_py_i64(int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref to_py_float(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
Ref to_py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Ref to_py_optional(const std::optional<std::string_view>& text) { return text ? to_py(*text) : none(); }

Ref new_dict() { return Ref::steal(PyDict_New()); }

bool dict_set(PyObject* dict, const char* key, const Ref& value) {
    if (!value) return false;
    return PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace tonvik::py
