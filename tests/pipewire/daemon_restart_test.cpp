// A system capture stream through the engine survives a restart of the
// PipeWire daemon: the lost connection is reported without ending the
// stream, the watchdog declares the stall and restarts the backend, and
// chunks flow again once the daemon is back.
#include <gtest/gtest.h>

#include "audio_helpers.hpp"
#include "engine/entry.hpp"
#include "pipewire_session.hpp"
#include "platform/pipewire/install.hpp"

namespace tonvik::pipewire::test {
namespace {

using namespace std::chrono_literals;

class DaemonRestartTest : public PipeWireTest {
protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        if (!IsSkipped()) install_pipewire_platform();
    }
    void TearDown() override { install_platform(Platform{}); }
};

TEST_F(DaemonRestartTest, WatchdogRestartsCaptureAfterTheDaemonCameBack) {
    StreamConfig config;
    config.source = SourceKind::System;
    auto opened = tonvik::open(config);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    Stream& stream = *opened.value();
    ASSERT_TRUE(stream.start().ok());

    size_t chunks = 0;
    std::vector<Event> events;
    auto pump = [&] {
        while (stream.poll_chunk()) ++chunks;
        while (auto e = stream.poll_event()) events.push_back(std::move(*e));
    };
    auto seen = [&](EventTag tag) {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.tag() == tag; });
    };
    ASSERT_TRUE(eventually([&] { pump(); return chunks >= 10; }, 3s));

    ASSERT_TRUE(restart_daemons());
    auto describe = [&] {
        std::string text;
        for (const auto& e : events) {
            text += std::string(event_type_str(e.tag()));
            if (e.tag() == EventTag::RecoverableError || e.tag() == EventTag::TerminalError) {
                text += "(" + e.error_payload().to_string() + ")";
            }
            text += " ";
        }
        return text;
    };
    ASSERT_TRUE(eventually([&] { pump(); return seen(EventTag::Recovered); }, 8s)) << describe();
    const size_t before = chunks;
    ASSERT_TRUE(eventually([&] { pump(); return chunks >= before + 10; }, 3s));

    bool lost_reported = false;
    for (const auto& e : events) {
        EXPECT_NE(e.tag(), EventTag::TerminalError) << e.error_payload().to_string();
        if (e.tag() == EventTag::RecoverableError &&
            e.error_payload() == Error::backend("PipeWire daemon connection lost")) {
            lost_reported = true;
        }
    }
    EXPECT_TRUE(lost_reported);
    EXPECT_TRUE(seen(EventTag::Stalled));
    EXPECT_TRUE(stream.stop_checked().ok());
}

}  // namespace
}  // namespace tonvik::pipewire::test
