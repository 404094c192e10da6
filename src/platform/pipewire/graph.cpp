/*
 * Builds a snapshot of the nodes, clients, links and default devices from PipeWire callbacks and
 * tells one listener about each change after the snapshot has it. on_global() records an object
 * and binds it where more is needed; the info, param and property callbacks of those binds then
 * fill in the record, and on_global_remove() takes it out again. Changes of devices or defaults
 * also start a delayed re-read: the timer makes a fresh metadata bind, and the round trip after it
 * applies the answers and puts that bind in place of the old one. All of this shares the snapshot
 * without a mutex of its own and depends on the loop lock.
 */
#include "platform/pipewire/graph.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <pipewire/extensions/metadata.h>
#include <spa/param/param.h>
#include <spa/utils/json.h>

#include "platform/pipewire/pod_format.hpp"

namespace tonvik::pipewire {

namespace {

// Chooses the event table in bind() and tells on_global_remove() that a metadata object went,
// which has no record of its own in the snapshot.
enum BoundKind { kNode = 0, kClient = 1, kMetadata = 2 };

// How long after the last change it saw a graph reads the defaults again:
// the session manager answers a change of devices or of the configured
// defaults within milliseconds; a burst of changes is read once, after it.
constexpr long kRereadDelayNs = 300'000'000;

// Accepts a missing dictionary, so the helpers below treat "no properties" and "no such key"
// alike.
const char* lookup(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

// An absent property becomes an empty string; callers that must tell the two apart use lookup()
// directly.
std::string lookup_string(const spa_dict* props, const char* key) {
    const char* v = lookup(props, key);
    return v ? std::string(v) : std::string();
}

// Strict parsing: "48000" gives 48000, while "48000 Hz", an empty string, or "4294967296" read as
// uint32_t give nothing. A number cut off at the first odd character would otherwise pass as
// valid.
template <class T>
std::optional<T> lookup_number(const spa_dict* props, const char* key) {
    const char* v = lookup(props, key);
    if (!v) return std::nullopt;
    std::string_view s(v);
    T out{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

std::optional<uint32_t> lookup_pid(const spa_dict* props, const char* key) {
    auto pid = lookup_number<uint32_t>(props, key);
    // A process id is a positive signed 32-bit number on Linux, so 0 and 2147483648 both count as
    // unknown.
    if (pid && (*pid == 0 || *pid > uint32_t(INT32_MAX))) return std::nullopt;
    return pid;
}

// Nodes of other classes, or without one, are never recorded, so later events about their ids find
// nothing. The views compare the text, not the pointers.
bool wanted_node_class(const char* media_class) {
    if (!media_class) return false;
    std::string_view c(media_class);
    return c == media_class::kSink || c == media_class::kSource || c == media_class::kVirtualSource ||
           c == media_class::kOutputStream;
}

}  // namespace

// Walks the object key by key: for {"other": 1, "name": "x"} it skips the 1, reads the next key
// and returns x. Text that is not an object gives nothing.
std::optional<std::string> parse_default_name(const char* json) {
    if (!json) return std::nullopt;
    spa_json it[2];
    spa_json_init(&it[0], json, std::strlen(json));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return std::nullopt;
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            const char* value = nullptr;
            const int len = spa_json_next(&it[1], &value);
            // A number, null or nested object under "name" is refused, not turned into text.
            if (len <= 0 || !spa_json_is_string(value, len)) return std::nullopt;
            // Decoding drops the quotes and never lengthens the text, so the token's length plus a
            // terminator is enough: "abc" with its quotes is 5 characters, gets 6 bytes and yields
            // 3.
            std::string out(size_t(len) + 1, '\0');
            if (spa_json_parse_stringn(value, len, out.data(), int(out.size())) <= 0) return std::nullopt;
            out.resize(std::strlen(out.c_str()));
            // An empty name counts as no default, so the snapshot never holds an empty one.
            if (out.empty()) return std::nullopt;
            return out;
        }
        // The value has to be consumed, or the loop would take it for the next key.
        const char* skip = nullptr;
        if (spa_json_next(&it[1], &skip) <= 0) return std::nullopt;
    }
    return std::nullopt;
}

// One bound object and the context its callbacks receive. PipeWire keeps the address of both the
// struct and its hook, so it lives on the heap and only the owning pointer moves between maps.
struct Graph::Bound {
    Graph* graph = nullptr;
    uint32_t id = 0;
    int kind = kNode;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    // A metadata object's fresh bind being re-read: what its answers say
    // of the defaults so far, applied once its round trip comes back.
    bool rereading = false;
    // Filled only while re-reading. One that no answer mentions stays empty, which finish_reread()
    // applies as "no default".
    std::optional<std::string> sink, source;

