#include "platform/pipewire/capture_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <spa/param/param.h>

namespace tonvik::pipewire {

namespace {
std::atomic<ProcessProbe> g_probe{nullptr};

// The graph period our streams ask for: short enough for a low capture
// latency, long enough to stay cheap.
constexpr const char* kNodeLatency = "1024/48000";

// Captures one PipeWire stream serves; a further one opens another stream.
constexpr size_t kMaxCaptures = 16;
}  // namespace

void set_process_probe(ProcessProbe probe) { g_probe.store(probe, std::memory_order_release); }

// One PipeWire stream and the captures it serves. Loop thread (or loop lock
// held), except on_process and the `active_` captures, which belong to the
// data thread once the stream is connected.
class SharedStream {
public:
    // A stream of `target` that new captures may join, or null.
    static SharedStream* find(Connection& connection, const CaptureTarget& target, NativeFormat format);
    // Creates a stream that serves `first` and connects it.
    static Result<SharedStream*> open(Connection& connection, const CaptureTarget& target, NativeFormat format,
                                      CaptureStream* first);

    // Adds a capture to a running stream; false when it serves all it can.
    bool join(CaptureStream* capture);
    // Removes a capture; the last one destroys the stream.
    void leave(CaptureStream* capture);

    pw_stream_state state() const { return state_; }
    bool format_known() const { return format_known_; }

    // Through leave(), or when open() fails.
    ~SharedStream();

private:
    using Key = std::tuple<Connection*, std::string, bool, uint32_t, uint16_t>;

    SharedStream(Connection& connection, Key key) : connection_(connection), key_(std::move(key)) {}

    void unlist();
    template <class Call>
    void each_capture(Call call);

    static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
    static void on_process(void* data);

    Connection& connection_;
    Key key_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool was_connecting_ = false;
    // Failed or disconnected after connecting: never joined again.
    bool dead_ = false;
    bool format_known_ = false;
    AudioFields format_{};
    std::vector<CaptureStream*> captures_;
    // Data thread: the captures each process call serves.
    std::array<CaptureStream*, kMaxCaptures> active_{};
    size_t active_count_ = 0;

    // The streams that captures may join, across connections.
    static std::mutex listed_mutex_;
    static std::map<Key, SharedStream*> listed_;
};

std::mutex SharedStream::listed_mutex_;
std::map<SharedStream::Key, SharedStream*> SharedStream::listed_;

SharedStream* SharedStream::find(Connection& connection, const CaptureTarget& target, NativeFormat format) {
    std::lock_guard lock(listed_mutex_);
    const auto it = listed_.find(Key{&connection, target.object, target.sink_output, format.sample_rate,
                                     format.channels});
    return it == listed_.end() ? nullptr : it->second;
}

Result<SharedStream*> SharedStream::open(Connection& connection, const CaptureTarget& target, NativeFormat format,
                                         CaptureStream* first) {
    std::unique_ptr<SharedStream> s(new SharedStream(
        connection, Key{&connection, target.object, target.sink_output, format.sample_rate, format.channels}));
    // Not connected yet: no process call runs.
    s->captures_.push_back(first);
    s->active_[s->active_count_++] = first;
    first->shared_ = s.get();

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_NODE_NAME, "tonvik-capture", PW_KEY_NODE_LATENCY,
                                             kNodeLatency, nullptr);
    if (!props) return fail(Error::backend("PipeWire stream properties: out of memory"));
    if (!target.object.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.object.c_str());
    if (target.sink_output) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");

    s->stream_ = pw_stream_new(connection.core(), "tonvik capture", props);
    if (!s->stream_) {
        return fail(Error::backend("PipeWire capture stream could not be created: " +
                                   std::string(std::strerror(errno))));
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &SharedStream::on_state_changed;
        e.param_changed = &SharedStream::on_param_changed;
        e.process = &SharedStream::on_process;
        return e;
    }();
    pw_stream_add_listener(s->stream_, &s->listener_, &events, s.get());

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {build_f32_format(builder, format.sample_rate, format.channels)};
    // Without DONT_RECONNECT the session manager would move the stream to
    // another device when its target goes away; tonvik reports the loss.
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
    const int res = pw_stream_connect(s->stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
    if (res < 0) {
        return fail(Error::backend("PipeWire capture stream could not connect: " + std::string(std::strerror(-res))));
    }
    // Listed last: a stream that failed to connect is never joined. A full
    // stream listed before keeps serving its captures unlisted.
    if (!s->dead_) {
        std::lock_guard lock(listed_mutex_);
        listed_[s->key_] = s.get();
    }
    return s.release();
}

SharedStream::~SharedStream() {
    unlist();
    if (!stream_) return;
    // Destroying disconnects first, which takes the node out of the data
    // thread's graph and waits for it; only then are the listeners removed.
    // Removing ours before that would clear the stream's realtime callback
    // data while the data thread may still call on_process.
    pw_stream_destroy(stream_);
}

void SharedStream::unlist() {
    std::lock_guard lock(listed_mutex_);
    const auto it = listed_.find(key_);
    if (it != listed_.end() && it->second == this) listed_.erase(it);
}

bool SharedStream::join(CaptureStream* capture) {
    if (captures_.size() >= kMaxCaptures) return false;
    captures_.push_back(capture);
    struct Add {
        SharedStream* self;
        CaptureStream* capture;
    } add{this, capture};
    connection_.run_on_data_thread(
        [](void* arg) {
            auto* a = static_cast<Add*>(arg);
            a->self->active_[a->self->active_count_++] = a->capture;
        },
        &add);
    // What the stream went through so far, as if the capture had seen it.
    auto& handlers = capture->handlers_;
    if (state_ != PW_STREAM_STATE_STREAMING) capture->rebase_.store(true, std::memory_order_release);
    if (handlers.on_state && was_connecting_) handlers.on_state(PW_STREAM_STATE_CONNECTING, nullptr);
    if (handlers.on_state && state_ > PW_STREAM_STATE_CONNECTING) handlers.on_state(state_, nullptr);
    if (handlers.on_format && format_known_) handlers.on_format(format_);
    return true;
}

void SharedStream::leave(CaptureStream* capture) {
    captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
    if (captures_.empty()) {
        delete this;
        return;
    }
    struct Remove {
        SharedStream* self;
        CaptureStream* capture;
    } remove{this, capture};
    connection_.run_on_data_thread(
        [](void* arg) {
            auto* r = static_cast<Remove*>(arg);
            auto& active = r->self->active_;
            const auto end = active.begin() + ptrdiff_t(r->self->active_count_);
            const auto it = std::find(active.begin(), end, r->capture);
            if (it == end) return;
            std::copy(it + 1, end, it);
            --r->self->active_count_;
        },
        &remove);
}

template <class Call>
void SharedStream::each_capture(Call call) {
    // A copy: a handler may end captures, though never while it runs.
    const std::vector<CaptureStream*> captures = captures_;
    for (CaptureStream* c : captures) {
        if (std::find(captures_.begin(), captures_.end(), c) != captures_.end()) call(*c);
    }
}

void SharedStream::on_state_changed(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
    auto* self = static_cast<SharedStream*>(data);
    self->state_ = state;
    if (state == PW_STREAM_STATE_CONNECTING) self->was_connecting_ = true;
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && self->was_connecting_)) {
        self->dead_ = true;
        self->unlist();
    }
    self->each_capture([&](CaptureStream& c) {
        if (state != PW_STREAM_STATE_STREAMING) c.rebase_.store(true, std::memory_order_release);
        if (c.handlers_.on_state) c.handlers_.on_state(state, error);
    });
}

