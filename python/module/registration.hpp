// What the module `tonvik` contains, in registration order. Each entry adds
// one name; the table in registration.cpp is the one place that lists them.
#pragma once

#include <span>

#include "python/binding/ref.hpp"

namespace tonvik::py {

struct ModuleEntry {
    const char* name;
    // The object to add under `name` (new reference), or null with an error set.
    Ref (*make)(PyObject* module, const char* name);
};

std::span<const ModuleEntry> module_entries();

// Adds every entry in order; stops at the first failure (error set, -1).
int register_module_contents(PyObject* module);

}  // namespace tonvik::py
