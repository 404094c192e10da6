// The capture backend of the "system" source on macOS: everything the
// machine plays (or one output device plays), minus chosen processes,
// through a process tap on a capture owner thread "tonvik-macos-system".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "macos/mac_environment.hpp"
#include "macos/tap_owner.hpp"

namespace tonvik::macos {

class MacSystemBackend final : public CaptureBackend {
public:
    MacSystemBackend(std::shared_ptr<const MacEnvironment> env, bool exclude_self, std::optional<std::string> device);
    MacSystemBackend& with_exclude_pids(std::vector<uint32_t> pids);

    // Always 48000 Hz stereo; a tap in another format fails the start.
    NativeFormat native_format() override { return {48000, 2}; }
    Result<void> start(RawSink sink) override;
    Result<void> stop_checked() override { return core_.stop_checked(); }
    std::optional<Event> poll_event() override { return core_.poll_event(); }

private:
    TapBackendCore core_;
    std::vector<uint32_t> exclude_pids_;
    bool exclude_self_;
    std::optional<std::string> device_;
};

// One excluded pid to its process object: nothing when the process is gone
// (skipped), an error when it exists but cannot be resolved.
Result<std::optional<AudioObjectID>> resolve_exclusion(CoreAudioServices& audio,
                                                       const Result<AudioObjectID>& translation, bool is_self,
                                                       int32_t pid);

// The process object of a pid, or the translation's mapped status.
Result<AudioObjectID> translate_pid_checked(CoreAudioServices& audio, int32_t pid);

}  // namespace tonvik::macos
