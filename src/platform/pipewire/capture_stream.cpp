#include "platform/pipewire/capture_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <spa/param/param.h>

namespace tonvik::pipewire {

namespace {
std::atomic<ProcessProbe> g_probe{nullptr};

// The graph period our streams ask for: short enough for a low capture
// latency, long enough to stay cheap.
constexpr const char* kNodeLatency = "1024/48000";

// Buffers one callback takes at most; more than a stream holds queued.
constexpr size_t kHeldBuffers = 16;

// The most frames a callback can hold back while a loss before them waits
// for confirmation: the graph's largest default quantum. A larger callback
// has its loss reported at once.
constexpr size_t kMaxHeldFrames = 8192;

// The bytes of a buffer's first data block, within its bounds.
uint32_t buffer_bytes(const spa_buffer& buf) {
    if (buf.n_datas == 0) return 0;
    const spa_data& d = buf.datas[0];
    if (d.chunk == nullptr) return 0;
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    return std::min(d.chunk->size, d.maxsize - offset);
}

// What a buffer brings: audio (whole frames), nothing, or a fault; `count`
// samples either way.
struct BufferContents {
    enum class Kind : uint8_t { Audio, Empty, Malformed, Corrupt };
    Kind kind = Kind::Empty;
    const float* samples = nullptr;  // with Audio
    uint64_t count = 0;
};

BufferContents contents(const spa_buffer& buf, uint32_t frame_bytes) {
    using Kind = BufferContents::Kind;
    if (buf.n_datas == 0) return {};
    const spa_data& d = buf.datas[0];
    const uint32_t size = buffer_bytes(buf);
    const uint64_t count = size / sizeof(float);
    if (d.data == nullptr || d.chunk == nullptr || size % frame_bytes != 0) return {Kind::Malformed, nullptr, count};
    if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return {Kind::Corrupt, nullptr, count};
    if (size == 0) return {};
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    return {Kind::Audio, reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset), count};
}

// Hands one buffer's frames, or its fault, to the receiver.
void pass_on(FrameReceiver& receiver, const BufferContents& c) {
    switch (c.kind) {
        case BufferContents::Kind::Audio: receiver.on_frames(c.samples, c.count); break;
        case BufferContents::Kind::Malformed:
            receiver.on_bad_buffer(FrameReceiver::BadBuffer::Malformed, c.count);
            break;
        case BufferContents::Kind::Corrupt: receiver.on_bad_buffer(FrameReceiver::BadBuffer::Corrupt, c.count); break;
        case BufferContents::Kind::Empty: break;
    }
}
}  // namespace

void set_process_probe(ProcessProbe probe) { g_probe.store(probe, std::memory_order_release); }

Result<std::unique_ptr<CaptureStream>> CaptureStream::connect(Connection& connection, const CaptureTarget& target,
                                                              NativeFormat format, FrameReceiver* receiver,
                                                              Handlers handlers) {
    std::unique_ptr<CaptureStream> s(new CaptureStream(format));
    s->receiver_ = receiver;
    s->frame_bytes_ = uint32_t(format.channels) * sizeof(float);
    s->held_.assign(kMaxHeldFrames * format.channels, 0.0f);
    s->handlers_ = std::move(handlers);
    s->target_ = target.object;

    auto not_created = [] {
        return Error::backend("PipeWire capture stream could not be created: " + std::string(std::strerror(errno)));
    };
    pw_core* owner = connection.node_core();
    if (!owner) return fail(not_created());
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_NODE_NAME, "tonvik-capture", PW_KEY_NODE_LATENCY,
                                             kNodeLatency, nullptr);
    if (!props) return fail(Error::backend("PipeWire stream properties: out of memory"));
    if (!target.object.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.object.c_str());
    if (target.sink_output) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");

    s->stream_ = pw_stream_new(owner, "tonvik capture", props);
    if (!s->stream_) return fail(not_created());
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &CaptureStream::on_state_changed;
        e.param_changed = &CaptureStream::on_param_changed;
        e.process = &CaptureStream::on_process;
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
    return s;
}

CaptureStream::~CaptureStream() {
    if (!stream_) return;
    // Destroying disconnects first, which takes the node out of the data
    // thread's graph and waits for it; only then are the listeners removed.
    // Removing ours before that would clear the stream's realtime callback
    // data while the data thread may still call on_process.
    pw_stream_destroy(stream_);
}

void CaptureStream::on_state_changed(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
    auto* self = static_cast<CaptureStream*>(data);
    self->state_ = state;
    if (state != PW_STREAM_STATE_STREAMING) self->rebase_.store(true, std::memory_order_release);
    if (self->handlers_.on_state) self->handlers_.on_state(state, error);
}

void CaptureStream::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<CaptureStream*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    self->format_known_ = true;
    if (self->handlers_.on_format) self->handlers_.on_format(read_audio_fields(param));
}

void CaptureStream::on_process(void* data) {
    auto* self = static_cast<CaptureStream*>(data);
    const ProcessProbe probe = g_probe.load(std::memory_order_acquire);
    if (probe) probe(true);
    if (self->rebase_.exchange(false, std::memory_order_acq_rel)) self->tracker_.rebase();
    // The graph clock's position against the frames received so far: what
    // the graph played in cycles this stream missed is reported before the
    // frames that follow the gap. The buffers are taken first, since those
    // of cycles this stream was late for may still be queued and arrive
    // now: they are not missing.
    pw_time time{};
    if (pw_stream_get_time_n(self->stream_, &time, sizeof time) == 0) {
        self->tracker_.begin_cycle(time.ticks, time.rate.num, time.rate.denom);
    } else {
        self->tracker_.rebase();
    }
    std::array<pw_buffer*, kHeldBuffers> buffers{};
    std::array<BufferContents, kHeldBuffers> found{};
    size_t count = 0;
    uint64_t frames = 0, current = 0;
    while (count < buffers.size()) {
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (b == nullptr) break;
        buffers[count] = b;
        found[count] = contents(*b->buffer, self->frame_bytes_);
        // Whatever arrived, good or bad, is not missing from the timeline.
        current = found[count].count / self->channels_;
        frames += current;
        ++count;
    }
    // Only a callback of one good buffer that fits is held back, and only
    // for a receiver that counts losses.
    const BufferContents only = count == 1 ? found[0] : BufferContents{};
    const bool can_hold = only.kind == BufferContents::Kind::Audio && only.count <= self->held_.size() &&
                          self->receiver_->counts_missed();
    const CycleTracker::Verdict verdict = self->tracker_.deliver(frames, current, can_hold);
    if (verdict.release_held) {
        if (verdict.missed_before_held != 0) self->receiver_->on_missed(verdict.missed_before_held * self->channels_);
        if (self->held_samples_ != 0) self->receiver_->on_frames(self->held_.data(), self->held_samples_);
        self->held_samples_ = 0;
    }
    if (verdict.missed != 0) self->receiver_->on_missed(verdict.missed * self->channels_);
    if (verdict.hold) {
        std::memcpy(self->held_.data(), only.samples, only.count * sizeof(float));
        self->held_samples_ = only.count;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!verdict.hold) pass_on(*self->receiver_, found[i]);
        pw_stream_queue_buffer(self->stream_, buffers[i]);
    }
    if (probe) probe(false);
}

}  // namespace tonvik::pipewire
