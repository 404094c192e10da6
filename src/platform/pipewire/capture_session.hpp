// One started system or per-process capture on a PipeWire connection (which
// it may share with other users): it resolves the plan's targets in the
// graph, runs the capture streams (one device output, or one lane per
// application stream plus a clock lane), follows the graph while running
// (new streams, the default output device when none was chosen), and
// reports losses to the mailbox.
// Everything here is used with the loop lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/backend.hpp"
#include "core/error.hpp"
#include "platform/pipewire/backend_mailbox.hpp"
#include "platform/pipewire/capture_plan.hpp"
#include "platform/pipewire/capture_stream.hpp"
#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/daemon_return.hpp"
#include "platform/pipewire/graph.hpp"
#include "platform/pipewire/lane_mixer.hpp"
#include "platform/pipewire/sink_writer.hpp"

namespace tonvik::pipewire {

// The format every system and per-process capture delivers; PipeWire's
// stream adapter converts whatever the target plays to it.
inline constexpr NativeFormat kCaptureFormat{48000, 2};

class CaptureSession {
public:
    // From an engine thread with the loop lock held: returns once capture
    // runs, or with the reason it cannot.
    // `resumes_from_ns`: see SinkWriter.
    static Result<std::unique_ptr<CaptureSession>> start(Connection& connection, const CapturePlan& plan,
                                                         RawSink sink, std::shared_ptr<BackendMailbox> mailbox,
                                                         std::optional<int64_t> resumes_from_ns = std::nullopt);
    ~CaptureSession();

    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // When the daemon went away during this capture: the monotonic time at
    // which its last audio ended (the next capture reports the time from
    // there as lost). Nothing otherwise.
    std::optional<int64_t> daemon_lost_after_ns() const;

private:
    struct Lane;

    CaptureSession(Connection& connection, const CapturePlan& plan, RawSink sink,
                   std::shared_ptr<BackendMailbox> mailbox, std::optional<int64_t> resumes_from_ns);

    Result<void> resolve_and_run();
    bool running() const;
    void on_graph_change(const GraphChange& change);
    void on_stream_state(Lane* lane, pw_stream_state state);
    void on_stream_format(const AudioFields& format);
    void on_daemon_lost();
    void report_failure(const Error& error);
    void check_target_alive();

    Result<void> open_device_stream(const std::string& name);
    void schedule_reconcile();
    void reconcile();
    void reconcile_device_stream();
    std::unique_ptr<Lane> open_lane(const std::string& target, bool clock, bool sink_output);
    void close_lane(std::unique_ptr<Lane> lane);
    template <class F>
    void on_data_thread(F& f);

    Connection& connection_;
    uint64_t listener_ = 0;  // of the connection's core events
    CapturePlan plan_;
    std::shared_ptr<BackendMailbox> mailbox_;
    std::unique_ptr<SinkWriter> writer_;
    std::unique_ptr<Graph> graph_;
    std::unique_ptr<LaneMixer> mixer_;
    std::unique_ptr<CaptureStream> device_stream_;  // DeviceOutput mode
    bool device_stream_connecting_ = false;
    bool device_stream_dead_ = false;
    std::map<uint32_t, std::unique_ptr<Lane>> lanes_;  // application lanes by node id
    std::set<uint64_t> abandoned_;                     // serials of nodes whose lane failed: not retried
    std::unique_ptr<Lane> clock_;
    std::optional<uint32_t> device_node_;
    spa_source* reconcile_event_ = nullptr;
    spa_source* liveness_timer_ = nullptr;
    std::unique_ptr<DaemonReturn> daemon_return_;
    bool daemon_lost_ = false;
    std::optional<int64_t> resumes_from_ns_;
    bool starting_ = true;
    bool ended_ = false;
    std::optional<Error> start_error_;
    // A vanished device is lost only if the daemon is still there.
    LossConfirmation loss_;
};

}  // namespace tonvik::pipewire
