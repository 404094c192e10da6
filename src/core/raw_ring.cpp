#include "core/raw_ring.hpp"

#include <algorithm>
#include <cstring>

namespace tonvik {

std::pair<RawProducer, RawConsumer> raw_ring(size_t capacity) {
    auto shared = std::make_shared<detail::RawRingShared>(std::max<size_t>(capacity, 1));
    return {RawProducer(shared), RawConsumer(shared)};
}

size_t RawProducer::push(std::span<const float> samples, size_t granule) noexcept {
    if (samples.empty()) return 0;
    detail::RawRingShared& s = *shared_;
    const uint64_t write = s.write_pos.load(std::memory_order_relaxed);
    size_t free = s.capacity - static_cast<size_t>(write - cached_read_);
    if (free < samples.size()) {
        cached_read_ = s.read_pos.load(std::memory_order_acquire);
        free = s.capacity - static_cast<size_t>(write - cached_read_);
    }
    size_t n = std::min(free, samples.size());
    if (granule > 1) n -= n % granule;
    const size_t at = static_cast<size_t>(write % s.capacity);
    const size_t first = std::min(n, s.capacity - at);
    std::memcpy(s.data.get() + at, samples.data(), first * sizeof(float));
    std::memcpy(s.data.get(), samples.data() + first, (n - first) * sizeof(float));
    s.write_pos.store(write + n, std::memory_order_release);
    if (n < samples.size()) s.overflow.fetch_add(samples.size() - n, std::memory_order_acq_rel);
    return n;
}

size_t RawConsumer::available() const noexcept {
    const detail::RawRingShared& s = *shared_;
    cached_write_ = s.write_pos.load(std::memory_order_acquire);
    return static_cast<size_t>(cached_write_ - s.read_pos.load(std::memory_order_relaxed));
}

size_t RawConsumer::pop_slice(std::span<float> dst) noexcept {
    detail::RawRingShared& s = *shared_;
    const uint64_t read = s.read_pos.load(std::memory_order_relaxed);
    size_t avail = static_cast<size_t>(cached_write_ - read);
    if (avail < dst.size()) {
        cached_write_ = s.write_pos.load(std::memory_order_acquire);
        avail = static_cast<size_t>(cached_write_ - read);
    }
    const size_t n = std::min(avail, dst.size());
    if (n == 0) return 0;
    const size_t at = static_cast<size_t>(read % s.capacity);
    const size_t first = std::min(n, s.capacity - at);
    std::memcpy(dst.data(), s.data.get() + at, first * sizeof(float));
    std::memcpy(dst.data() + first, s.data.get(), (n - first) * sizeof(float));
    s.read_pos.store(read + n, std::memory_order_release);
    return n;
}

RawRead RawConsumer::read(size_t max) noexcept {
    detail::RawRingShared& s = *shared_;
    const uint64_t read = s.read_pos.load(std::memory_order_relaxed);
    size_t avail = static_cast<size_t>(cached_write_ - read);
    if (avail < max) {
        cached_write_ = s.write_pos.load(std::memory_order_acquire);
        avail = static_cast<size_t>(cached_write_ - read);
    }
    const size_t n = std::min(avail, max);
    RawRead r;
    if (n == 0) return r;
    const size_t at = static_cast<size_t>(read % s.capacity);
    const size_t first = std::min(n, s.capacity - at);
    r.first = std::span<const float>(s.data.get() + at, first);
    r.second = std::span<const float>(s.data.get(), n - first);
    r.ring_ = shared_;
    r.end_ = read + n;
    return r;
}

RawRead& RawRead::operator=(RawRead&& other) noexcept {
    if (this != &other) {
        release();
        first = std::exchange(other.first, {});
        second = std::exchange(other.second, {});
        ring_ = std::move(other.ring_);
        end_ = other.end_;
    }
    return *this;
}

void RawRead::release() noexcept {
    if (!ring_) return;
    ring_->read_pos.store(end_, std::memory_order_release);
    ring_.reset();
    first = second = {};
}

}  // namespace tonvik
