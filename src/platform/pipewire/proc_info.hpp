// What /proc tells about a process: its name and executable for the process
// inventory, and whether it still runs (a zombie no longer does).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pipewire/graph_queries.hpp"

namespace tonvik::pipewire {

// Name from /proc/<pid>/comm, executable = the last path component of
// /proc/<pid>/exe; nothing when the process does not exist.
std::optional<ProcessDetails> read_process_details(uint32_t pid);

// False once the process has exited, even while it waits to be reaped.
bool process_alive(uint32_t pid);

}  // namespace tonvik::pipewire
