// Finds the graph cycles a capture stream missed. PipeWire's graph clock
// keeps running when a client is too late for a cycle (the daemon counts an
// xrun and goes on); the client's next process callback simply sees the
// clock further on than the frames it received so far. Comparing the
// stream's clock position at each callback with the frames actually
// delivered therefore measures what never arrived. A late client may also
// find the buffers of the cycles it missed still queued and receive them
// together in one callback: those frames are not missing, so the verdict
// waits until the callback knows what it brings.
//
// A callback that runs late can also read the clock of the cycle after the
// one whose buffer it holds (the driver already moved on); the buffer of
// that cycle then comes in a callback right after, with the clock not moved.
// The two cannot be told apart from one callback, so a callback that finds
// frames missing holds its own frames back and the next one decides: its
// frames that the clock did not count cancel the suspected loss, the rest
// is reported, before the held frames, which then go out in order.
//
// Runs on the data thread: no allocation, no lock, no system call.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tonvik::pipewire {

class CycleTracker {
public:
    // The number of callbacks after a (re)start that only set the baseline:
    // a fresh capture of a device's output starts with a burst of extra
    // silence while the graph settles.
    static constexpr int kSettleCycles = 2;

    // What a callback does with its frames and the frames held back by the
    // previous one, in this order: report `missed_before_held` and pass on
    // the held frames (when `release_held`), report `missed`, then pass on
    // its own frames or, when `hold`, keep them for the next callback.
    struct Verdict {
        bool release_held = false;
        uint64_t missed_before_held = 0;
        uint64_t missed = 0;
        bool hold = false;
    };

    explicit CycleTracker(uint32_t stream_rate) : stream_rate_(stream_rate) {}

    // The next callback sets a new baseline instead of measuring: after a
    // pause, a reconnect or a change of the graph's clock.
    void rebase() { settle_ = kSettleCycles; }

    // At the start of a callback: the graph clock's position `ticks` in
    // units of rate_num/rate_den seconds.
    void begin_cycle(uint64_t ticks, uint32_t rate_num, uint32_t rate_den) {
        measuring_ = false;
        if (rate_num == 0 || rate_den == 0 || stream_rate_ == 0) {
            settle_ = kSettleCycles;
            return;
        }
        const auto product = static_cast<unsigned __int128>(ticks) * rate_num * stream_rate_ / rate_den;
        const uint64_t position = static_cast<uint64_t>(product);
        const bool measuring = settle_ == 0 && position >= last_position_;
        const int64_t advance = measuring ? static_cast<int64_t>(position - last_position_) : 0;
        last_position_ = position;
        if (!measuring) {
            if (settle_ > 0) --settle_;
            balance_ = 0;
            last_delivered_ = 0;
            return;
        }
        // Frames the clock moved beyond what the previous callback brought.
        // Small differences of either sign come from rate matching and
        // cancel out; more than a surplus of one period is never carried.
        balance_ += advance - static_cast<int64_t>(last_delivered_);
        last_delivered_ = 0;
        const int64_t period = std::max<int64_t>(static_cast<int64_t>(period_), 1);
        balance_ = std::max(balance_, -period);
        measuring_ = true;
    }

    // What the callback brings: `frames` in all, of which `current` (its
    // last buffer) belong to the cycle now running; the rest catch up on
    // earlier cycles. Counts are at the stream's rate. `can_hold`: whether
    // the caller can keep this callback's frames back (else a suspected
    // loss is reported at once).
    Verdict deliver(uint64_t frames, uint64_t current, bool can_hold) {
        last_delivered_ += frames;
        if (current != 0) period_ = current;
        const int64_t period = std::max<int64_t>(static_cast<int64_t>(period_), 1);
        Verdict verdict;
        if (pending_ != 0) {
            verdict.release_held = true;
            // Frames the clock did not count since the held ones arrived
            // (half a period or more; less is rate matching) are the cycle
            // read ahead: they cancel that much of the loss.
            if (measuring_ && -balance_ * 2 >= period) {
                const int64_t surplus = std::min(-balance_, pending_);
                pending_ -= surplus;
                balance_ += surplus;
            }
            verdict.missed_before_held = static_cast<uint64_t>(pending_);
            pending_ = 0;
        }
        if (!measuring_) return verdict;
        measuring_ = false;
        const int64_t catch_up = static_cast<int64_t>(frames > current ? frames - current : 0);
        const int64_t missing = balance_ - catch_up;
        if (missing * 2 < period) return verdict;
        // Accounted for like delivered frames, now or once the next callback
        // confirms it. The catch-up stays in the balance, which the next
        // cycle settles against this callback's frames.
        balance_ -= missing;
        if (can_hold) {
            pending_ = missing;
            verdict.hold = true;
        } else {
            verdict.missed = static_cast<uint64_t>(missing);
        }
        return verdict;
    }

private:
    uint32_t stream_rate_;
    int settle_ = kSettleCycles;
    uint64_t last_position_ = 0;
    uint64_t last_delivered_ = 0;
    uint64_t period_ = 0;
    int64_t balance_ = 0;
    bool measuring_ = false;  // begin_cycle measured; deliver() gives the verdict
    int64_t pending_ = 0;     // the loss the last callback's held frames wait to be confirmed; 0: none held
};

}  // namespace tonvik::pipewire
