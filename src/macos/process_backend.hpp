// The capture backend of the "process" source on macOS: one target
// process only ("include") or everything but it ("exclude"), through the
// same owner machinery as the system backend on "tonvik-macos-process".
#pragma once

#include <memory>

#include "core/backend.hpp"
#include "macos/mac_environment.hpp"
#include "macos/tap_owner.hpp"

namespace tonvik::macos {

class MacProcessBackend final : public CaptureBackend {
public:
    MacProcessBackend(std::shared_ptr<const MacEnvironment> env, uint32_t target_pid, bool exclude);

    NativeFormat native_format() override { return {48000, 2}; }
    Result<void> start(RawSink sink) override;
    Result<void> stop_checked() override { return core_.stop_checked(); }
    std::optional<Event> poll_event() override { return core_.poll_event(); }

private:
    TapBackendCore core_;
    uint32_t target_pid_;
    bool exclude_;
};

}  // namespace tonvik::macos
