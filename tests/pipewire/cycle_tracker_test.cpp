// Missed graph cycles: the clock position of each process callback against
// the frames the callbacks delivered.
#include <gtest/gtest.h>

#include <vector>

#include "platform/pipewire/cycle_tracker.hpp"

namespace tonvik::pipewire {
namespace {

struct Cycle {
    uint64_t ticks;        // graph clock position at the callback
    uint64_t delivered;    // frames the callback brought
    uint64_t current = 0;  // of which its last buffer's (0: all of them)
};

struct TrackerCase {
    const char* name;
    uint32_t stream_rate;
    uint32_t clock_rate;
    std::vector<Cycle> cycles;
    uint64_t missed;  // total reported
};

TEST(CycleTracker, ReportsWhatTheClockPlayedBeyondTheDeliveredFrames) {
    const std::vector<TrackerCase> cases = {
        {"steady", 48000, 48000, {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 1024}, {4096, 1024}}, 0},
        {"two missed cycles", 48000, 48000, {{0, 1024}, {1024, 1024}, {2048, 1024}, {5120, 1024}, {6144, 1024}},
         2048},
        {"misses in a row add up", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {4096, 1024}, {7168, 1024}, {8192, 1024}}, 1024 + 2048},
        // The first callbacks only set the baseline: a fresh monitor capture
        // starts with extra frames and late cycles while the graph settles.
        {"settling is not a loss", 48000, 48000, {{0, 2048}, {9000, 1024}, {10024, 1024}, {11048, 1024}}, 0},
        // Rate matching makes periods differ by a frame or two: no loss.
        {"rate matching jitter", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1023}, {3072, 1025}, {4096, 1022}, {5120, 1026}, {6144, 1024}}, 0},
        // A 44.1 kHz graph clock measured in the stream's 48 kHz frames.
        {"other clock rate", 48000, 44100,
         {{0, 1115}, {1024, 1115}, {2048, 1115}, {4096, 1115}, {5120, 1115}}, 1114},
        // A late client finds the buffers of the cycles it missed still
        // queued: they arrive with the current one and are not missing.
        {"late buffers that arrive together", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {4096, 2048, 1024}, {5120, 1024}, {6144, 1024}}, 0},
        {"some late buffers arrive, the others were dropped", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {5120, 2048, 1024}, {6144, 1024}, {8192, 1024}}, 1024 + 1024},
        {"clock going backwards rebases", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {100, 1024}, {1124, 1024}, {2148, 1024}}, 0},
    };
    for (const TrackerCase& c : cases) {
        SCOPED_TRACE(c.name);
        CycleTracker tracker(c.stream_rate);
        uint64_t missed = 0;
        for (const Cycle& cycle : c.cycles) {
            tracker.begin_cycle(cycle.ticks, 1, c.clock_rate);
            missed += tracker.deliver(cycle.delivered, cycle.current ? cycle.current : cycle.delivered);
        }
        EXPECT_EQ(missed, c.missed);
    }
}

TEST(CycleTracker, APauseOrAnUnknownRateIsNotALoss) {
    CycleTracker tracker(48000);
    auto run = [&](uint64_t from, int cycles) {
        uint64_t missed = 0;
        for (int i = 0; i < cycles; ++i) {
            tracker.begin_cycle(from + uint64_t(i) * 1024, 1, 48000);
            missed += tracker.deliver(1024, 1024);
        }
        return missed;
    };
    EXPECT_EQ(run(0, 5), 0u);
    tracker.rebase();  // the stream paused; the clock went on without it
    EXPECT_EQ(run(480000, 5), 0u);
    tracker.begin_cycle(999999, 0, 0);  // no clock this cycle
    EXPECT_EQ(tracker.deliver(1024, 1024), 0u);
    EXPECT_EQ(run(2000000, 5), 0u);
    EXPECT_EQ(run(2000000 + 5 * 1024 + 4096, 3), 4096u) << "measuring again after the rebase";
}

}  // namespace
}  // namespace tonvik::pipewire
