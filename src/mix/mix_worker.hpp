// The mixer thread's work: one pass ingests both lanes and mixes what they
// hold, either through the drift stitcher (both lanes delivering) or
// straight (a lane silent for 60 ms, or the final pass at stop). Time is
// passed in, so the passes can be driven with a simulated clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/backend.hpp"
#include "mix/child_lane.hpp"
#include "mix/linear_stitcher.hpp"
#include "mix/notices.hpp"

namespace tonvik {

struct MixTiming {
    // Startup grace and lane staleness limit.
    static constexpr int64_t kLaneSilenceNs = 60'000'000;
    // Sleep of the thread after a pass that found nothing to do.
    static constexpr int64_t kIdleSleepNs = 2'000'000;
    // Raw samples read from one lane per pass.
    static constexpr std::size_t kScratchSamples = 48000;
};

enum class MixPass : uint8_t {
    Idle,    // nothing mixed: the thread sleeps before the next pass
    Mixed,   // audio was published
    Failed,  // the notices recorded a failure: the loop ends
};

class MixWorker {
public:
    MixWorker(ChildLane mic, ChildLane system, RawSink sink, std::shared_ptr<Notices> notices, float mic_gain,
              float system_gain, int64_t started_ns);

    // One pass of the main loop.
    MixPass pass(int64_t now_ns);
    // The end of a clean run: drains and flushes both lanes, then publishes
    // everything they hold in one straight pass.
    void finish(int64_t now_ns);
    // Reports the lanes' last losses; failures are cleanup failures.
    void report_losses();

    ChildLane& mic() { return mic_; }
    ChildLane& system() { return system_; }
    LinearStitcher& stitcher() { return stitcher_; }

private:
    void stitched_pass(std::size_t frames);
    // Mixes `mic_samples` microphone samples with every system sample.
    void straight_pass(std::size_t mic_samples);
    void publish(std::size_t samples, bool clipped);
    bool silent_for(const ChildLane& lane, int64_t now_ns) const;

    ChildLane mic_;
    ChildLane system_;
    RawSink sink_;
    std::shared_ptr<Notices> notices_;
    float mic_gain_;
    float system_gain_;
    int64_t started_ns_;
    LinearStitcher stitcher_;
    std::vector<float> scratch_;   // raw samples read from a lane
    std::vector<float> stitched_;  // interpolated system samples of a stitched pass
    std::vector<float> output_;    // mixed samples of one pass
};

// The body of the mixer thread "tonvik-mix": passes until `stop` is set or
// the notices failed, then the final pass (or, after a failure, idling until
// `stop`), then the lanes' last losses.
void run_mixer(ChildLane mic, ChildLane system, RawSink sink, const std::atomic<bool>& stop,
               std::shared_ptr<Notices> notices, float mic_gain, float system_gain);

}  // namespace tonvik
