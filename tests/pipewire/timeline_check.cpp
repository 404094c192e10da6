#include "timeline_check.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace tonvik::pipewire::test {

CpuHog::CpuHog(unsigned processes) {
    for (unsigned i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            volatile uint64_t spins = 0;
            for (;;) spins = spins + 1;
        }
        if (pid > 0) pids_.push_back(pid);
    }
}

CpuHog::~CpuHog() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

// Low enough that an equal hog makes the graph skip cycles on any machine,
// high enough that the capture is never starved for the 2 s after which
// the watchdog declares a stall and restarts it.
constexpr int kYieldingNice = 15;

void yield_other_threads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return;
    const pid_t self = ::gettid();
    while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0 && tid != self) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kYieldingNice);
    }
    ::closedir(tasks);
}

TimelineReport measure_timeline(Stream& stream, std::chrono::milliseconds duration,
                                std::chrono::milliseconds window, std::chrono::milliseconds gap_limit) {
    using Clock = std::chrono::steady_clock;
    constexpr double kRate = 48000;
    struct Sample {
        double t;          // seconds since the start of the run
        double accounted;  // seconds of audio delivered or reported lost
        double delivered;
        double lost;
        double gap;
        uint64_t gaps;
    };
    std::vector<Sample> samples;
    double delivered = 0, lost = 0, gap = 0;
    uint64_t gaps = 0, dropped = 0;
    const auto start = Clock::now();
    const double shortest = std::chrono::duration<double>(duration).count();
    const double longest = std::max(shortest, std::chrono::duration<double>(gap_limit).count());
    const double w = std::chrono::duration<double>(window).count();
    uint64_t gaps_in_first_window = 0;
    double gap_at = -1;  // when the first gap after the first window was seen
    double total = 0;
    for (;;) {
        // Read before polling, so that a delivery during the poll is not missed.
        const uint64_t seen = stream.delivery_sequence();
        while (auto chunk = stream.poll_chunk()) delivered += double(chunk->frames) / kRate;
        while (auto event = stream.poll_event()) {
            if (event->tag() == EventTag::ChunkDropped) {
                // Chunks the ring evicted were captured: they count as delivered.
                delivered += double(event->count() - dropped) * 0.02;
                dropped = event->count();
            } else if (event->tag() == EventTag::AudioLoss && event->loss().path.kind == LossPath::Kind::Capture) {
                const AudioLoss& loss = event->loss();
                const double seconds = double(loss.samples / loss.channels) / loss.sample_rate;
                lost += seconds;
                if (loss.reason == LossReason::CaptureGap) {
                    gap += seconds;
                    ++gaps;
                }
            }
        }
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        samples.push_back({t, delivered + lost, delivered, lost, gap, gaps});
        if (t <= w) gaps_in_first_window = gaps;
        if (gap_at < 0 && gaps > gaps_in_first_window) gap_at = t;
        // The last window anchors the end of the measurement: the run goes on
        // until the first gap lies a whole window before the end, so that
        // the anchor cannot fall before it.
        const bool gap_inside = gap_limit.count() == 0 || (gap_at >= 0 && t >= gap_at + w);
        if ((t >= shortest && gap_inside) || t >= longest) {
            total = t;
            break;
        }
        // Wakes with the next chunk; losses without audio are read at the
        // latest one period later.
        (void)stream.wait_for_delivery(seen, std::chrono::milliseconds(20));
    }
    // The earliest relation of audio to time in a window: the poll that
    // came closest after the audio arrived.
    auto anchor = [&](double from, double to) {
        const Sample* best = nullptr;
        for (const Sample& s : samples) {
            if (s.t < from || s.t > to) continue;
            if (!best || s.t - s.accounted < best->t - best->accounted) best = &s;
        }
        return best;
    };
    const Sample* first = anchor(0, w);
    const Sample* last = anchor(total - w, std::numeric_limits<double>::max());
    TimelineReport r;
    if (!first || !last) return r;
    r.wall_s = last->t - first->t;
    r.delivered_s = last->delivered - first->delivered;
    r.lost_s = last->lost - first->lost;
    r.gap_s = last->gap - first->gap;
    r.gaps = last->gaps - first->gaps;
    return r;
}

}  // namespace tonvik::pipewire::test
