/*
 * Builds one running capture and keeps it matched to the PipeWire graph. start() settles the
 * graph, opens either one device stream writing straight to `writer_` or a set of lanes feeding
 * `mixer_`, and waits for them to run. After that, graph and stream callbacks mostly set flags and
 * signal `reconcile_event_`; reconcile() then compares what is open with what is wanted and closes
 * or opens streams. Failures meet in report_failure() or on_daemon_lost(), which hand them to
 * start() or, once it is over, set `ended_`, halt the writer and post to the mailbox.
 */
#include "platform/pipewire/capture_session.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/pipewire/graph_queries.hpp"
#include "platform/pipewire/proc_info.hpp"

namespace tonvik::pipewire {

namespace {
using std::chrono::milliseconds;

// The settling and the wait for streams follow each other, so together they can hold start() for
// 1000 + 3000 = 4000 ms.
constexpr milliseconds kSettleTimeout{1000};
constexpr milliseconds kStartTimeout{3000};
// How long a silent lane may hold the others back (about 85 ms).
constexpr size_t kLagFrames = 4096;
// How often per-process capture checks that its target still runs.
constexpr uint64_t kLivenessPeriodNs = 250'000'000;

// A stream begins unconnected, so that state means a loss only after connecting has been seen; an
// error counts at any time.
bool stream_gone(pw_stream_state state, bool was_connecting) {
    return state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && was_connecting);
}
}  // namespace

// `target` is a node serial for an application lane and a device's node name for the clock lane.
// `stream` is declared last so that it is destroyed first, before the receiver and buffer it
// feeds.
struct CaptureSession::Lane {
    std::string target;
    uint64_t serial = 0;
    bool clock = false;
    bool connecting = false;
    bool dead = false;
    bool attached = false;
    std::unique_ptr<LaneMixer::Lane> buffer;
    std::unique_ptr<LaneReceiver> receiver;
    std::unique_ptr<CaptureStream> stream;

    // Whether start() may stop waiting for this lane: the clock lane once it
    // runs; an application lane once it is connected (a paused stream may
    // not run for a long time).
    bool settled() const {
        // A lane that failed has nothing left to wait for and must not hold start() until its
        // timeout.
        if (dead || !stream) return true;
        const pw_stream_state want = clock ? PW_STREAM_STATE_STREAMING : PW_STREAM_STATE_PAUSED;
        // The states are ordered error, unconnected, connecting, paused, streaming, so an
        // application lane that already streams passes too.
        return stream->state() >= want;
    }
};

CaptureSession::CaptureSession(Connection& connection, const CapturePlan& plan, RawSink sink,
                               std::shared_ptr<BackendMailbox> mailbox, std::optional<int64_t> resumes_from_ns)
    : connection_(connection), plan_(plan), mailbox_(std::move(mailbox)),
      writer_(std::make_unique<SinkWriter>(std::move(sink), resumes_from_ns)), resumes_from_ns_(resumes_from_ns),
      loss_(connection) {}

Result<std::unique_ptr<CaptureSession>> CaptureSession::start(Connection& connection, const CapturePlan& plan,
                                                              RawSink sink, std::shared_ptr<BackendMailbox> mailbox,
                                                              std::optional<int64_t> resumes_from_ns) {
    std::unique_ptr<CaptureSession> s(
        new CaptureSession(connection, plan, std::move(sink), std::move(mailbox), resumes_from_ns));
    // Both callbacks hold a bare pointer to the session; the destructor removes this listener
    // before anything else.
    s->listener_ = connection.add_listener(
        [self = s.get()](int res, const std::string&) {
            if (res == -EPIPE) self->on_daemon_lost();
        },
        [self = s.get()](int seq) {
            if (self->loss_.confirms(seq)) self->report_failure(Error::device_lost());
        });
    auto run = s->resolve_and_run();
    // Failures up to here were kept in `start_error_` and are returned below, not announced as
    // events; later ones go to the mailbox.
    s->starting_ = false;
    if (!run.ok()) return fail(std::move(run).error());
    if (s->start_error_) return fail(*s->start_error_);
    return s;
}

CaptureSession::~CaptureSession() {
    // The listener and the loop sources go first, since their callbacks use the members released
    // below.
    connection_.remove_listener(listener_);
    pw_loop* loop = connection_.loop();
    if (reconcile_event_) pw_loop_destroy_source(loop, reconcile_event_);
    if (liveness_timer_) pw_loop_destroy_source(loop, liveness_timer_);
    daemon_return_.reset();
    // Streams first: once they are gone nothing runs on the data thread.
    device_stream_.reset();
    for (auto& [id, lane] : lanes_) lane->stream.reset();
    if (clock_) clock_->stream.reset();
    lanes_.clear();
    clock_.reset();
    mixer_.reset();
    graph_.reset();
}

