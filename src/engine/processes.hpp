// processes(): the platform's process inventory, run on a detached worker
// thread ("tonvik-processes") with a time limit, one enumeration at a time
// in the whole process.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "engine/platform_registry.hpp"

namespace tonvik {

// The capturable processes, the calling process excluded, ordered (active
// output first, then name, then pid). Waits at most 3 s.
Result<std::vector<ProcessInfo>> processes();

namespace detail {

// processes() over a given inventory and limit.
Result<std::vector<ProcessInfo>> enumerate_processes(ProcessInventory inventory, int64_t limit_ms);
// Whether an enumeration's worker is still running.
bool process_enumeration_in_flight();

}  // namespace detail

}  // namespace tonvik
