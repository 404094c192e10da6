// watch_devices() on Linux: follows the PipeWire registry and the "default"
// metadata over the process's shared connection and queues "added", "removed",
// "defaultChanged" and "defaultCleared" events for input and output
// devices. Devices present when watching starts are not announced.
//
// When the daemon goes away the watcher follows it to the connection the
// process opens once the daemon is back: what changed meanwhile is
// announced as the events it would have seen (devices that went with the
// daemon come back as "added" once the session manager has re-created
// them), and the broken connection is let go.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "engine/device_watcher.hpp"
#include "engine/device_event_queue.hpp"

namespace tonvik::pipewire {

class Connection;
class Graph;
struct GraphChange;
struct GraphSnapshot;

class PipeWireDeviceWatch final : public DeviceWatchBackend {
public:
    static constexpr size_t kQueueCapacity = 256;

    static Result<std::unique_ptr<DeviceWatchBackend>> start(size_t capacity = kQueueCapacity);
    ~PipeWireDeviceWatch() override;

    std::optional<DeviceEvent> poll_event() override;
    void stop() override;

private:
    // The graph the watcher follows on one connection, and what waits there
    // for the daemon to come back.
    struct Attachment;

    explicit PipeWireDeviceWatch(size_t capacity);
    // With the new connection's lock held, from a thread other than its
    // loop thread: attaches to `connection` and waits until its graph has settled.
    Result<std::unique_ptr<Attachment>> attach(std::shared_ptr<Connection> connection);
    // With the attachment's loop lock held: starts reporting its changes,
    // first the differences between its graph and what was last reported.
    void arm(Attachment& attachment);
    // With its loop lock held: watches the connection for the daemon to go
    // away.
    void watch_for_loss(Attachment& attachment);
    // On the broken connection's loop thread: whether the daemon accepts a
    // connection again; then the new attachment waits in `pending_`.
    bool reattach_when_back();
    // On the broken connection's loop thread: the pending attachment takes over.
    void take_over();
    // With the attachment's lock held (or on its loop thread): tears it down.
    static void detach(Attachment& attachment);
    // From the broken connection's loop thread: tears `attachment` down on
    // a thread of its own.
    void retire(std::unique_ptr<Attachment> attachment);

    void on_change(Attachment& attachment, const GraphChange& change);

    // Guards current_, retired_ and stopped_. Never held while waiting for
    // a loop lock.
    std::mutex attachments_mutex_;
    std::unique_ptr<Attachment> current_;
    std::unique_ptr<Attachment> pending_;  // the broken connection's loop thread only, until take_over()
    std::vector<std::unique_ptr<Attachment>> retired_;  // replaced, left for stop() when no thread could take them
    bool stopped_ = false;

    // Guards the queue and what was last reported.
    std::mutex mutex_;
    DeviceEventQueue queue_;
    std::set<std::pair<bool, std::string>> present_;  // (is output, node name) of each device reported
    std::optional<std::string> default_sink_, default_source_;
};

}  // namespace tonvik::pipewire
