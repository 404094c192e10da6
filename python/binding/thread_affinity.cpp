#include "python/binding/thread_affinity.hpp"

namespace tonvik::py {

bool ThreadAffinity::check(const char* type_name) const {
    if (on_owner_thread()) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s objects belong to the thread that created them; this one was used from another thread",
                 type_name);
    return false;
}

void report_leaked_on_foreign_thread(const char* type_name) {
    // Deallocation may happen while an exception is being raised: keep it.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Format(PyExc_RuntimeError,
                 "%s object released on a thread other than its creating thread; its native resources are leaked",
                 type_name);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

}  // namespace tonvik::py
