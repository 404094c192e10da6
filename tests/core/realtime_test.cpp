// The audio callback path must not allocate or lock: this binary counts
// allocations per thread (alloc_count.hpp) and, outside the sanitizer builds,
// pthread mutex locks the same way, and runs the callback-side operations on
// a thread of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "core/backend.hpp"
#include "core/raw_ring.hpp"

namespace {
thread_local uint64_t t_locks = 0;
}  // namespace

#if !defined(TONVIK_SANITIZED)
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using LockFn = int (*)(pthread_mutex_t*);
    static std::atomic<LockFn> real{nullptr};
    LockFn fn = real.load(std::memory_order_acquire);
    if (!fn) {
        fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        real.store(fn, std::memory_order_release);
    }
    ++t_locks;
    return fn(mutex);
}
#endif

namespace tonvik {
namespace {

TEST(RealtimePath, RawSinkPushAndLossRecordingNeverAllocate) {
    auto [producer, consumer] = raw_ring(kRawRingSamples);
    RawSink sink(std::move(producer), 48000, 2);
    std::vector<float> block(960, 0.25f);
    uint64_t allocations = ~uint64_t{0};
    std::thread callback([&] {
        const uint64_t before = test::thread_allocations();
        for (int i = 0; i < 200; ++i) {  // overflows the ring many times over
            sink.push(block);
            sink.record_callback_rejected(i % 3 == 0 ? 0 : 960);
            sink.record_corrupt_buffer(5);
            sink.record_malformed_buffer(7);
        }
        sink.push({});
        allocations = test::thread_allocations() - before;
    });
    callback.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(consumer.overflow_count(), 0u);
}

// The wake-up path: every push and recorded loss wakes a consumer asleep in
// wait_past, without the callback allocating or locking, also when the
// consumer sleeps and the callback has to make the wake-up call.
TEST(RealtimePath, RawSinkWakesASleepingConsumerWithoutLockingOrAllocating) {
    auto [producer, consumer] = raw_ring(kRawRingSamples);
    auto wake = std::make_shared<AudioWake>();
    RawSink sink(std::move(producer), 48000, 2, wake);
    std::vector<float> block(960, 0.25f);
    constexpr int kRounds = 20;
    std::atomic<int> woken{0};
    std::thread intake([&] {
        for (int round = 0; round < kRounds; ++round) {
            const uint32_t seen = wake->sequence();
            if (wake->wait_past(seen, std::chrono::nanoseconds(std::chrono::seconds(30)).count())) woken.fetch_add(1);
        }
    });
    uint64_t allocations = ~uint64_t{0};
    uint64_t locks = ~uint64_t{0};
    std::thread callback([&] {
        const uint64_t allocations_before = test::thread_allocations();
        const uint64_t locks_before = t_locks;
        for (int round = 0; round < kRounds; ++round) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!wake->sleeping() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
            const int before = woken.load();
            switch (round % 3) {
                case 0: sink.push(block); break;
                case 1: sink.record_callback_rejected(960); break;
                default: sink.record_capture_gap(960); break;
            }
            while (woken.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        }
        allocations = test::thread_allocations() - allocations_before;
        locks = t_locks - locks_before;
    });
    callback.join();
    intake.join();
    EXPECT_EQ(woken.load(), kRounds);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
}

// A consumer that finds the sequence moved does not sleep; one that nothing
// wakes returns at its timeout.
TEST(RealtimePath, AudioWakeReturnsAtOnceWhenNotifiedAndAtTheTimeoutOtherwise) {
    AudioWake wake;
    const uint32_t seen = wake.sequence();
    wake.notify();
    EXPECT_TRUE(wake.wait_past(seen, std::chrono::nanoseconds(std::chrono::hours(1)).count()));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wake.wait_past(wake.sequence(), 20'000'000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_FALSE(wake.sleeping());
}

// Every thread asleep on the sequence wakes with one notify (several
// readers may wait).
TEST(RealtimePath, AudioWakeWakesEverySleeperOfTheSequence) {
    AudioWake wake;
    const uint32_t seen = wake.sequence();
    std::atomic<int> woken{0};
    auto sleeper = [&] {
        if (wake.wait_past(seen, std::chrono::nanoseconds(std::chrono::seconds(30)).count())) woken.fetch_add(1);
    };
    std::thread a(sleeper), b(sleeper);
    // Both asleep: the notify then has to wake each of them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (wake.sleepers() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(wake.sleepers(), 2u);
    wake.notify();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
}

// The standby waiter: while a reader is registered, audio notifies leave
// it asleep (its sequence does not move); once the last reader left, the
// next notify wakes it; notify_standby wakes it either way.
TEST(RealtimePath, AudioWakeStandbyWakesOnlyWhileNoReaderIsRegistered) {
    constexpr int64_t kLong = 30'000'000'000;
    AudioWake wake;
    struct Case {
        const char* name;
        void (*wake_it)(AudioWake&);
    };
    const Case cases[] = {
        {"the reader leaves, then audio comes", [](AudioWake& w) {
             w.leave_reader();
             w.notify();
         }},
        {"a stop while the reader stays", [](AudioWake& w) { w.notify_standby(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wake.enter_reader();
        const uint32_t seen = wake.standby_sequence();
        std::atomic<bool> returned{false};
        std::thread standby([&] {
            (void)wake.standby_past(seen, kLong);
            returned = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!wake.standing_by() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        EXPECT_TRUE(wake.standing_by());
        for (int i = 0; i < 10; ++i) wake.notify();
        EXPECT_EQ(wake.standby_sequence(), seen) << "a registered reader takes the audio";
        EXPECT_FALSE(returned.load());
        c.wake_it(wake);
        standby.join();
        EXPECT_TRUE(returned.load());
        if (wake.has_readers()) wake.leave_reader();
    }
    EXPECT_FALSE(wake.has_readers());
    EXPECT_FALSE(wake.standing_by());
}

}  // namespace
}  // namespace tonvik

// The no-allocation checks mean something only if the counter sees every
// way of allocating, C libraries' malloc included.
TEST(AllocationCounter, SeesEveryFormOfAllocation) {
    const std::pair<const char*, void (*)()> forms[] = {
        // Calls, not new-expressions, which the compiler may leave out.
        {"new", [] { void* volatile p = ::operator new(16); ::operator delete(p); }},
        {"new[]", [] { void* volatile p = ::operator new[](16); ::operator delete[](p); }},
        {"aligned new", [] {
             void* volatile p = ::operator new(64, std::align_val_t{64});
             ::operator delete(p, std::align_val_t{64});
         }},
        {"nothrow new", [] { void* volatile p = ::operator new(16, std::nothrow); ::operator delete(p); }},
#if defined(__GLIBC__)
        {"malloc", [] { void* volatile p = std::malloc(16); std::free(p); }},
        {"calloc", [] { void* volatile p = std::calloc(4, 4); std::free(p); }},
        {"realloc", [] { void* volatile p = std::realloc(nullptr, 16); std::free(p); }},
        {"aligned_alloc", [] { void* volatile p = std::aligned_alloc(64, 64); std::free(p); }},
#endif
    };
    for (const auto& [name, allocate] : forms) {
        const uint64_t before = tonvik::test::thread_allocations();
        const uint64_t total_before = tonvik::test::total_allocations();
        allocate();
        EXPECT_GE(tonvik::test::thread_allocations() - before, 1u) << name;
        EXPECT_GE(tonvik::test::total_allocations() - total_before, 1u) << name;
    }
}
