/*
 * Lets the engine start, stop and restart one capture request. start() plans it, acquires the
 * connection and builds a session under the loop lock; stop_checked() tears both down and returns
 * the terminal failure if the mailbox holds one. The mailbox outlives the sessions, so events stay
 * readable after a stop.
 */
#include "platform/pipewire/capture_backend.hpp"

#include <unistd.h>

#include "platform/pipewire/capture_session.hpp"
#include "platform/pipewire/connection.hpp"

namespace tonvik::pipewire {

PipeWireCaptureBackend::PipeWireCaptureBackend(CaptureRequest request)
    : request_(std::move(request)), mailbox_(std::make_shared<BackendMailbox>()) {}

PipeWireCaptureBackend::~PipeWireCaptureBackend() { teardown(); }

NativeFormat PipeWireCaptureBackend::native_format() { return kCaptureFormat; }

Result<void> PipeWireCaptureBackend::start(RawSink sink) {
    // A terminal failure (a lost target, a changed format) is permanent.
    if (auto terminal = mailbox_->terminal()) return fail(*terminal);
    if (session_) return {};
    auto plan = plan_capture(request_, uint32_t(::getpid()));
    if (!plan.ok()) return fail(std::move(plan).error());

    auto connection = Connection::acquire();
    if (!connection.ok()) return fail(std::move(connection).error());
    std::shared_ptr<Connection> conn = std::move(connection).value();
    std::optional<Error> failure;
    {
        Connection::Lock lock(*conn);
        auto session = CaptureSession::start(*conn, plan.value(), std::move(sink), mailbox_, resumes_from_ns_);
        if (session.ok()) {
            session_ = std::move(session).value();
            // Cleared only after a session has taken it over, so a failed start leaves the gap for
            // the next attempt to report.
            resumes_from_ns_.reset();
        } else {
            failure = std::move(session).error();
        }
    }
    if (failure) return fail(std::move(*failure));
    connection_ = std::move(conn);
    stop_result_.reset();
    return {};
}

void PipeWireCaptureBackend::teardown() {
    if (connection_) {
        Connection::Lock lock(*connection_);
        if (session_) {
            // Read before the reset, since the session alone knows where its audio ended.
            if (auto lost_after = session_->daemon_lost_after_ns()) resumes_from_ns_ = lost_after;
        }
        session_.reset();
    }
    // The lock refers to the connection, so its scope ends before this may drop the last
    // reference.
    connection_.reset();
}

Result<void> PipeWireCaptureBackend::stop_checked() {
    if (stop_result_) return *stop_result_;
    teardown();
    Result<void> result;
    if (auto terminal = mailbox_->terminal()) result = fail(*terminal);
    stop_result_ = result;
    return result;
}

std::optional<Event> PipeWireCaptureBackend::poll_event() { return mailbox_->pop(); }

}  // namespace tonvik::pipewire
