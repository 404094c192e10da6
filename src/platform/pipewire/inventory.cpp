#include "platform/pipewire/inventory.hpp"

#include <chrono>

#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/graph.hpp"
#include "platform/pipewire/graph_queries.hpp"
#include "platform/pipewire/proc_info.hpp"

namespace tonvik::pipewire {

namespace {
// Each of the two round trips; processes() as a whole must finish in 3 s.
constexpr std::chrono::milliseconds kRoundTripTimeout{1000};
}  // namespace

Result<GraphSnapshot> read_graph() {
    auto connection = Connection::acquire();
    if (!connection.ok()) return fail(std::move(connection).error());
    const std::shared_ptr<Connection> conn = std::move(connection).value();
    return read_graph(*conn);
}

Result<GraphSnapshot> read_graph(Connection& conn) {
    // The graph goes with the lock, before the connection may close.
    Connection::Lock lock(conn);
    auto graph = Graph::attach(conn);
    if (!graph.ok()) return fail(std::move(graph).error());
    if (auto settled = graph.value()->settle(kRoundTripTimeout); !settled.ok()) {
        return fail(std::move(settled).error().with_context(ErrorContext{Operation::Enumerate, {}, {}}));
    }
    return graph.value()->snapshot();
}

Result<std::vector<DeviceInfo>> list_output_devices() {
    auto graph = read_graph();
    if (!graph.ok()) return fail(std::move(graph).error());
    return list_outputs(graph.value());
}

Result<std::vector<ProcessInfo>> list_processes() {
    auto graph = read_graph();
    if (!graph.ok()) return fail(std::move(graph).error());
    return list_process_entries(graph.value(), &read_process_details);
}

}  // namespace tonvik::pipewire
