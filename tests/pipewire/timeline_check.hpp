// Whether a running capture accounts for every moment: over a stretch of
// wall-clock time, the frames it delivered plus the losses it reported must
// add up to the time that passed. Used under a CPU hog, which makes the
// PipeWire graph skip the capture's cycles.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/stream.hpp"

namespace tonvik::pipewire::test {

// Busy loops in child processes, at the same priority as everything else;
// killed and reaped when destroyed.
class CpuHog {
public:
    explicit CpuHog(unsigned processes);
    ~CpuHog();
    CpuHog(const CpuHog&) = delete;
    CpuHog& operator=(const CpuHog&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Lowers every other thread of this process (the capture's PipeWire
// threads, the engine's) to the a low priority (nice 15), so that beside a
// CpuHog the graph surely skips their cycles: how much a hog of equal
// priority starves them depends on what else the machine runs. The PipeWire
// daemon and the players keep their real-time threads. Threads started
// later keep the caller's priority.
void yield_other_threads();

struct TimelineReport {
    double wall_s = 0;       // wall-clock time between the two measuring windows' ends
    double delivered_s = 0;  // audio delivered in that time (chunks polled or evicted)
    double lost_s = 0;       // capture losses reported in that time
    double gap_s = 0;        // of which captureGap
    uint64_t gaps = 0;       // captureGap events
    // Wall-clock time the capture neither delivered nor reported: what a
    // silent loss would leave (positive) or audio counted twice (negative).
    double residual_s() const { return wall_s - delivered_s - lost_s; }
};

// Polls a started 48 kHz stream for `duration` and compares its audio with
// the wall clock. Each poll relates the audio accounted for so far to the
// time; the earliest such relation within the first and within the last
// `window` of the run anchors each end, so that scheduling delays of the
// polling thread do not count.
// With a nonzero `gap_limit` the run goes on past `duration` until a capture
// gap reported after the first window lies a whole window before the end
// (inside the measured stretch), for at most `gap_limit` in all.
TimelineReport measure_timeline(Stream& stream, std::chrono::milliseconds duration,
                                std::chrono::milliseconds window,
                                std::chrono::milliseconds gap_limit = std::chrono::milliseconds(0));

}  // namespace tonvik::pipewire::test