    ~Bound() {
        // The hook is linked into the proxy's listener list and must leave it before the proxy is
        // destroyed.
        spa_hook_remove(&listener);
        if (proxy) pw_proxy_destroy(proxy);
    }
};

Graph::Graph(Connection& connection, Listener listener) : connection_(connection), listener_(std::move(listener)) {}

// An early return destroys the half-built graph; the destructor checks each part for having been
// set up.
Result<std::unique_ptr<Graph>> Graph::attach(Connection& connection, Listener listener) {
    std::unique_ptr<Graph> g(new Graph(connection, std::move(listener)));
    g->registry_ = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
    if (!g->registry_) {
        return fail(Error::backend("PipeWire registry unavailable: " + std::string(std::strerror(errno))));
    }
    // PipeWire keeps a pointer to the table instead of copying it, so it must outlive each graph,
    // hence static. Callbacks left out stay null and are not called.
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &Graph::on_global;
        e.global_remove = &Graph::on_global_remove;
        return e;
    }();
    pw_registry_add_listener(g->registry_, &g->registry_listener_, &events, g.get());
    Graph* raw = g.get();
    // Created idle; schedule_reread() sets it going.
    g->reread_timer_ = pw_loop_add_timer(
        connection.loop(), [](void* data, uint64_t) { static_cast<Graph*>(data)->start_reread(); }, raw);
    if (!g->reread_timer_) {
        return fail(Error::backend("PipeWire loop timer unavailable: " + std::string(std::strerror(errno))));
    }
    // Hears the end of every round trip on the connection, not just this graph's; finish_reread()
    // sorts them out by number.
    g->done_listener_ = connection.add_listener({}, [raw](int seq) { raw->finish_reread(seq); });
    return g;
}

// The done listener and the timer go first, since either could call back into the graph. The bound
// proxies follow, and the registry they came from goes last.
Graph::~Graph() {
    if (done_listener_) connection_.remove_listener(done_listener_);
    if (reread_timer_) pw_loop_destroy_source(connection_.loop(), reread_timer_);
    rereading_.clear();
    bound_.clear();
    if (registry_) {
        spa_hook_remove(&registry_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
}

Result<void> Graph::settle(std::chrono::milliseconds timeout) {
    // The first round trip delivers every global (and binds them); the
    // second delivers the info of everything bound during the first.
    if (auto r = connection_.sync(timeout); !r.ok()) return r;
    return connection_.sync(timeout);
}

// Runs the listener at once, on the calling thread. The snapshot must already be up to date here,
// because listeners read the new values from it.
void Graph::notify(GraphChangeKind kind, uint32_t id, const NodeRecord* node) {
    if (listener_) listener_(GraphChange{kind, id, node});
}

void Graph::on_global(void* data, uint32_t id, uint32_t /*permissions*/, const char* type, uint32_t /*version*/,
                      const spa_dict* props) {
    auto* self = static_cast<Graph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        if (!wanted_node_class(lookup(props, PW_KEY_MEDIA_CLASS))) return;
        NodeRecord rec;
        rec.id = id;
        // The registry announces only some of a node's properties; on_node_info() completes the
        // record. No NodeReady is sent from here for that reason.
        rec.serial = lookup_number<uint64_t>(props, PW_KEY_OBJECT_SERIAL).value_or(0);
        rec.name = lookup_string(props, PW_KEY_NODE_NAME);
        rec.description = lookup_string(props, PW_KEY_NODE_DESCRIPTION);
        rec.media_class = lookup_string(props, PW_KEY_MEDIA_CLASS);
        rec.client_id = lookup_number<uint32_t>(props, PW_KEY_CLIENT_ID);
        // Stored before binding: bind() looks the record up to decide whether to subscribe to
        // formats, and would otherwise find an empty one.
        self->snapshot_.nodes[id] = std::move(rec);
        if (auto b = self->bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, kNode)) self->bound_[id] = std::move(b);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        ClientRecord rec;
        rec.id = id;
        self->snapshot_.clients[id] = rec;
        // If the bind fails the client stays in the snapshot without info, so its removal is still
        // noticed.
        if (auto b = self->bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, kClient)) {
            self->bound_[id] = std::move(b);
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        auto out = lookup_number<uint32_t>(props, PW_KEY_LINK_OUTPUT_NODE);
        auto in = lookup_number<uint32_t>(props, PW_KEY_LINK_INPUT_NODE);
        // A link is of use only with both ends known; one without them is not recorded, and its
        // removal is then silent too.
        if (!out || !in) return;
        self->snapshot_.links[id] = LinkRecord{id, *out, *in};
        self->notify(GraphChangeKind::LinkAdded, id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = lookup(props, "metadata.name");
        // Other metadata objects exist beside this one and say nothing about default devices.
        if (!name || std::strcmp(name, "default") != 0) return;
        self->snapshot_.has_default_metadata = true;
        if (auto b = self->bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, kMetadata)) {
            self->bound_[id] = std::move(b);
        }
    }
}

// Serves first binds and re-reads alike, and leaves it to the caller which map owns the result.
// Returns null when no proxy could be made.
std::unique_ptr<Graph::Bound> Graph::bind(uint32_t id, const char* type, uint32_t version, int kind) {
    auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
    if (!proxy) return nullptr;
    auto b = std::make_unique<Bound>();
    b->graph = this;
    b->id = id;
    b->kind = kind;
    b->proxy = proxy;
    if (kind == kNode) {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = &Graph::on_node_info;
            e.param = &Graph::on_node_param;
            return e;
        }();
        pw_proxy_add_object_listener(proxy, &b->listener, &events, b.get());
        const NodeRecord& rec = snapshot_.nodes[id];
        if (rec.is_sink() || rec.is_source()) {
            // Asks for the offered formats and the current one, and for news of both later.
            // Application streams are left out, as only devices are read this way.
            uint32_t ids[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(proxy), ids, 2);
        }
    } else if (kind == kClient) {
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = &Graph::on_client_info;
            return e;
        }();
        pw_proxy_add_object_listener(proxy, &b->listener, &events, b.get());
    } else {
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &Graph::on_metadata_property;
            return e;
        }();
        pw_proxy_add_object_listener(proxy, &b->listener, &events, b.get());
    }
    return b;
}

