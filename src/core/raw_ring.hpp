// Single-producer single-consumer ring of native f32 samples between a
// backend's capture callback and the intake thread. The producer never
// blocks, locks, allocates or makes a system call: samples that do not fit
// are dropped and counted in a shared overflow counter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tonvik {

inline constexpr size_t kRawRingSamples = 48000;

class RawProducer;
class RawConsumer;
std::pair<RawProducer, RawConsumer> raw_ring(size_t capacity);

namespace detail {

struct RawRingShared {
    explicit RawRingShared(size_t capacity) : capacity(capacity), data(new float[capacity]()) {}

    const size_t capacity;
    const std::unique_ptr<float[]> data;
    // Positions count samples since creation; index = position % capacity.
    alignas(64) std::atomic<uint64_t> write_pos{0};
    alignas(64) std::atomic<uint64_t> read_pos{0};
    alignas(64) std::atomic<uint64_t> overflow{0};
};

}  // namespace detail

class RawProducer {
public:
    // Copies as many leading samples as fit, in whole multiples of `granule`
    // (the frame size, so that a nearly full ring never splits a frame and
    // shifts the channels of everything after it), and returns that count;
    // the rest is added to the overflow counter.
    size_t push(std::span<const float> samples, size_t granule = 1) noexcept;
    uint64_t overflow_count() const noexcept { return shared_->overflow.load(std::memory_order_acquire); }
    size_t capacity() const noexcept { return shared_->capacity; }

private:
    friend std::pair<RawProducer, RawConsumer> raw_ring(size_t);
    explicit RawProducer(std::shared_ptr<detail::RawRingShared> s) : shared_(std::move(s)) {}

    std::shared_ptr<detail::RawRingShared> shared_;
    uint64_t cached_read_ = 0;
};

// Samples read where they lie in the ring: `first` up to the ring's end,
// `second` from its start (empty unless the region wraps). The producer
// leaves them alone until release(); the read keeps the ring's storage
// alive, so it may outlive the consumer. Releasing twice, or a moved-from
// read, does nothing.
class RawRead {
public:
    RawRead() = default;
    RawRead(RawRead&& other) noexcept { *this = std::move(other); }
    RawRead& operator=(RawRead&& other) noexcept;
    ~RawRead() { release(); }

    std::span<const float> first;
    std::span<const float> second;
    size_t size() const noexcept { return first.size() + second.size(); }
    // Hands the samples back to the producer.
    void release() noexcept;

private:
    friend class RawConsumer;
    std::shared_ptr<detail::RawRingShared> ring_;
    uint64_t end_ = 0;
};

class RawConsumer {
public:
    size_t available() const noexcept;
    // Copies min(dst.size(), available()) samples into dst and returns the count.
    size_t pop_slice(std::span<float> dst) noexcept;
    // The next min(max, available()) samples in place, taken from the ring
    // once the read is released: no copy for a reader that only passes them
    // on. While a read is held, the consumer must not pop or read again.
    RawRead read(size_t max) noexcept;
    uint64_t overflow_count() const noexcept { return shared_->overflow.load(std::memory_order_acquire); }
    size_t capacity() const noexcept { return shared_->capacity; }

private:
    friend std::pair<RawProducer, RawConsumer> raw_ring(size_t);
    explicit RawConsumer(std::shared_ptr<detail::RawRingShared> s) : shared_(std::move(s)) {}

    std::shared_ptr<detail::RawRingShared> shared_;
    mutable uint64_t cached_write_ = 0;
};

// A ring of max(capacity, 1) samples, allocated once.
std::pair<RawProducer, RawConsumer> raw_ring(size_t capacity);

}  // namespace tonvik
