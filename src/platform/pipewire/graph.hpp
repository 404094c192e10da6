// A live model of the PipeWire graph over one connection: it follows the
// registry, binds the nodes and clients it needs to read their properties
// and state, follows the links between nodes and the "default" metadata, and
// tells a listener about every change. It lives on the connection's loop
// thread: create, read and destroy it with the loop lock held.
//
// The daemon does not pass every metadata change to every listener: while
// any client's bind of a metadata object waits for the owner's answer, the
// changes the owner makes go only to the clients still binding. So a change
// of the defaults made at such a moment never reaches a graph bound before.
// The graph therefore reads the defaults again (a fresh bind, whose first
// answer is the whole current state) a moment after each change it sees of
// the defaults or of the devices, the moments at which the session manager
// changes the defaults itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <pipewire/pipewire.h>

#include "core/result.hpp"
#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/graph_types.hpp"

namespace tonvik::pipewire {

enum class GraphChangeKind : uint8_t {
    NodeReady,       // a node's first info arrived
    NodeChanged,     // its properties, state or format changed
    NodeRemoved,     // `node` is the record as it was
    ClientChanged,   // a client's info arrived or changed
    ClientRemoved,
    LinkAdded,
    LinkRemoved,
    DefaultSinkChanged,    // snapshot().default_sink is the new value
    DefaultSourceChanged,  // snapshot().default_source is the new value
};

struct GraphChange {
    GraphChangeKind kind;
    uint32_t id = 0;
    const NodeRecord* node = nullptr;  // for the node changes; valid during the call only
};

class Graph {
public:
    using Listener = std::function<void(const GraphChange&)>;

    // With the loop lock held. The listener runs on the loop thread.
    static Result<std::unique_ptr<Graph>> attach(Connection& connection, Listener listener = {});
    // With the loop lock held (or the loop stopped).
    ~Graph();

    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // With the loop lock held, not on the loop thread: waits until every
    // object announced so far has been bound and has reported its info.
    Result<void> settle(std::chrono::milliseconds timeout);

    const GraphSnapshot& snapshot() const { return snapshot_; }

private:
    struct Bound;
    Graph(Connection& connection, Listener listener);

    static void on_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                          const spa_dict* props);
    static void on_global_remove(void* data, uint32_t id);
    static void on_node_info(void* data, const pw_node_info* info);
    static void on_node_param(void* data, int seq, uint32_t id, uint32_t index, uint32_t next, const spa_pod* param);
    static void on_client_info(void* data, const pw_client_info* info);
    static int on_metadata_property(void* data, uint32_t subject, const char* key, const char* type,
                                    const char* value);

    std::unique_ptr<Bound> bind(uint32_t id, const char* type, uint32_t version, int kind);
    void notify(GraphChangeKind kind, uint32_t id, const NodeRecord* node = nullptr);
    void set_default(std::optional<std::string>& slot, GraphChangeKind kind, std::optional<std::string> value);

    // The re-reading of the defaults (see above): scheduled after a change,
    // started by the timer, finished by the round trip that follows the
    // fresh binds.
    void schedule_reread();
    void start_reread();
    void finish_reread(int seq);

    Connection& connection_;
    Listener listener_;
    pw_registry* registry_ = nullptr;
    spa_hook registry_listener_{};
    std::map<uint32_t, std::unique_ptr<Bound>> bound_;
    // Fresh binds of the "default" metadata objects being re-read, by id.
    std::map<uint32_t, std::unique_ptr<Bound>> rereading_;
    int reread_seq_ = 0;
    spa_source* reread_timer_ = nullptr;
    uint64_t done_listener_ = 0;
    GraphSnapshot snapshot_;
};

// The node name a default-device metadata value names: the value is JSON
// {"name": "..."}; nothing for an absent or malformed value.
std::optional<std::string> parse_default_name(const char* json);

}  // namespace tonvik::pipewire
