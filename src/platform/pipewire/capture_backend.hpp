// The CaptureBackend of the "system" and "process" sources on Linux. Each
// start runs a CaptureSession on the process's shared PipeWire connection;
// stop ends the session and lets go of the connection.
#pragma once

#include <memory>
#include <optional>

#include "core/backend.hpp"
#include "platform/pipewire/backend_mailbox.hpp"
#include "platform/pipewire/capture_plan.hpp"

namespace tonvik::pipewire {

class Connection;
class CaptureSession;

class PipeWireCaptureBackend final : public CaptureBackend {
public:
    explicit PipeWireCaptureBackend(CaptureRequest request);
    ~PipeWireCaptureBackend() override;

    // Always 48000 Hz stereo: the stream adapter converts to it.
    NativeFormat native_format() override;
    Result<void> start(RawSink sink) override;
    Result<void> stop_checked() override;
    std::optional<Event> poll_event() override;

private:
    void teardown();

    CaptureRequest request_;
    std::shared_ptr<BackendMailbox> mailbox_;
    std::shared_ptr<Connection> connection_;
    std::unique_ptr<CaptureSession> session_;
    std::optional<Result<void>> stop_result_;
    // Set when a capture ended because the daemon went away: where its
    // audio ended, so that the next start reports the time in between.
    std::optional<int64_t> resumes_from_ns_;
};

}  // namespace tonvik::pipewire
