#include "platform/pipewire/audio_input.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/pipewire/capture_stream.hpp"
#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/daemon_return.hpp"
#include "platform/pipewire/graph_queries.hpp"
#include "platform/pipewire/inventory.hpp"

namespace tonvik::pipewire {

namespace {

constexpr std::chrono::milliseconds kPlayTimeout{3000};
// How long a vanished microphone waits before it counts as lost: a daemon
// shutting down removes its devices just before it closes its connections,
// and then the device is not lost but comes back with the daemon.
constexpr long kDeviceLossGraceNs = 500'000'000;
// After the daemon came back, how many 20 ms probes wait for the microphone
// to reappear before capture is reopened anyway (and may find it missing).
constexpr int kDeviceReturnProbes = 50;

// A microphone as the graph described it when it was listed.
class PipeWireInputDevice final : public mic::InputDevice {
public:
    PipeWireInputDevice(std::string name, NativeFormat format) : name_(std::move(name)), format_(format) {}

    Result<std::string, mic::LayerError> name() const override { return name_; }
    bool supports_input() const override { return true; }
    // PipeWire mixes a device with more channels down to stereo, so a
    // stream never asks for more than two.
    Result<mic::InputConfig, mic::LayerError> default_input_config() const override {
        return mic::InputConfig{format_.sample_rate, std::min<uint16_t>(format_.channels, 2), mic::SampleEncoding::F32};
    }

private:
    std::string name_;
    NativeFormat format_;
};

std::shared_ptr<mic::InputDevice> make_device(const NodeRecord& node) {
    return std::make_shared<PipeWireInputDevice>(node.name, nominal_format(node));
}

// Hands the captured f32 samples to the microphone backend's callback.
class DataForwarder final : public FrameReceiver {
public:
    explicit DataForwarder(mic::DataCallback on_data) : on_data_(std::move(on_data)) {}
    void on_frames(const float* samples, size_t count) noexcept override {
        on_data_(mic::InputSamples{mic::SampleEncoding::F32, samples, count});
    }
    void on_bad_buffer(BadBuffer kind, uint64_t samples) noexcept override {
        mic::InputSamples bad{mic::SampleEncoding::F32, nullptr, size_t(samples)};
        bad.defect = kind == BadBuffer::Corrupt ? mic::InputSamples::Defect::Corrupt
                                                : mic::InputSamples::Defect::Malformed;
        on_data_(bad);
    }
    void on_missed(uint64_t samples) noexcept override {
        mic::InputSamples gap{mic::SampleEncoding::F32, nullptr, 0};
        gap.missed = samples;
        on_data_(gap);
    }

private:
    mic::DataCallback on_data_;
};

class PipeWireInputStream final : public mic::InputStream {
public:
    PipeWireInputStream(std::shared_ptr<Connection> connection, std::string device, NativeFormat format,
                        mic::DataCallback on_data, mic::ErrorCallback on_error)
        : connection_(std::move(connection)), device_(std::move(device)), format_(format),
          forwarder_(std::move(on_data)), on_error_(std::move(on_error)), loss_(*connection_) {}

    ~PipeWireInputStream() override {
        {
            Connection::Lock lock(*connection_);
            if (listener_) connection_->remove_listener(listener_);
            daemon_return_.reset();
            if (loss_timer_) pw_loop_destroy_source(connection_->loop(), loss_timer_);
            stream_.reset();
        }
        connection_.reset();
    }

    Result<void, mic::LayerError> play() override {
        Connection::Lock lock(*connection_);
        if (stream_) return {};
        loss_timer_ = pw_loop_add_timer(
            connection_->loop(),
            [](void* data, uint64_t) {
                auto* self = static_cast<PipeWireInputStream*>(data);
                if (!self->connection_->broken()) self->report(mic::StreamFailure::device_not_available());
            },
            this);
        // A daemon that goes away ends this stream; once a daemon accepts
        // connections again the failure says so, and the microphone backend
        // has capture reopened at once instead of after a stall.
        auto on_error = [this](int res, const std::string&) {
            if (res == -EPIPE && !failed_ && !daemon_return_) {
                daemon_return_ = std::make_unique<DaemonReturn>(
                    *connection_,
                    [this] { report(mic::StreamFailure::service_restarted("PipeWire daemon connection lost")); },
                    [this] { return device_is_back(); });
            }
        };
        auto on_done = [this](int seq) {
            if (!loss_.confirms(seq)) return;
            timespec grace{0, kDeviceLossGraceNs};
            timespec once{0, 0};
            if (loss_timer_) {
                pw_loop_update_timer(connection_->loop(), loss_timer_, &grace, &once, false);
            } else {
                report(mic::StreamFailure::device_not_available());
            }
        };
        listener_ = connection_->add_listener(std::move(on_error), std::move(on_done));
        CaptureStream::Handlers handlers;
        handlers.on_state = [this](pw_stream_state state, const char*) { on_state(state); };
        auto stream = CaptureStream::connect(*connection_, CaptureTarget{device_, false}, format_, &forwarder_,
                                             std::move(handlers));
        if (!stream.ok()) return fail(stream.error().to_string());
        stream_ = std::move(stream).value();
        const bool running = connection_->wait_until(
            [&] { return failed_ || stream_->state() == PW_STREAM_STATE_STREAMING; }, kPlayTimeout);
        if (failed_) return fail(mic::LayerError("the microphone " + device_ + " is not available"));
        if (!running) {
            return fail(mic::LayerError("PipeWire did not start capturing " + device_ + " within " +
                                        std::to_string(kPlayTimeout.count()) + " ms"));
        }
        return {};
    }

private:
    // Loop thread: once the device is gone the stream ends for good.
    void on_state(pw_stream_state state) {
        connection_->signal();
        if (connection_->broken()) return;
        if (state == PW_STREAM_STATE_CONNECTING) connecting_ = true;
        const bool gone = state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && connecting_);
        if (gone) loss_.suspect();
    }

