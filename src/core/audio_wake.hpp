// Wakes the threads waiting for a producer's change, at a cost the audio
// callback can pay: notify() is one atomic increment and a few atomic loads,
// plus one address wake (a futex on Linux, os_sync_wake_by_address_all on
// macOS) only while a thread actually sleeps. It never blocks, allocates or
// locks. A waiter reads sequence() before it looks for work and waits past
// it only when it found none, so that nothing notified in between is missed.
//
// Two kinds of waiter: readers, which work on every change, wait past the
// sequence (usually one; every sleeper is woken). A standby consumer, which only has to step in while
// no reader takes the changes, waits past the standby sequence: a notify
// moves it (and wakes its sleeper) only while no reader is registered
// (enter_reader/leave_reader), so that a reader working each change spares
// it every wake-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace tonvik {

class AudioWake {
public:
    uint32_t sequence() const noexcept { return sequence_.load(std::memory_order_seq_cst); }
    uint32_t standby_sequence() const noexcept { return standby_.load(std::memory_order_seq_cst); }

    // Any thread, the audio callback included.
    void notify() noexcept {
        // Sequentially consistent on both sides: either this load sees the
        // waiter sleeping, or the waiter's check after announcing its sleep
        // sees the new sequence and does not sleep. The same holds for the
        // standby sequence, which moves whenever no reader is registered.
        sequence_.fetch_add(1, std::memory_order_seq_cst);
        // Read before the wake: the reader it wakes may process the change
        // and leave before this thread goes on, and the change is its.
        const bool reader_takes_it = readers_.load(std::memory_order_seq_cst) != 0;
        if (sleeping_.load(std::memory_order_seq_cst) != 0) wake(sequence_);
        if (!reader_takes_it) notify_standby();
    }
    // Wakes the standby waiter whether readers are registered or not (a
    // stop, say).
    void notify_standby() noexcept {
        standby_.fetch_add(1, std::memory_order_seq_cst);
        if (standby_sleeping_.load(std::memory_order_seq_cst) != 0) wake(standby_);
    }

    // Sleeps until sequence() differs from `seen` or `timeout_ns` passes;
    // true when it changed. Where the platform offers no address wait, it
    // sleeps in short slices instead.
    bool wait_past(uint32_t seen, int64_t timeout_ns) noexcept;
    // The standby waiter: sleeps until standby_sequence() differs from
    // `seen` or `timeout_ns` passes; true when it changed.
    bool standby_past(uint32_t seen, int64_t timeout_ns) noexcept;

    // A reader that works on every change while registered.
    void enter_reader() noexcept { readers_.fetch_add(1, std::memory_order_seq_cst); }
    void leave_reader() noexcept { readers_.fetch_sub(1, std::memory_order_seq_cst); }
    bool has_readers() const noexcept { return readers_.load(std::memory_order_seq_cst) != 0; }

    // Whether a thread is inside wait_past / standby_past (for tests).
    bool sleeping() const noexcept { return sleepers() != 0; }
    uint32_t sleepers() const noexcept { return sleeping_.load(std::memory_order_seq_cst); }
    bool standing_by() const noexcept { return standby_sleeping_.load(std::memory_order_seq_cst) != 0; }

private:
    static void wake(std::atomic<uint32_t>& word) noexcept;
    // Sleeps at most `ns` while `word` holds `seen`.
    static void sleep_while(std::atomic<uint32_t>& word, uint32_t seen, int64_t ns) noexcept;
    // Waits on `word` past `seen`, counted in `sleeping`.
    static bool wait_on(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleeping, uint32_t seen,
                        int64_t timeout_ns) noexcept;

    alignas(64) std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> sleeping_{0};
    std::atomic<uint32_t> standby_{0};
    std::atomic<uint32_t> standby_sleeping_{0};
    std::atomic<uint32_t> readers_{0};
};

}  // namespace tonvik
