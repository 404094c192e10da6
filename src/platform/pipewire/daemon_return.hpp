// Waits for a PipeWire daemon to come back after the connection to it broke:
// from the loop thread it asks 20 ms after each answer whether the daemon is back (by
// default: it accepts a new connection) and calls back once it is. Created
// and destroyed with the loop lock held.
#pragma once

#include <functional>

#include "platform/pipewire/connection.hpp"

namespace tonvik::pipewire {

class DaemonReturn {
public:
    // Nothing is watched when the loop cannot add a timer; the engine's
    // stall detection then reopens the capture.
    DaemonReturn(Connection& connection, std::function<void()> on_back, std::function<bool()> is_back = {});
    ~DaemonReturn();

    DaemonReturn(const DaemonReturn&) = delete;
    DaemonReturn& operator=(const DaemonReturn&) = delete;

private:
    void arm();
    void probe();

    Connection& connection_;
    std::function<void()> on_back_;
    std::function<bool()> is_back_;
    spa_source* timer_ = nullptr;
};

}  // namespace tonvik::pipewire
