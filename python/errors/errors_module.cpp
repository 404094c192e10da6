#include "python/errors/errors_module.hpp"

#include "python/binding/once_cell.hpp"

namespace tonvik::py {
namespace {

constexpr const char* kModuleName = "_tonvik_errors";
constexpr const char* kFileName = "tonvik_errors.py";

// Runs the source in a fresh module and registers it. The module is made
// with PyModule_New rather than imported from code, so that it carries no
// made-up __file__ or __spec__.
PyObject* make_errors_module() {
    Ref module = Ref::steal(PyModule_New(kModuleName));
    if (!module) return nullptr;
    PyObject* globals = PyModule_GetDict(module.get());
    if (globals == nullptr) return nullptr;
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
    Ref code = Ref::steal(Py_CompileString(tonvik_errors_py_source, kFileName, Py_file_input));
    if (!code) return nullptr;
    Ref result = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
    if (!result) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr || PyDict_SetItemString(modules, kModuleName, module.get()) < 0) return nullptr;
    return module.release();
}

}  // namespace

PyObject* errors_module() {
    static OnceCell cell;
    return cell.get(make_errors_module);
}

Ref exception_class(const char* name) {
    PyObject* module = errors_module();
    if (module == nullptr) return Ref();
    return Ref::steal(PyObject_GetAttrString(module, name));
}

}  // namespace tonvik::py
