// The module functions devices(), processes() and watch_devices(): the
// engine's inventories and its device watcher, as Python objects.
#pragma once

#include "python/binding/python.hpp"

namespace tonvik::py {

// The functions' definitions (static storage).
PyMethodDef* devices_def();
PyMethodDef* processes_def();
PyMethodDef* watch_devices_def();

}  // namespace tonvik::py
