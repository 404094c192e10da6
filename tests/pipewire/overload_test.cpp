// Under CPU overload the PipeWire graph skips the capture's cycles; every
// skipped cycle must be reported. A system capture through the engine runs
// for at least 24 s beside busy loops (six per core) while a tone plays, and the
// audio it delivered plus the losses it reported must match the wall clock
// to within 20 ms (50 ms per minute).
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "audio_helpers.hpp"
#include "engine/entry.hpp"
#include "pipewire_session.hpp"
#include "platform/pipewire/install.hpp"
#include "timeline_check.hpp"

namespace tonvik::pipewire::test {
namespace {

using namespace std::chrono_literals;

using OverloadTest = PipeWirePlatformTest;

TEST_F(OverloadTest, DeliveredAudioAndReportedLossesSpanTheWallClock) {
    Player player(tone_file(440, 0.3, 150));  // outlasts the longest run
    ASSERT_TRUE(wait_until_playing(player.pid(), 10s));
    StreamConfig config;
    config.source = SourceKind::System;
    auto opened = tonvik::open(config);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    Stream& stream = *opened.value();
    ASSERT_TRUE(stream.start().ok());
    size_t chunks = 0;
    ASSERT_TRUE(eventually([&] {
        while (stream.poll_chunk()) ++chunks;
        return chunks >= 50;
    }, 10s));

    TimelineReport r;
    {
        CpuHog hog(6 * std::max(1u, std::thread::hardware_concurrency()));
        yield_other_threads();
        // However busy the machine, the hog needs a while to make the graph
        // skip a cycle of ours: the run lasts until it has, within 120 s.
        r = measure_timeline(stream, 24s, 3s, 120s);
    }
    std::cout << "wall " << r.wall_s << " s, delivered " << r.delivered_s << " s, reported " << r.lost_s
              << " s (" << r.gaps << " gaps, " << r.gap_s << " s), residual " << r.residual_s() * 1000 << " ms\n";
    ASSERT_GT(r.wall_s, 15.0);
    // Without missed cycles the run would not show that they are reported.
    EXPECT_GT(r.gaps, 0u) << "the CPU hog made the graph skip no capture cycle";
    EXPECT_NEAR(r.residual_s(), 0.0, 0.020);
    EXPECT_TRUE(stream.stop_checked().ok());
}

}  // namespace
}  // namespace tonvik::pipewire::test