void Graph::on_global_remove(void* data, uint32_t id) {
    auto* self = static_cast<Graph*>(data);
    // Ids are unique across object types, so one lookup finds the bind. The kind is saved before
    // the erase destroys it.
    auto bound = self->bound_.find(id);
    int kind = -1;
    if (bound != self->bound_.end()) {
        kind = bound->second->kind;
        self->bound_.erase(bound);
    }
    // A re-read of a vanished object must not be applied, so its fresh bind goes as well.
    self->rereading_.erase(id);
    if (auto n = self->snapshot_.nodes.find(id); n != self->snapshot_.nodes.end()) {
        // Moved out before the erase so that the listener can still read the record while the
        // snapshot no longer lists it.
        const NodeRecord removed = std::move(n->second);
        self->snapshot_.nodes.erase(n);
        if (removed.is_sink() || removed.is_source()) self->schedule_reread();
        // A node that never reported its info was never announced as ready, so its going is not
        // announced either.
        if (removed.has_info) self->notify(GraphChangeKind::NodeRemoved, id, &removed);
    } else if (self->snapshot_.clients.erase(id) > 0) {
        self->notify(GraphChangeKind::ClientRemoved, id);
    } else if (self->snapshot_.links.erase(id) > 0) {
        self->notify(GraphChangeKind::LinkRemoved, id);
    } else if (kind == kMetadata) {
        // The session manager went away with its defaults.
        self->snapshot_.has_default_metadata = false;
        // Only a default that was set is reported as changed; clearing an empty one would be no
        // news.
        if (self->snapshot_.default_sink) {
            self->snapshot_.default_sink.reset();
            self->notify(GraphChangeKind::DefaultSinkChanged, 0);
        }
        if (self->snapshot_.default_source) {
            self->snapshot_.default_source.reset();
            self->notify(GraphChangeKind::DefaultSourceChanged, 0);
        }
    }
}