Result<void> CaptureSession::resolve_and_run() {
    auto graph = Graph::attach(connection_, [this](const GraphChange& c) { on_graph_change(c); });
    if (!graph.ok()) return fail(std::move(graph).error());
    graph_ = std::move(graph).value();
    if (auto r = graph_->settle(kSettleTimeout); !r.ok()) return r;
    const GraphSnapshot& snap = graph_->snapshot();

    if (plan_.target_pid && !pid_has_output(snap, *plan_.target_pid)) return fail(Error::device_not_found());

    reconcile_event_ = pw_loop_add_event(
        connection_.loop(), [](void* data, uint64_t) { static_cast<CaptureSession*>(data)->reconcile(); }, this);
    std::string waited_for = "the application streams";
    if (plan_.mode == CapturePlan::Mode::DeviceOutput) {
        const std::optional<std::string> name = plan_.device ? plan_.device : snap.default_sink;
        const NodeRecord* node = name ? find_device(snap, *name, true) : nullptr;
        if (!node) return fail(Error::device_not_found());
        // Set for a chosen device only: its removal then counts as a loss, whereas the default
        // device is followed to its successor.
        if (plan_.device) device_node_ = node->id;
        waited_for = node->name;
        if (auto opened = open_device_stream(node->name); !opened.ok()) return opened;
    } else {
        if (plan_.device) {
            const NodeRecord* node = find_device(snap, *plan_.device, true);
            if (!node) return fail(Error::device_not_found());
            device_node_ = node->id;
        }
        mixer_ = std::make_unique<LaneMixer>(kCaptureFormat.channels, kLagFrames, *writer_);
        if (plan_.include && plan_.target_pid) {
            liveness_timer_ = pw_loop_add_timer(
                connection_.loop(),
                [](void* data, uint64_t) { static_cast<CaptureSession*>(data)->check_target_alive(); }, this);
            if (liveness_timer_) {
                // The whole period sits in the nanosecond field, which must stay below
                // 1,000,000,000; a period of a second or more would have to use the seconds field
                // as well.
                timespec period{0, long(kLivenessPeriodNs)};
                pw_loop_update_timer(connection_.loop(), liveness_timer_, &period, &period, false);
            }
        }
        // Called directly, not through the event, so that the lanes exist before the wait below;
        // without them running() would be true at once.
        reconcile();
    }

    // An error ends the wait as well; start() then finds it in `start_error_`.
    const bool ready = connection_.wait_until([this] { return start_error_.has_value() || running(); }, kStartTimeout);
    // In Lanes mode a timeout is no failure: the lanes stay open and may begin to run later.
    if (!ready && plan_.mode == CapturePlan::Mode::DeviceOutput) {
        return fail(Error::backend("PipeWire did not start capturing " + waited_for + " within " +
                                   std::to_string(kStartTimeout.count()) + " ms"));
    }
    return {};
}

Result<void> CaptureSession::open_device_stream(const std::string& name) {
    // Reset before connecting, because connect() can already report a state; clearing the flags
    // afterwards could erase it, and stale ones would make the new stream look lost.
    device_stream_connecting_ = false;
    device_stream_dead_ = false;
    CaptureStream::Handlers handlers;
    handlers.on_state = [this](pw_stream_state state, const char*) { on_stream_state(nullptr, state); };
    handlers.on_format = [this](const AudioFields& f) { on_stream_format(f); };
    auto stream = CaptureStream::connect(connection_, CaptureTarget{name, true}, kCaptureFormat, writer_.get(),
                                         std::move(handlers));
    if (!stream.ok()) return fail(std::move(stream).error());
    device_stream_ = std::move(stream).value();
    return {};
}

// With neither lanes nor a clock lane this is true, so a capture can start while no application
// plays.
bool CaptureSession::running() const {
    if (plan_.mode == CapturePlan::Mode::DeviceOutput) {
        return device_stream_ && device_stream_->state() == PW_STREAM_STATE_STREAMING && device_stream_->format_known();
    }
    if (clock_ && !clock_->settled()) return false;
    return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l.second->settled(); });
}

// During start the first error is kept and the waiting thread woken; after it, `ended_` lets a
// single failure through and turns the later callbacks into no-ops.
void CaptureSession::report_failure(const Error& error) {
    if (ended_) return;
    if (starting_) {
        if (!start_error_) start_error_ = error;
        connection_.signal();
        return;
    }
    ended_ = true;
    writer_->halt();
    mailbox_->fail_terminal(error);
}

