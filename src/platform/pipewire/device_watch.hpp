// watch_devices() on Linux: follows the PipeWire registry and the "default"
// metadata over the process's shared connection and queues "added", "removed",
// "defaultChanged" and "defaultCleared" events for input and output
// devices. Devices present when watching starts are not announced.
#pragma once

#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "engine/device_watcher.hpp"
#include "engine/device_event_queue.hpp"

namespace tonvik::pipewire {

class Connection;
class Graph;
struct GraphChange;

class PipeWireDeviceWatch final : public DeviceWatchBackend {
public:
    static constexpr size_t kQueueCapacity = 256;

    static Result<std::unique_ptr<DeviceWatchBackend>> start(size_t capacity = kQueueCapacity);
    ~PipeWireDeviceWatch() override;

    std::optional<DeviceEvent> poll_event() override;
    void stop() override;

private:
    explicit PipeWireDeviceWatch(size_t capacity);
    void on_change(const GraphChange& change);
    void push(DeviceEvent event);

    std::shared_ptr<Connection> connection_;
    std::unique_ptr<Graph> graph_;
    bool armed_ = false;  // loop thread: initial devices are not announced
    std::mutex mutex_;
    DeviceEventQueue queue_;
};

}  // namespace tonvik::pipewire
