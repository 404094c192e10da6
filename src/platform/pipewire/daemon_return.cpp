#include "platform/pipewire/daemon_return.hpp"

namespace tonvik::pipewire {

namespace {
constexpr long kProbePeriodNs = 20'000'000;
}

DaemonReturn::DaemonReturn(Connection& connection, std::function<void()> on_back, std::function<bool()> is_back)
    : connection_(connection), on_back_(std::move(on_back)), is_back_(std::move(is_back)) {
    timer_ = pw_loop_add_timer(
        connection_.loop(), [](void* data, uint64_t) { static_cast<DaemonReturn*>(data)->probe(); }, this);
    arm();
}

// One-shot, re-armed after each probe: a probe may take longer than the
// period (a graph read under load), and a periodic timer would then keep the
// loop thread, and its lock, busy with nothing but probes, starving the other
// users of the connection that want its lock to stop or reopen.
void DaemonReturn::arm() {
    if (!timer_) return;
    timespec delay{0, kProbePeriodNs};
    timespec once{0, 0};
    pw_loop_update_timer(connection_.loop(), timer_, &delay, &once, false);
}

DaemonReturn::~DaemonReturn() {
    if (timer_) pw_loop_destroy_source(connection_.loop(), timer_);
}

void DaemonReturn::probe() {
    if (!(is_back_ ? is_back_() : connection_.daemon_accepts())) {
        arm();
        return;
    }
    if (on_back_) on_back_();
}

}  // namespace tonvik::pipewire
