// The PipeWire inventories: input and output devices, and the processes that
// own application output streams. Each call reads the graph over the
// process's shared connection.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "platform/pipewire/graph_types.hpp"

namespace tonvik::pipewire {

class Connection;

// A settled snapshot of the graph; a daemon that cannot be reached is a
// Backend error saying so.
Result<GraphSnapshot> read_graph();
// The same on a connection the caller holds (its loop lock not held).
Result<GraphSnapshot> read_graph(Connection& connection);

Result<std::vector<DeviceInfo>> list_output_devices();
// Raw entries (one per output stream); the engine merges and orders them.
Result<std::vector<ProcessInfo>> list_processes();

}  // namespace tonvik::pipewire