void Graph::on_node_info(void* data, const pw_node_info* info) {
    auto* b = static_cast<Bound*>(data);
    Graph* self = b->graph;
    // Looked up by id each time, since the bind keeps no pointer to the record.
    auto it = self->snapshot_.nodes.find(b->id);
    if (it == self->snapshot_.nodes.end()) return;
    NodeRecord& rec = it->second;
    // The mask says which parts of the info are news; the rest is left as recorded.
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
        const spa_dict* p = info->props;
        // The serial, names, class and client keep the value from the registry when this info
        // lacks them. The application fields below are overwritten either way, so a property that
        // disappeared is cleared.
        if (auto serial = lookup_number<uint64_t>(p, PW_KEY_OBJECT_SERIAL)) rec.serial = *serial;
        if (const char* v = lookup(p, PW_KEY_NODE_NAME)) rec.name = v;
        if (const char* v = lookup(p, PW_KEY_NODE_DESCRIPTION)) rec.description = v;
        if (const char* v = lookup(p, PW_KEY_MEDIA_CLASS)) rec.media_class = v;
        if (auto client = lookup_number<uint32_t>(p, PW_KEY_CLIENT_ID)) rec.client_id = client;
        rec.app_pid = lookup_pid(p, PW_KEY_APP_PROCESS_ID);
        rec.app_name = lookup_string(p, PW_KEY_APP_NAME);
        rec.app_binary = lookup_string(p, PW_KEY_APP_PROCESS_BINARY);
        rec.media_name = lookup_string(p, PW_KEY_MEDIA_NAME);
        rec.prop_rate = lookup_number<uint32_t>(p, "audio.rate").value_or(0);
        // Capped before narrowing: 70000 becomes 65535, where a plain cast would wrap to 4464.
        rec.prop_channels = uint16_t(std::min<uint32_t>(lookup_number<uint32_t>(p, "audio.channels").value_or(0), 65535));
    }
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) rec.state = NodeState(info->state);
    // Read before the flag is set, so the first info gives NodeReady and each later one
    // NodeChanged.
    const bool first = !rec.has_info;
    rec.has_info = true;
    if (first && (rec.is_sink() || rec.is_source())) self->schedule_reread();
    self->notify(first ? GraphChangeKind::NodeReady : GraphChangeKind::NodeChanged, rec.id, &rec);
}

void Graph::on_node_param(void* data, int /*seq*/, uint32_t id, uint32_t /*index*/, uint32_t /*next*/,
                          const spa_pod* param) {
    auto* b = static_cast<Bound*>(data);
    Graph* self = b->graph;
    auto it = self->snapshot_.nodes.find(b->id);
    if (it == self->snapshot_.nodes.end()) return;
    NodeRecord& rec = it->second;
    // An offer of 48000 fills an empty rate, a current format of 44100 replaces it, and a later
    // offer of 48000 is ignored because the rate is no longer 0. A value of 0 never overwrites a
    // known one. The channel count follows the same rule.
    const AudioFields f = read_audio_fields(param);
    // The current format, when there is one, wins over the offered default.
    if (id == SPA_PARAM_Format || rec.param_rate == 0) {
        if (f.rate > 0) rec.param_rate = f.rate;
    }
    if (id == SPA_PARAM_Format || rec.param_channels == 0) {
        if (f.channels > 0) rec.param_channels = uint16_t(std::min<uint32_t>(f.channels, 65535));
    }
    // Before the first info the values are only stored; NodeReady then carries them.
    if (rec.has_info) self->notify(GraphChangeKind::NodeChanged, rec.id, &rec);
}

void Graph::on_client_info(void* data, const pw_client_info* info) {
    auto* b = static_cast<Bound*>(data);
    Graph* self = b->graph;
    auto it = self->snapshot_.clients.find(b->id);
    if (it == self->snapshot_.clients.end()) return;
    ClientRecord& rec = it->second;
    // Fields missing from the new properties are cleared, not kept.
    if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) {
        rec.app_pid = lookup_pid(info->props, PW_KEY_APP_PROCESS_ID);
        rec.app_name = lookup_string(info->props, PW_KEY_APP_NAME);
        rec.app_binary = lookup_string(info->props, PW_KEY_APP_PROCESS_BINARY);
    }
    rec.has_info = true;
    // The first info is reported as ClientChanged too; clients have no separate "ready" change.
    self->notify(GraphChangeKind::ClientChanged, rec.id);
}