void SharedStream::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<SharedStream*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    self->format_known_ = true;
    self->format_ = read_audio_fields(param);
    self->each_capture([&](CaptureStream& c) {
        if (c.handlers_.on_format) c.handlers_.on_format(self->format_);
    });
}

void SharedStream::on_process(void* data) {
    auto* self = static_cast<SharedStream*>(data);
    const ProcessProbe probe = g_probe.load(std::memory_order_acquire);
    if (probe) probe(true);
    const size_t count = self->active_count_;
    pw_time time{};
    const bool timed = pw_stream_get_time_n(self->stream_, &time, sizeof time) == 0;
    for (size_t i = 0; i < count; ++i) self->active_[i]->begin_cycle(timed ? &time : nullptr);
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
        spa_buffer* buf = b->buffer;
        if (buf->n_datas > 0) {
            const spa_data& d = buf->datas[0];
            const uint32_t offset = d.chunk ? std::min(d.chunk->offset, d.maxsize) : 0;
            const uint32_t size = d.chunk ? std::min(d.chunk->size, d.maxsize - offset) : 0;
            for (size_t i = 0; i < count; ++i) self->active_[i]->deliver(d, offset, size);
        }
        pw_stream_queue_buffer(self->stream_, b);
    }
    if (probe) probe(false);
}

Result<std::unique_ptr<CaptureStream>> CaptureStream::connect(Connection& connection, const CaptureTarget& target,
                                                              NativeFormat format, FrameReceiver* receiver,
                                                              Handlers handlers) {
    std::unique_ptr<CaptureStream> c(new CaptureStream(receiver, format, std::move(handlers), target.object));
    SharedStream* running = SharedStream::find(connection, target, format);
    if (running && running->join(c.get())) {
        c->shared_ = running;
        return c;
    }
    auto opened = SharedStream::open(connection, target, format, c.get());
    if (!opened.ok()) {
        c->shared_ = nullptr;  // destroyed with the failure
        return fail(std::move(opened).error());
    }
    return c;
}

CaptureStream::~CaptureStream() {
    if (shared_) shared_->leave(this);
}

pw_stream_state CaptureStream::state() const { return shared_ ? shared_->state() : PW_STREAM_STATE_UNCONNECTED; }

bool CaptureStream::format_known() const { return shared_ && shared_->format_known(); }

void CaptureStream::begin_cycle(const pw_time* time) noexcept {
    if (rebase_.exchange(false, std::memory_order_acq_rel)) tracker_.rebase();
    // The graph clock's position against the frames received so far: what
    // the graph played in cycles this capture missed is reported before the
    // frames that follow the gap.
    if (!time) {
        tracker_.rebase();
        return;
    }
    const uint64_t missed = tracker_.begin_cycle(time->ticks, time->rate.num, time->rate.denom);
    if (missed != 0) receiver_->on_missed(missed * channels_);
}

void CaptureStream::deliver(const spa_data& d, uint32_t offset, uint32_t size) noexcept {
    const uint32_t frame_bytes = uint32_t(channels_) * sizeof(float);
    const uint64_t samples = size / sizeof(float);
    // Whatever arrived, good or bad, is not missing from the timeline.
    tracker_.delivered(size / frame_bytes);
    if (d.data == nullptr || d.chunk == nullptr || size % frame_bytes != 0) {
        receiver_->on_bad_buffer(FrameReceiver::BadBuffer::Malformed, samples);
    } else if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) {
        receiver_->on_bad_buffer(FrameReceiver::BadBuffer::Corrupt, samples);
    } else if (size > 0) {
        const auto* bytes = static_cast<const uint8_t*>(d.data) + offset;
        receiver_->on_frames(reinterpret_cast<const float*>(bytes), samples);
    }
}

}  // namespace tonvik::pipewire
