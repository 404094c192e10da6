#include "platform/pipewire/device_watch.hpp"

#include <chrono>

#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/graph.hpp"
#include "platform/pipewire/graph_queries.hpp"

namespace tonvik::pipewire {

PipeWireDeviceWatch::PipeWireDeviceWatch(size_t capacity) : queue_(capacity) {}

Result<std::unique_ptr<DeviceWatchBackend>> PipeWireDeviceWatch::start(size_t capacity) {
    std::unique_ptr<PipeWireDeviceWatch> w(new PipeWireDeviceWatch(capacity));
    auto connection = Connection::acquire();
    if (!connection.ok()) return fail(std::move(connection).error());
    w->connection_ = std::move(connection).value();
    {
        Connection::Lock lock(*w->connection_);
        auto graph = Graph::attach(*w->connection_, [self = w.get()](const GraphChange& c) { self->on_change(c); });
        if (!graph.ok()) return fail(std::move(graph).error());
        w->graph_ = std::move(graph).value();
        if (auto settled = w->graph_->settle(std::chrono::milliseconds(1000)); !settled.ok()) {
            return fail(std::move(settled).error());
        }
        w->armed_ = true;
    }
    return std::unique_ptr<DeviceWatchBackend>(std::move(w));
}

PipeWireDeviceWatch::~PipeWireDeviceWatch() { stop(); }

void PipeWireDeviceWatch::stop() {
    if (!connection_) return;
    {
        Connection::Lock lock(*connection_);
        graph_.reset();
    }
    connection_.reset();
}

std::optional<DeviceEvent> PipeWireDeviceWatch::poll_event() {
    std::lock_guard lock(mutex_);
    return queue_.pop();
}

void PipeWireDeviceWatch::push(DeviceEvent event) {
    std::lock_guard lock(mutex_);
    queue_.push(std::move(event));
}

void PipeWireDeviceWatch::on_change(const GraphChange& change) {
    if (!armed_) return;
    const GraphSnapshot& snap = graph_->snapshot();
    switch (change.kind) {
        case GraphChangeKind::NodeReady:
            if (change.node->is_sink() || change.node->is_source()) push(DeviceEvent::added(device_info(snap, *change.node)));
            break;
        case GraphChangeKind::NodeRemoved:
            if (change.node->is_sink() || change.node->is_source()) push(DeviceEvent::removed(change.node->name));
            break;
        case GraphChangeKind::DefaultSinkChanged:
            push(snap.default_sink ? DeviceEvent::default_changed(*snap.default_sink, SourceKind::System)
                                   : DeviceEvent::default_cleared(SourceKind::System));
            break;
        case GraphChangeKind::DefaultSourceChanged:
            push(snap.default_source ? DeviceEvent::default_changed(*snap.default_source, SourceKind::Mic)
                                     : DeviceEvent::default_cleared(SourceKind::Mic));
            break;
        default:
            break;
    }
}

}  // namespace tonvik::pipewire
