/*
 * Follows the devices of one PipeWire connection at a time and turns changes of its graph into
 * events that poll_event() takes from a queue. start() records what is already there and arms the
 * first attachment; from then on the loop thread feeds on_change(), which pushes events and keeps
 * the record of what was reported. When the connection breaks, a DaemonReturn on the old loop
 * builds a second attachment, and take_over() reports the differences from that record before
 * swapping it in. Where both are needed, a loop lock is taken before attachments_mutex_ or mutex_,
 * so stop() empties the attachments under the mutex and tears them down after releasing it.
 */
#include "platform/pipewire/device_watch.hpp"

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/thread_spawn.hpp"
#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/daemon_return.hpp"
#include "platform/pipewire/graph.hpp"
#include "platform/pipewire/graph_queries.hpp"

namespace tonvik::pipewire {

namespace {

// Graph::settle() gives this to each of its two round trips, so one attach can wait about two
// seconds.
constexpr std::chrono::milliseconds kSettleTimeout{1000};

// The graph also holds application output streams, which are not devices and must be filtered out
// here.
bool is_device(const NodeRecord& node) { return node.is_sink() || node.is_source(); }

// Names are compared, not ids, because a restarted daemon hands out new ids. The direction is part
// of the key so that an output and an input of the same name stay two devices.
std::pair<bool, std::string> device_key(const NodeRecord& node) { return {node.is_sink(), node.name}; }

}  // namespace

// The connection is declared first and so destroyed last: the graph and the DaemonReturn both work
// on it by reference.
struct PipeWireDeviceWatch::Attachment {
    std::shared_ptr<Connection> connection;
    std::unique_ptr<Graph> graph;
    bool armed = false;  // with the loop lock: changes are reported
    // Zero means that no listener is registered; detach() relies on it.
    uint64_t listener = 0;
    // Set by the loss listener on the first -EPIPE; being non-null also keeps a second one from
    // starting another watch.
    std::unique_ptr<DaemonReturn> daemon_return;
};

PipeWireDeviceWatch::PipeWireDeviceWatch(size_t capacity) : queue_(capacity) {}

Result<std::unique_ptr<DeviceWatchBackend>> PipeWireDeviceWatch::start(size_t capacity) {
    std::unique_ptr<PipeWireDeviceWatch> w(new PipeWireDeviceWatch(capacity));
    auto connection = Connection::acquire();
    if (!connection.ok()) return fail(std::move(connection).error());
    auto attached = w->attach(std::move(connection).value());
    if (!attached.ok()) return fail(std::move(attached).error());
    std::unique_ptr<Attachment> first = std::move(attached).value();
    {
        // attach() has let go of the lock, so changes may have reached the snapshot since. Reading
        // it and arming under one lock leaves no gap in which a change is neither recorded nor
        // reported.
        Connection::Lock lock(*first->connection);
        // What the first graph holds is where watching starts, not news.
        const GraphSnapshot& snap = first->graph->snapshot();
        // Filled without mutex_: on_change() returns early until the attachment is armed, and the
        // caller has no watcher to poll yet.
        for (const auto& [id, node] : snap.nodes) {
            if (is_device(node)) w->present_.insert(device_key(node));
        }
        w->default_sink_ = snap.default_sink;
        w->default_source_ = snap.default_source;
        first->armed = true;
        w->watch_for_loss(*first);
        // Before the loop can run the loss listener, which replaces it.
        std::lock_guard guard(w->attachments_mutex_);
        w->current_ = std::move(first);
    }
    return std::unique_ptr<DeviceWatchBackend>(std::move(w));
}

// A second stop() finds no attachments left and does nothing.
PipeWireDeviceWatch::~PipeWireDeviceWatch() { stop(); }

// Takes the loop lock itself and returns an unarmed attachment. The callback keeps the raw
// pointer, which stays valid when the unique_ptr is moved. Changes that arrive while settling stop
// at the armed check, before on_change() touches a graph pointer that may not be set yet.
Result<std::unique_ptr<PipeWireDeviceWatch::Attachment>> PipeWireDeviceWatch::attach(
    std::shared_ptr<Connection> connection) {
    auto a = std::make_unique<Attachment>();
    a->connection = std::move(connection);
    Connection::Lock lock(*a->connection);
    Attachment* raw = a.get();
    auto graph = Graph::attach(*a->connection, [this, raw](const GraphChange& c) { on_change(*raw, c); });
    if (!graph.ok()) return fail(std::move(graph).error());
    a->graph = std::move(graph).value();
    if (auto settled = a->graph->settle(kSettleTimeout); !settled.ok()) {
        // The lock is released before `a` is destroyed, so the graph has to go here, while it is
        // still held.
        a->graph.reset();
        return fail(std::move(settled).error());
    }
    return a;
}

// With A and M reported before and A and B in the new graph, this queues "removed" for M, then
// "added" for B, and nothing for A. A device that came back under its old name and direction
// before the graph settled therefore causes no event.
void PipeWireDeviceWatch::arm(Attachment& attachment) {
    const GraphSnapshot& snap = attachment.graph->snapshot();
    std::set<std::pair<bool, std::string>> now;
    for (const auto& [id, node] : snap.nodes) {
        if (is_device(node)) now.insert(device_key(node));
    }
    std::lock_guard lock(mutex_);
    for (const auto& key : present_) {
        if (!now.count(key)) queue_.push(DeviceEvent::removed(key.second));
    }
    for (const auto& [id, node] : snap.nodes) {
        if (is_device(node) && !present_.count(device_key(node))) queue_.push(DeviceEvent::added(device_info(snap, node)));
    }
    present_ = std::move(now);
    if (snap.default_sink != default_sink_) {
        queue_.push(snap.default_sink ? DeviceEvent::default_changed(*snap.default_sink, SourceKind::System)
                                      : DeviceEvent::default_cleared(SourceKind::System));
        default_sink_ = snap.default_sink;
    }
    if (snap.default_source != default_source_) {
        queue_.push(snap.default_source ? DeviceEvent::default_changed(*snap.default_source, SourceKind::Mic)
                                        : DeviceEvent::default_cleared(SourceKind::Mic));
        default_source_ = snap.default_source;
    }
    // Still under the loop lock, so the next change comes through on_change() and follows the
    // differences queued above.
    attachment.armed = true;
}

void PipeWireDeviceWatch::watch_for_loss(Attachment& attachment) {
    Attachment* a = &attachment;
    attachment.listener = attachment.connection->add_listener(
        [this, a](int res, const std::string&) {
            // -EPIPE is how PipeWire reports a broken connection; other errors leave the
            // attachment as it is.
            if (res != -EPIPE || a->daemon_return) return;
            a->daemon_return = std::make_unique<DaemonReturn>(
                *a->connection, [this] { take_over(); }, [this] { return reattach_when_back(); });
        },
        {});
}

bool PipeWireDeviceWatch::reattach_when_back() {
    {
        std::lock_guard lock(attachments_mutex_);
        if (stopped_) return false;
    }
    auto connection = Connection::acquire();
    if (!connection.ok()) return false;
    auto attached = attach(std::move(connection).value());
    if (!attached.ok()) return false;
    // Kept unarmed: its changes only update its own snapshot until take_over() compares it with
    // what was reported.
    pending_ = std::move(attached).value();
    return true;
}

void PipeWireDeviceWatch::take_over() {
    std::unique_ptr<Attachment> fresh = std::move(pending_);
    if (!fresh) return;
    std::unique_ptr<Attachment> replaced;
    {
        Connection::Lock lock(*fresh->connection);
        std::lock_guard guard(attachments_mutex_);
        // stop() may have run since reattach_when_back() looked. It could not see this attachment,
        // so it is torn down here.
        if (stopped_) {
            detach(*fresh);
        } else {
            arm(*fresh);
            watch_for_loss(*fresh);
            // This runs on the broken connection's loop thread with its
            // lock: the old graph says nothing more from here on.
            if (current_) current_->armed = false;
            replaced = std::move(current_);
            current_ = std::move(fresh);
        }
    }
    fresh.reset();  // when stopped meanwhile: its connection is let go of without its lock
    // Called after both locks are released, because retire() may lock attachments_mutex_ itself.
    if (replaced) retire(std::move(replaced));
}

void PipeWireDeviceWatch::retire(std::unique_ptr<Attachment> attachment) {
    // Neither this loop thread (the last user of a connection closes it by
    // joining its loop thread) nor the watcher's own thread (poll_event
    // does not wait) can tear it down: a short thread of its own does.
    Attachment* raw = attachment.release();
    auto spawned = base::spawn_named_thread("tonvik-pw-drop", [raw] {
        std::unique_ptr<Attachment> owned(raw);
        {
            Connection::Lock lock(*owned->connection);
            detach(*owned);
        }
        // Outside the lock's scope, since this can destroy the connection the lock refers to.
        owned.reset();
    });
    if (spawned.ok()) {
        spawned.value().detach();
        return;
    }
    // Without a thread it waits for stop().
    std::lock_guard guard(attachments_mutex_);
    // Takes back the ownership released above; the attachment is already disarmed and stays silent
    // until then.
    retired_.emplace_back(raw);
}

// The listener goes first so that it cannot create another DaemonReturn. The connection is left
// for the caller to drop once the lock is released. Calling this twice does no harm.
void PipeWireDeviceWatch::detach(Attachment& attachment) {
    if (attachment.listener) attachment.connection->remove_listener(attachment.listener);
    attachment.listener = 0;
    attachment.daemon_return.reset();
    attachment.graph.reset();
    attachment.armed = false;
}

void PipeWireDeviceWatch::stop() {
    std::vector<std::unique_ptr<Attachment>> attachments;
    {
        std::lock_guard lock(attachments_mutex_);
        stopped_ = true;
        attachments.swap(retired_);
        attachments.push_back(std::move(current_));
    }
    // Done without attachments_mutex_: take_over() holds a loop lock while it waits for that
    // mutex, so the opposite order here could deadlock.
    for (auto& a : attachments) {
        if (!a) continue;
        {
            Connection::Lock lock(*a->connection);
            detach(*a);
        }
        a.reset();
    }
}

// Needs only mutex_, so polling does not wait for a loop lock.
std::optional<DeviceEvent> PipeWireDeviceWatch::poll_event() {
    std::lock_guard lock(mutex_);
    return queue_.pop();
}

// Each case updates the record together with the queue, because arm() later compares a new graph
// against that record.
void PipeWireDeviceWatch::on_change(Attachment& attachment, const GraphChange& change) {
    if (!attachment.armed) return;
    const GraphSnapshot& snap = attachment.graph->snapshot();
    std::lock_guard lock(mutex_);
    switch (change.kind) {
        case GraphChangeKind::NodeReady:
            if (is_device(*change.node)) {
                queue_.push(DeviceEvent::added(device_info(snap, *change.node)));
                present_.insert(device_key(*change.node));
            }
            break;
        case GraphChangeKind::NodeRemoved:
            if (is_device(*change.node)) {
                // The node has already left the snapshot; the change carries its last record.
                queue_.push(DeviceEvent::removed(change.node->name));
                present_.erase(device_key(*change.node));
            }
            break;
        case GraphChangeKind::DefaultSinkChanged:
            queue_.push(snap.default_sink ? DeviceEvent::default_changed(*snap.default_sink, SourceKind::System)
                                          : DeviceEvent::default_cleared(SourceKind::System));
            default_sink_ = snap.default_sink;
            break;
        case GraphChangeKind::DefaultSourceChanged:
            queue_.push(snap.default_source ? DeviceEvent::default_changed(*snap.default_source, SourceKind::Mic)
                                            : DeviceEvent::default_cleared(SourceKind::Mic));
            default_source_ = snap.default_source;
            break;
        // Client, link and node property changes mean nothing to a device watcher.
        default:
            break;
    }
}

}  // namespace tonvik::pipewire