void CaptureSession::on_daemon_lost() {
    if (ended_) return;
    const Error lost = Error::backend("PipeWire daemon connection lost");
    if (starting_) {
        report_failure(lost);
        return;
    }
    // Not terminal: once the daemon accepts connections again the engine is
    // asked to reopen the capture (its stall detection would otherwise do
    // so after two seconds without audio).
    ended_ = true;
    daemon_lost_ = true;
    writer_->halt();
    mailbox_->push(Event::recoverable_error(lost));
    daemon_return_ = std::make_unique<DaemonReturn>(connection_, [this] { writer_->request_reopen(); });
}

std::optional<int64_t> CaptureSession::daemon_lost_after_ns() const {
    if (!daemon_lost_) return std::nullopt;
    // A capture that never delivered continues the gap it inherited.
    if (auto end = writer_->audio_end_ns()) return end;
    return resumes_from_ns_;
}

void CaptureSession::check_target_alive() {
    if (plan_.target_pid && !process_alive(*plan_.target_pid)) report_failure(Error::device_lost());
}

void CaptureSession::on_graph_change(const GraphChange& change) {
    if (ended_) return;
    if (change.kind == GraphChangeKind::NodeRemoved && device_node_ && change.id == *device_node_) {
        // Only a suspicion: the listener set up in start() reports the device lost once `loss_`
        // confirms it.
        loss_.suspect();
        return;
    }
    // The removed stream may mean that the target has exited, so this looks at once instead of
    // waiting up to 250 ms for the timer.
    if (change.kind == GraphChangeKind::NodeRemoved && plan_.include && change.node &&
        change.node->is_output_stream()) {
        check_target_alive();
    }
    schedule_reconcile();
}

// A null `lane` stands for the device stream. The signal comes first so that a waiting start()
// looks at running() again on every state change.
void CaptureSession::on_stream_state(Lane* lane, pw_stream_state state) {
    connection_.signal();
    if (state == PW_STREAM_STATE_CONNECTING) {
        if (lane) {
            lane->connecting = true;
        } else {
            device_stream_connecting_ = true;
        }
        return;
    }
    // When the connection breaks the streams fail with it; on_daemon_lost() deals with that, so no
    // single stream is blamed here.
    if (connection_.broken() || ended_) return;
    if (!lane) {
        if (!stream_gone(state, device_stream_connecting_)) return;
        if (plan_.device) {
            loss_.suspect();
        } else {
            // Capturing whatever the default device plays: wait for the next one.
            device_stream_dead_ = true;
            schedule_reconcile();
        }
        return;
    }
    if (!stream_gone(state, lane->connecting)) return;
    // Only marked here: this runs inside the lane's own stream callback, so destroying the stream
    // is left to reconcile().
    lane->dead = true;
    // The clock lane of a chosen device goes with the device.
    if (lane->clock && plan_.device) {
        loss_.suspect();
        return;
    }
    schedule_reconcile();
}

void CaptureSession::on_stream_format(const AudioFields& format) {
    connection_.signal();
    auto checked = check_negotiated_format(kCaptureFormat, format);
    if (checked.ok()) return;
    report_failure(starting_ ? checked.error() : checked.error().with_context(ErrorContext{Operation::Normalize, {}, {}}));
}

// Defers the work to the loop, out of the callback that asked for it. Before the event exists this
// does nothing, which loses no change: resolve_and_run() creates the event only after settling and
// then reads the snapshot itself.
void CaptureSession::schedule_reconcile() {
    if (reconcile_event_) pw_loop_signal_event(connection_.loop(), reconcile_event_);
}

// `f` lives on the caller's stack and callers use its results right after, so this relies on
// run_on_data_thread() returning only once `f` has run.
template <class F>
void CaptureSession::on_data_thread(F& f) {
    connection_.run_on_data_thread([](void* arg) { (*static_cast<F*>(arg))(); }, &f);
}

