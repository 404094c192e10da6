// Rings of finished chunks between the intake thread and the polling
// consumer. A full ring evicts its oldest chunk and counts it; the consumer
// marks the next chunk it pops as a discontinuity.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace tonvik {

namespace detail {

template <class Chunk>
struct ChunkRingShared {
    explicit ChunkRingShared(size_t capacity) : capacity(capacity), slots(capacity) {}

    std::mutex mutex;
    const size_t capacity;
    std::vector<Chunk> slots;
    // Read and write indices run modulo 2 × capacity, so that full and empty
    // differ: full when (write - read) ≡ capacity.
    size_t read = 0;
    size_t write = 0;
    std::atomic<uint64_t> dropped{0};

    bool full() const { return (2 * capacity + write - read) % (2 * capacity) == capacity; }
    bool empty() const { return read == write; }
    void advance(size_t& index) const { index = (index + 1) % (2 * capacity); }
};

}  // namespace detail

template <class Chunk>
class ChunkRingProducer;
template <class Chunk>
class ChunkRingConsumer;
template <class Chunk>
std::pair<ChunkRingProducer<Chunk>, ChunkRingConsumer<Chunk>> make_chunk_ring(size_t capacity);

template <class Chunk>
class ChunkRingProducer {
public:
    // Inserts the chunk, stamping its dropped_before; when the ring was full
    // the oldest chunk is evicted and returned with the dropped total.
    std::optional<std::pair<Chunk, uint64_t>> push_with_evicted(Chunk chunk) {
        auto& s = *shared_;
        std::lock_guard lock(s.mutex);
        const bool was_full = s.full();
        uint64_t dropped = s.dropped.load(std::memory_order_relaxed);
        if (was_full) {
            ++dropped;
            s.dropped.store(dropped, std::memory_order_release);
        }
        chunk.dropped_before = static_cast<uint32_t>(std::min<uint64_t>(dropped, kDroppedBeforeMax));
        std::optional<std::pair<Chunk, uint64_t>> evicted;
        if (was_full) {
            evicted.emplace(std::move(s.slots[s.read % s.capacity]), dropped);
            s.advance(s.read);
        }
        s.slots[s.write % s.capacity] = std::move(chunk);
        s.advance(s.write);
        return evicted;
    }

    // As push_with_evicted, freeing an evicted chunk at once.
    std::pair<bool, uint64_t> push(Chunk chunk) {
        auto evicted = push_with_evicted(std::move(chunk));
        if (evicted) return {true, evicted->second};
        return {false, dropped_count()};
    }

    uint64_t dropped_count() const { return shared_->dropped.load(std::memory_order_acquire); }

private:
    template <class C>
    friend std::pair<ChunkRingProducer<C>, ChunkRingConsumer<C>> make_chunk_ring(size_t);
    explicit ChunkRingProducer(std::shared_ptr<detail::ChunkRingShared<Chunk>> s) : shared_(std::move(s)) {}

    std::shared_ptr<detail::ChunkRingShared<Chunk>> shared_;
};

template <class Chunk>
class ChunkRingConsumer {
public:
    // Takes the oldest chunk, marking it DISCONTINUITY when chunks were
    // evicted since the previous successful pop. Never blocks.
    std::optional<Chunk> try_pop() {
        auto& s = *shared_;
        std::lock_guard lock(s.mutex);
        if (s.empty()) return std::nullopt;
        Chunk chunk = std::move(s.slots[s.read % s.capacity]);
        s.advance(s.read);
        const uint64_t dropped = s.dropped.load(std::memory_order_relaxed);
        if (dropped != last_seen_dropped_) {
            last_seen_dropped_ = dropped;
            chunk.flags |= chunk_flags::DISCONTINUITY;
        }
        return chunk;
    }

    uint64_t dropped_count() const { return shared_->dropped.load(std::memory_order_acquire); }

private:
    template <class C>
    friend std::pair<ChunkRingProducer<C>, ChunkRingConsumer<C>> make_chunk_ring(size_t);
    explicit ChunkRingConsumer(std::shared_ptr<detail::ChunkRingShared<Chunk>> s) : shared_(std::move(s)) {}

    std::shared_ptr<detail::ChunkRingShared<Chunk>> shared_;
    uint64_t last_seen_dropped_ = 0;
};

template <class Chunk>
std::pair<ChunkRingProducer<Chunk>, ChunkRingConsumer<Chunk>> make_chunk_ring(size_t capacity) {
    auto shared = std::make_shared<detail::ChunkRingShared<Chunk>>(std::max<size_t>(capacity, 1));
    return {ChunkRingProducer<Chunk>(shared), ChunkRingConsumer<Chunk>(shared)};
}

using ChunkProducer = ChunkRingProducer<AudioChunk>;
using ChunkConsumer = ChunkRingConsumer<AudioChunk>;
using SecondaryChunkProducer = ChunkRingProducer<SecondaryChunk>;
using SecondaryChunkConsumer = ChunkRingConsumer<SecondaryChunk>;

inline std::pair<ChunkProducer, ChunkConsumer> chunk_ring(size_t capacity) {
    return make_chunk_ring<AudioChunk>(capacity);
}
inline std::pair<SecondaryChunkProducer, SecondaryChunkConsumer> secondary_chunk_ring(size_t capacity) {
    return make_chunk_ring<SecondaryChunk>(capacity);
}

}  // namespace tonvik
