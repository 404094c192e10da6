// Missed graph cycles: the clock position of each process callback against
// the frames the callbacks delivered.
#include <gtest/gtest.h>

#include <optional>
#include <string>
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

// Plays a callback's part: reports and frames in the order the verdicts
// give, each callback's frames labelled by its index, "gap <n>" for a loss.
class Callbacks {
public:
    explicit Callbacks(CycleTracker& tracker) : tracker_(tracker) {}

    void run(uint64_t ticks, uint64_t frames, uint64_t current = 0, bool can_hold = true, uint32_t clock_rate = 48000) {
        tracker_.begin_cycle(ticks, 1, clock_rate);
        deliver(frames, current, can_hold);
    }
    void deliver(uint64_t frames, uint64_t current = 0, bool can_hold = true) {
        const CycleTracker::Verdict v = tracker_.deliver(frames, current ? current : frames, can_hold);
        if (v.release_held) {
            gap(v.missed_before_held);
            if (held_) timeline_.push_back("f" + std::to_string(*held_));
            held_.reset();
        } else {
            EXPECT_EQ(v.missed_before_held, 0u);
        }
        gap(v.missed);
        if (v.hold) {
            held_ = index_;
        } else {
            timeline_.push_back("f" + std::to_string(index_));
        }
        ++index_;
    }
    uint64_t missed() const { return missed_; }
    const std::vector<std::string>& timeline() const { return timeline_; }

private:
    void gap(uint64_t n) {
        if (n == 0) return;
        missed_ += n;
        timeline_.push_back("gap " + std::to_string(n));
    }
    CycleTracker& tracker_;
    std::optional<int> held_;
    int index_ = 0;
    uint64_t missed_ = 0;
    std::vector<std::string> timeline_;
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
        // A callback run late reads the clock of the next cycle, whose buffer
        // comes right after with the clock not moved: nothing is missing.
        {"clock read a cycle ahead", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {4096, 1024}, {4096, 1024}, {5120, 1024}, {6144, 1024},
          {8192, 1024}, {9216, 1024}},
         1024},
        {"clock read ahead after a real miss", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {6144, 1024}, {6144, 1024}, {7168, 1024}, {8192, 1024},
          {10240, 1024}, {11264, 1024}},
         2048 + 1024},
        {"clock going backwards rebases", 48000, 48000,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {100, 1024}, {1124, 1024}, {2148, 1024}}, 0},
    };
    for (const TrackerCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool can_hold : {true, false}) {
            SCOPED_TRACE(can_hold ? "frames held back" : "no room to hold frames back");
            CycleTracker tracker(c.stream_rate);
            Callbacks callbacks(tracker);
            for (const Cycle& cycle : c.cycles) {
                callbacks.run(cycle.ticks, cycle.delivered, cycle.current, can_hold, c.clock_rate);
            }
            callbacks.run(c.cycles.back().ticks + 1024, 1024, 0, can_hold, c.clock_rate);  // releases what is held
            // A clock read ahead can only be recognised by holding the frames
            // back: without it the next real miss of the run makes up for
            // it, so the total is the same over the run.
            EXPECT_EQ(callbacks.missed(), c.missed);
        }
    }
}

// Where a loss goes: before the frames of the callback that found it, which
// wait for the next callback; a clock read a cycle ahead leaves no gap.
TEST(CycleTracker, ALossIsPlacedBeforeTheFramesThatFollowIt) {
    using Timeline = std::vector<std::string>;
    struct OrderCase {
        const char* name;
        std::vector<Cycle> cycles;
        bool can_hold;
        Timeline expected;
    };
    const std::vector<OrderCase> cases = {
        {"a missed cycle", {{0, 1024}, {1024, 1024}, {2048, 1024}, {4096, 1024}, {5120, 1024}}, true,
         {"f0", "f1", "f2", "gap 1024", "f3", "f4"}},
        {"clock read ahead", {{0, 1024}, {1024, 1024}, {2048, 1024}, {4096, 1024}, {4096, 1024}, {5120, 1024}}, true,
         {"f0", "f1", "f2", "f3", "f4", "f5"}},
        {"misses in a row", {{0, 1024}, {1024, 1024}, {2048, 1024}, {4096, 1024}, {6144, 1024}, {7168, 1024}}, true,
         {"f0", "f1", "f2", "gap 1024", "f3", "gap 1024", "f4", "f5"}},
        {"no room to hold: reported at once", {{0, 1024}, {1024, 1024}, {2048, 1024}, {4096, 1024}, {5120, 1024}},
         false, {"f0", "f1", "f2", "gap 1024", "f3", "f4"}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        CycleTracker tracker(48000);
        Callbacks callbacks(tracker);
        for (const Cycle& cycle : c.cycles) callbacks.run(cycle.ticks, cycle.delivered, cycle.current, c.can_hold);
        EXPECT_EQ(callbacks.timeline(), c.expected);
    }
}

// Frames held back when the stream pauses go out with their loss at the
// next callback, which only sets a new baseline.
TEST(CycleTracker, HeldFramesGoOutWithTheirLossAfterARebase) {
    CycleTracker tracker(48000);
    Callbacks callbacks(tracker);
    for (uint64_t ticks : {0, 1024, 2048, 4096}) callbacks.run(ticks, 1024);
    tracker.rebase();
    callbacks.run(900000, 1024);
    callbacks.run(901024, 1024);
    EXPECT_EQ(callbacks.timeline(), (std::vector<std::string>{"f0", "f1", "f2", "gap 1024", "f3", "f4", "f5"}));
}

TEST(CycleTracker, APauseOrAnUnknownRateIsNotALoss) {
    CycleTracker tracker(48000);
    Callbacks callbacks(tracker);
    auto run = [&](uint64_t from, int cycles) {
        const uint64_t before = callbacks.missed();
        for (int i = 0; i < cycles; ++i) callbacks.run(from + uint64_t(i) * 1024, 1024);
        return callbacks.missed() - before;
    };
    EXPECT_EQ(run(0, 5), 0u);
    tracker.rebase();  // the stream paused; the clock went on without it
    EXPECT_EQ(run(480000, 5), 0u);
    tracker.begin_cycle(999999, 0, 0);  // no clock this cycle
    callbacks.deliver(1024);
    EXPECT_EQ(callbacks.missed(), 0u);
    EXPECT_EQ(run(2000000, 5), 0u);
    EXPECT_EQ(run(2000000 + 5 * 1024 + 4096, 3), 4096u) << "measuring again after the rebase";
}

}  // namespace
}  // namespace tonvik::pipewire
