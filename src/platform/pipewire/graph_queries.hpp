// Decisions over a graph snapshot: who owns a node, which devices and
// processes to list, which application streams a capture takes in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"
#include "platform/pipewire/graph_types.hpp"

namespace tonvik::pipewire {

inline constexpr uint32_t kFallbackRate = 48000;
inline constexpr uint16_t kFallbackChannels = 2;

// Whether the owner of a node can be told yet: its info has arrived and,
// when the pid is not on the node itself, its client's info as well.
bool owner_known(const GraphSnapshot& graph, const NodeRecord& node);

// The pid of the process owning a node: application.process.id on the node
// (streams of PulseAudio clients carry it there), else on its client
// (native clients). Never the socket credentials, which name pipewire-pulse
// for every PulseAudio stream.
std::optional<uint32_t> owning_pid(const GraphSnapshot& graph, const NodeRecord& node);

// The nominal rate and channel count of a device node: its properties, else
// its format parameters, else 48000 Hz stereo.
NativeFormat nominal_format(const NodeRecord& node);

// A device as devices() lists it: id and name are the node name.
DeviceInfo device_info(const GraphSnapshot& graph, const NodeRecord& node);
// Input devices (Audio/Source nodes), then output devices (Audio/Sink), each
// in the order the daemon created them. Nodes without info are left out.
std::vector<DeviceInfo> list_microphones(const GraphSnapshot& graph);
std::vector<DeviceInfo> list_outputs(const GraphSnapshot& graph);

// The device node with this node name (sinks when `sink`, else sources).
const NodeRecord* find_device(const GraphSnapshot& graph, std::string_view name, bool sink);

// What the operating system tells about a process.
struct ProcessDetails {
    std::string name;
    std::optional<std::string> executable;
};
using ProcessReader = std::function<std::optional<ProcessDetails>(uint32_t pid)>;

// One raw entry per application output stream whose owner is known; the
// engine merges them per pid. Names come from the reader, else from the
// stream's application properties.
std::vector<ProcessInfo> list_process_entries(const GraphSnapshot& graph, const ProcessReader& read);

// Which application output streams a capture takes in: those of the given
// pids ("include"), or all but theirs ("exclude"), optionally only those
// linked to one device node.
struct LaneSelection {
    bool include = false;
    std::vector<uint32_t> pids;
    std::optional<uint32_t> device_node;
};
std::vector<uint32_t> select_lane_nodes(const GraphSnapshot& graph, const LaneSelection& selection);

// Whether a process owns at least one application output stream.
bool pid_has_output(const GraphSnapshot& graph, uint32_t pid);

}  // namespace tonvik::pipewire