// Returns null only when the mixer has no free slot; such a stream is tried again at the next
// reconcile(). A failed connect instead returns a dead lane, which the next reconcile() closes.
std::unique_ptr<CaptureSession::Lane> CaptureSession::open_lane(const std::string& target, bool clock,
                                                                 bool sink_output) {
    auto lane = std::make_unique<Lane>();
    lane->target = target;
    lane->clock = clock;
    lane->buffer = mixer_->make_lane(clock);
    lane->receiver = std::make_unique<LaneReceiver>(*mixer_, *lane->buffer, *writer_);
    bool attached = false;
    auto attach = [&] { attached = mixer_->attach(lane->buffer.get()); };
    // Attached before the stream connects, so the mixer knows the buffer by the time frames
    // arrive.
    on_data_thread(attach);
    if (!attached) return nullptr;  // every slot is taken: this stream stays out of the mix
    lane->attached = true;
    CaptureStream::Handlers handlers;
    // Stays valid when the owning pointer moves into `lanes_` or `clock_`, since the Lane itself
    // does not move.
    Lane* raw = lane.get();
    handlers.on_state = [this, raw](pw_stream_state state, const char*) { on_stream_state(raw, state); };
    handlers.on_format = [this](const AudioFields& f) { on_stream_format(f); };
    auto stream = CaptureStream::connect(connection_, CaptureTarget{target, sink_output}, kCaptureFormat,
                                         lane->receiver.get(), std::move(handlers));
    if (!stream.ok()) {
        lane->dead = true;
    } else {
        lane->stream = std::move(stream).value();
    }
    return lane;
}

// The order matters: the mixer lets go of the buffer on the data thread, then the stream that
// fills it ends, and only on return are receiver and buffer freed.
void CaptureSession::close_lane(std::unique_ptr<Lane> lane) {
    if (!lane) return;
    if (lane->attached) {
        auto detach = [&] { mixer_->detach(lane->buffer.get()); };
        on_data_thread(detach);
    }
    lane->stream.reset();
}

void CaptureSession::reconcile_device_stream() {
    // A chosen device's loss is final; the default device is followed.
    if (plan_.device) return;
    const GraphSnapshot& snap = graph_->snapshot();
    std::optional<std::string> target = snap.default_sink;
    // A default device that is named but not in the graph counts as none; a later graph change
    // brings this back here.
    if (target && !find_device(snap, *target, true)) target.reset();
    if (device_stream_ && (device_stream_dead_ || !target || device_stream_->target() != *target)) {
        device_stream_.reset();
    }
    // A failed open leaves `device_stream_` null, so the next pass tries again.
    if (!device_stream_ && target) (void)open_device_stream(*target);
}

void CaptureSession::reconcile() {
    if (ended_ || !graph_) return;
    if (plan_.mode == CapturePlan::Mode::DeviceOutput) {
        reconcile_device_stream();
        return;
    }
    if (!mixer_) return;
    const GraphSnapshot& snap = graph_->snapshot();
    LaneSelection selection{plan_.include, plan_.pids, device_node_};
    const std::vector<uint32_t> wanted = select_lane_nodes(snap, selection);

    // Node ids can be reused while serials are not, so both must match. If node 42 with serial 100
    // is replaced by node 42 with serial 130, this loop closes the old lane and the next one opens
    // a lane to "130".
    for (auto it = lanes_.begin(); it != lanes_.end();) {
        const auto node = snap.nodes.find(it->first);
        const bool keep = !it->second->dead && node != snap.nodes.end() &&
                          node->second.serial == it->second->serial &&
                          std::find(wanted.begin(), wanted.end(), it->first) != wanted.end();
        if (keep) {
            ++it;
            continue;
        }
        // Without this a node that is still in the graph would get a new lane in the loop below
        // and could fail again without end.
        if (it->second->dead) abandoned_.insert(it->second->serial);
        close_lane(std::move(it->second));
        it = lanes_.erase(it);
    }
    // Runs after the closing loop, so the mixer slots freed there can be taken here.
    for (uint32_t id : wanted) {
        if (lanes_.count(id)) continue;
        const auto node = snap.nodes.find(id);
        // The serial is what a lane connects to, so a node with serial 0 gets none.
        if (node == snap.nodes.end() || node->second.serial == 0 || abandoned_.count(node->second.serial)) continue;
        if (auto lane = open_lane(std::to_string(node->second.serial), false, false)) {
            lane->serial = node->second.serial;
            lanes_[id] = std::move(lane);
        }
    }

    // The clock lane follows the chosen device, else the default one.
    std::optional<std::string> clock_target = plan_.device ? plan_.device : snap.default_sink;
    if (clock_target && !find_device(snap, *clock_target, true)) clock_target.reset();
    // A dead clock lane is not put in `abandoned_`: moving it out leaves `clock_` null, and it is
    // opened again below as long as its device is present.
    if (clock_ && (clock_->dead || !clock_target || clock_->target != *clock_target)) {
        close_lane(std::move(clock_));
    }
    if (!clock_ && clock_target) clock_ = open_lane(*clock_target, true, true);
}

}  // namespace tonvik::pipewire
