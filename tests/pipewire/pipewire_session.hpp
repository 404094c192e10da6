// A private headless PipeWire for the tests of one test binary, started on
// first use through scripts/pipewire-session and stopped when the binary
// ends. Tests derive from PipeWireTest, which fails with the reason when no
// session can be started: a test that cannot check what it exists for never
// passes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tonvik::pipewire::test {

// Names the session script creates.
inline constexpr const char* kOutputSink = "tonvik_out";
inline constexpr const char* kMicSource = "tonvik_mic";
inline constexpr const char* kMicFeedSink = "tonvik_mic_feed";

// Nothing when the session runs, else why it does not.
const std::optional<std::string>& session_failure();

// Stops the session's daemons and starts them again; false on failure.
bool restart_daemons();

// Sends `signal` to the session's daemon labelled `name` ("pipewire",
// "wireplumber", "pipewire-pulse"); false when there is no such daemon.
bool signal_daemon(const std::string& name, int signal);

// Runs a shell command in the session's environment; its exit status.
int run_command(const std::string& command);
// The first line a command prints, without the line break.
std::string command_output(const std::string& command);

class PipeWireTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// A PipeWireTest with the PipeWire platform installed in the engine for the
// test's duration.
class PipeWirePlatformTest : public PipeWireTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace tonvik::pipewire::test
