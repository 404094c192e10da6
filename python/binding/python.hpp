// The one include of the CPython headers for the module: it is built on the
// stable ABI only, so every use of a non-limited API fails to compile.
#pragma once

#ifndef Py_LIMITED_API
#error "the tonvik module is built on the limited API: define Py_LIMITED_API"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