    // Loop thread, after the daemon went away: whether it answers with the
    // microphone listed again (the session manager adds devices only after
    // the daemon accepts clients), or has answered for long enough without.
    bool device_is_back() {
        // The connection that answered is kept between probes: a probe that
        // let go of it would close it again (when no other user reopened yet)
        // and the next would open a new one, every 20 ms on the loop thread
        // that the other users' returns share.
        if (!probe_connection_ || probe_connection_->broken()) {
            probe_connection_.reset();
            auto acquired = Connection::acquire();
            if (!acquired.ok()) return false;
            probe_connection_ = std::move(acquired).value();
        }
        auto graph = read_graph(*probe_connection_);
        if (!graph.ok()) return false;
        return find_device(graph.value(), device_, false) || ++probes_without_device_ >= kDeviceReturnProbes;
    }

    // Loop thread only, so failures are reported one at a time.
    void report(const mic::StreamFailure& failure) {
        if (failed_) return;
        failed_ = true;
        connection_->signal();
        if (on_error_) on_error_(failure);
    }

    std::shared_ptr<Connection> connection_;
    uint64_t listener_ = 0;  // of the connection's core events, once playing
    std::string device_;
    NativeFormat format_;
    DataForwarder forwarder_;
    mic::ErrorCallback on_error_;
    std::unique_ptr<CaptureStream> stream_;
    bool connecting_ = false;
    bool failed_ = false;
    LossConfirmation loss_;
    spa_source* loss_timer_ = nullptr;  // reports a confirmed loss after the grace
    std::unique_ptr<DaemonReturn> daemon_return_;
    int probes_without_device_ = 0;
    std::shared_ptr<Connection> probe_connection_;  // while the daemon's return is probed
};

}  // namespace

std::shared_ptr<mic::InputDevice> PipeWireAudioInput::default_input_device() {
    auto graph = read_graph();
    if (!graph.ok() || !graph.value().default_source) return nullptr;
    const NodeRecord* node = find_device(graph.value(), *graph.value().default_source, false);
    return node ? make_device(*node) : nullptr;
}

Result<std::vector<std::shared_ptr<mic::InputDevice>>, mic::LayerError> PipeWireAudioInput::devices() {
    auto graph = read_graph();
    if (!graph.ok()) return fail(graph.error().root().to_string());
    std::vector<std::shared_ptr<mic::InputDevice>> out;
    for (const auto& [id, node] : graph.value().nodes) {
        if (node.has_info && node.is_source() && !node.name.empty()) out.push_back(make_device(node));
    }
    return out;
}

Result<std::unique_ptr<mic::InputStream>, mic::LayerError> PipeWireAudioInput::build_input_stream(
    const mic::InputDevice& device, const mic::StreamRequest& request, mic::DataCallback on_data,
    mic::ErrorCallback on_error) {
    if (request.encoding != mic::SampleEncoding::F32) {
        return fail(mic::LayerError("PipeWire input streams deliver f32 samples only"));
    }
    if (request.sample_rate == 0 || request.channels == 0 || request.channels > 2) {
        return fail(mic::LayerError("PipeWire input streams take one or two channels at a positive rate"));
    }
    auto name = device.name();
    if (!name.ok()) return fail(name.error());
    auto connection = Connection::acquire();
    if (!connection.ok()) return fail(connection.error().root().to_string());
    return std::unique_ptr<mic::InputStream>(std::make_unique<PipeWireInputStream>(
        std::move(connection).value(), name.value(), NativeFormat{request.sample_rate, request.channels},
        std::move(on_data), std::move(on_error)));
}

}  // namespace tonvik::pipewire