int Graph::on_metadata_property(void* data, uint32_t subject, const char* key, const char* /*type*/,
                                const char* value) {
    auto* b = static_cast<Bound*>(data);
    Graph* self = b->graph;
    // The defaults are properties of the core's id; entries about other objects are ignored.
    if (subject != PW_ID_CORE) return 0;
    const bool all = key == nullptr;  // every property of the subject was removed
    // Testing `all` first also keeps strcmp() away from a null key.
    const bool sink = all || std::strcmp(key, "default.audio.sink") == 0;
    const bool source = all || std::strcmp(key, "default.audio.source") == 0;
    // Collected and not applied, so that listeners don't see a half-read state.
    if (b->rereading) {
        if (sink) b->sink = parse_default_name(value);
        if (source) b->source = parse_default_name(value);
        return 0;
    }
    GraphSnapshot& snap = self->snapshot_;
    // A null value means the property was removed; it parses to nothing and clears the default.
    if (sink) self->set_default(snap.default_sink, GraphChangeKind::DefaultSinkChanged, parse_default_name(value));
    if (source) self->set_default(snap.default_source, GraphChangeKind::DefaultSourceChanged, parse_default_name(value));
    // Any change, the configured defaults' too, may be followed by the
    // session manager's own, which may not reach this bind.
    self->schedule_reread();
    return 0;
}

// Equal values stop here, which keeps a re-read that found nothing new silent. `slot` must be the
// snapshot field that `kind` speaks of, since listeners read it there.
void Graph::set_default(std::optional<std::string>& slot, GraphChangeKind kind, std::optional<std::string> value) {
    if (value == slot) return;
    slot = std::move(value);
    notify(kind, 0);
}

// Fires once, and each call starts the wait anew: changes at 0, 100 and 250 ms lead to a single
// read at 550 ms. The delay sits in the nanosecond field alone, so it must stay below one second.
void Graph::schedule_reread() {
    timespec delay{0, kRereadDelayNs};
    timespec once{0, 0};
    pw_loop_update_timer(connection_.loop(), reread_timer_, &delay, &once, false);
}

void Graph::start_reread() {
    // Starting again now would replace binds whose answers are still on their way, so the timer is
    // set once more.
    if (!rereading_.empty()) {  // the last one has not come back yet
        schedule_reread();
        return;
    }
    // The fresh binds go into their own map, and the existing ones keep reporting changes
    // meanwhile.
    for (const auto& [id, b] : bound_) {
        if (b->kind != kMetadata) continue;
        if (auto fresh = bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, kMetadata)) {
            fresh->rereading = true;
            rereading_[id] = std::move(fresh);
        }
    }
    if (rereading_.empty()) return;
    // The daemon reads nothing more of this client until the metadata's
    // owner has answered the binds, so the round trip comes back after
    // the whole current state has.
    reread_seq_ = connection_.request_sync();
    // Without a round trip nothing would ever finish this re-read, and the check at the top would
    // put off all later ones.
    if (reread_seq_ < 0) rereading_.clear();
}

void Graph::finish_reread(int seq) {
    // Round trips asked for earlier also end here: with 12 awaited, 11 is ignored and 12 or a
    // later one finishes the re-read.
    if (rereading_.empty() || seq < reread_seq_) return;
    std::map<uint32_t, std::unique_ptr<Bound>> fresh;
    // Emptied before any listener runs, so the re-read already counts as finished by then.
    fresh.swap(rereading_);
    for (auto& [id, b] : fresh) {
        auto old = bound_.find(id);
        if (old == bound_.end()) continue;
        // From now on its property events are applied directly instead of being collected.
        b->rereading = false;
        set_default(snapshot_.default_sink, GraphChangeKind::DefaultSinkChanged, std::move(b->sink));
        set_default(snapshot_.default_source, GraphChangeKind::DefaultSourceChanged, std::move(b->source));
        old->second = std::move(b);  // from here on the fresh bind is followed
    }
}

}  // namespace tonvik::pipewire
