// The virtual microphone delivers what is fed into it, through the
// microphone backend over the PipeWire audio-input layer; and a device that
// disappears during capture ends it (and every other capture of it) with
// DeviceLost.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "audio_helpers.hpp"
#include "pipewire_session.hpp"
#include "platform/pipewire/install.hpp"

namespace tonvik::pipewire::test {
namespace {

using namespace std::chrono_literals;

class DeviceCaptureTest : public PipeWireTest {};

TEST_F(DeviceCaptureTest, VirtualMicrophoneDeliversWhatIsFedIntoIt) {
    for (const std::optional<std::string>& device : {std::optional<std::string>(), std::optional<std::string>(kMicSource)}) {
        Player feed(tone_file(660, 0.4, 6), kMicFeedSink);
        ASSERT_TRUE(wait_until_playing(feed.pid(), 10s));
        auto backend = make_mic_backend(device);
        ASSERT_TRUE(backend.ok()) << backend.error().to_string();
        EXPECT_EQ(backend.value()->native_format(), (NativeFormat{48000, 2}));
        Capture capture(std::move(backend).value());
        ASSERT_TRUE(capture.start().ok());
        ASSERT_TRUE(capture.collect_frames(72000, 20s));
        ASSERT_TRUE(capture.stop().ok());
        ASSERT_GE(capture.frames(), 60000u);
        const ToneReport tone = analyze_tone(capture.samples(), 660, 0.4);
        EXPECT_TRUE(tone.heard()) << tone;
    }
}

TEST_F(DeviceCaptureTest, UnknownMicrophoneIsNotFound) {
    auto backend = make_mic_backend(std::string("no_such_microphone"));
    ASSERT_TRUE(backend.ok());
    Capture capture(std::move(backend).value());
    auto started = capture.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), ErrorKind::DeviceNotFound);
}

// Loads a module for the test's lifetime.
class Module {
public:
    explicit Module(const std::string& args) : index_(command_output("pactl load-module " + args)) {}
    Module(Module&& other) noexcept : index_(std::move(other.index_)) { other.index_.clear(); }
    Module& operator=(Module&&) = delete;
    ~Module() { unload(); }
    bool loaded() const { return !index_.empty(); }
    void unload() {
        if (!index_.empty()) run_command("pactl unload-module " + index_);
        index_.clear();
    }

private:
    std::string index_;
};

std::optional<Error> wait_terminal(CaptureBackend& backend) {
    std::optional<Error> terminal;
    eventually(
        [&] {
            while (auto e = backend.poll_event()) {
                if (e->tag() == EventTag::TerminalError && !terminal) terminal = e->error_payload();
            }
            return terminal.has_value();
        },
        10s);
    return terminal;
}

// Captures of one device on the shared connection: its loss ends each of
// them, and a capture of the device once it is back delivers again.
void expect_loss_ends_every_capture(const std::function<Module()>& load,
                                    const std::function<BackendResult()>& make_backend, const std::string& label) {
    for (size_t count : {1u, 2u}) {
        Module device = load();
        ASSERT_TRUE(device.loaded()) << label;
        std::vector<std::unique_ptr<Capture>> captures;
        for (size_t i = 0; i < count; ++i) {
            auto backend = make_backend();
            ASSERT_TRUE(backend.ok()) << label << ": " << backend.error().to_string();
            captures.push_back(std::make_unique<Capture>(std::move(backend).value()));
            ASSERT_TRUE(captures.back()->start().ok()) << label << " " << i;
        }
        for (auto& c : captures) c->collect(200ms);
        device.unload();
        for (size_t i = 0; i < count; ++i) {
            auto terminal = wait_terminal(captures[i]->backend());
            ASSERT_TRUE(terminal.has_value()) << label << " " << i << " of " << count;
            EXPECT_EQ(terminal->kind(), ErrorKind::DeviceLost) << label << " " << i << " of " << count;
        }
        Module back = load();
        ASSERT_TRUE(back.loaded()) << label;
        auto backend = make_backend();
        ASSERT_TRUE(backend.ok()) << label;
        Capture again(std::move(backend).value());
        ASSERT_TRUE(again.start().ok()) << label << " after " << count;
        EXPECT_TRUE(again.collect_frames(4800, 10s)) << label << " after " << count;
        EXPECT_TRUE(again.stop().ok()) << label << " after " << count;
    }
}

TEST_F(DeviceCaptureTest, RemovedOutputDeviceEndsSystemCaptureWithDeviceLost) {
    // Its monitor as one stream, and its application streams one by one.
    for (bool excluding : {false, true}) {
        const std::vector<uint32_t> pids = excluding ? std::vector<uint32_t>{1} : std::vector<uint32_t>{};
        expect_loss_ends_every_capture([] { return Module("module-null-sink sink_name=tonvik_doomed"); },
                                       [&] { return make_system_backend(false, pids, std::string("tonvik_doomed")); },
                                       excluding ? "excluding" : "monitor");
    }
}

TEST_F(DeviceCaptureTest, RemovedMicrophoneEndsCaptureWithDeviceLost) {
    expect_loss_ends_every_capture(
        [] {
            return Module(std::string("module-remap-source source_name=tonvik_doomed_mic master=") + kMicFeedSink +
                          ".monitor");
        },
        [] { return make_mic_backend(std::string("tonvik_doomed_mic")); }, "microphone");
}

}  // namespace
}  // namespace tonvik::pipewire::test
