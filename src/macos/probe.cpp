#include "macos/probe.hpp"

namespace tonvik::macos {

platform::Duration ProbeControl::remaining() const {
    const platform::Instant now = clock->now();
    return now < deadline ? deadline - now : platform::Duration::zero();
}

void ProbeControl::sleep(platform::Duration d) const {
    if (stopped()) return;
    clock->wait_until(platform::Clock::saturating_add(clock->now(), d), *wake);
}

}  // namespace tonvik::macos
