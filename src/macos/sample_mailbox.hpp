// Counters the tap IO block publishes for its owner thread: samples pushed,
// callbacks that pushed audio, and callbacks that were anything but a
// complete bit-exact-zero buffer. The owner reads them as a consistent
// snapshot (seqlock style: `sequence` is odd while the block updates them).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace tonvik::macos {

struct MailboxSnapshot {
    uint64_t samples = 0;
    uint64_t non_silent_callbacks = 0;
    uint64_t callbacks = 0;
    bool operator==(const MailboxSnapshot&) const = default;
};

struct SampleMailbox {
    std::atomic<uint64_t> sequence{0};
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> non_silent_callbacks{0};
    std::atomic<uint64_t> callbacks{0};

    // Nothing while the block is mid-update or raced the read.
    std::optional<MailboxSnapshot> snapshot() const {
        const uint64_t seq = sequence.load(std::memory_order_acquire);
        if (seq & 1) return std::nullopt;
        MailboxSnapshot s;
        s.samples = samples.load(std::memory_order_acquire);
        s.non_silent_callbacks = non_silent_callbacks.load(std::memory_order_acquire);
        s.callbacks = callbacks.load(std::memory_order_acquire);
        // Rejected callbacks bump non_silent_callbacks outside the sequence
        // bracket, so it is checked on its own as well.
        if (sequence.load(std::memory_order_acquire) != seq ||
            non_silent_callbacks.load(std::memory_order_acquire) != s.non_silent_callbacks) {
            return std::nullopt;
        }
        return s;
    }
};

}  // namespace tonvik::macos
