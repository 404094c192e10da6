#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "core/backend.hpp"
#include "core/chunk_ring.hpp"
#include "core/raw_ring.hpp"

namespace tonvik {
namespace {

TEST(RawRing, PartialWritesCountOverflow) {
    auto [producer, consumer] = raw_ring(8);
    std::vector<float> four(4, 1.0f), ten(10, 2.0f);
    EXPECT_EQ(producer.push(four), 4u);
    EXPECT_EQ(producer.push(ten), 4u);  // 4 free slots
    EXPECT_EQ(producer.overflow_count(), 6u);
    EXPECT_EQ(producer.push(four), 0u);  // full
    EXPECT_EQ(consumer.overflow_count(), 10u);
    EXPECT_EQ(producer.push({}), 0u);
    EXPECT_EQ(consumer.overflow_count(), 10u);

    std::vector<float> out(16, -1.0f);
    EXPECT_EQ(consumer.available(), 8u);
    EXPECT_EQ(consumer.pop_slice(out), 8u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8),
              (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(consumer.pop_slice(out), 0u);
}

TEST(RawRing, ZeroCapacityBecomesOne) {
    auto [producer, consumer] = raw_ring(0);
    EXPECT_EQ(producer.capacity(), 1u);
    std::vector<float> two{1.0f, 2.0f};
    EXPECT_EQ(producer.push(two), 1u);
    EXPECT_EQ(producer.overflow_count(), 1u);
}

TEST(RawRing, WrapsAroundInOrder) {
    auto [producer, consumer] = raw_ring(7);
    std::vector<float> out(5);
    float next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        std::vector<float> in(5);
        for (float& v : in) v = next_in++;
        ASSERT_EQ(producer.push(in), 5u);
        ASSERT_EQ(consumer.pop_slice(out), 5u);
        for (float v : out) ASSERT_EQ(v, next_out++);
    }
    EXPECT_EQ(producer.overflow_count(), 0u);
}

TEST(RawRing, InPlaceReadsKeepTheirSamplesUntilReleased) {
    auto [producer, consumer] = raw_ring(8);
    std::vector<float> six{0, 1, 2, 3, 4, 5};
    ASSERT_EQ(producer.push(six), 6u);
    {
        RawRead r = consumer.read(4);
        EXPECT_EQ(std::vector<float>(r.first.begin(), r.first.end()), (std::vector<float>{0, 1, 2, 3}));
        EXPECT_TRUE(r.second.empty());
        std::vector<float> five(5, 9.0f);
        EXPECT_EQ(producer.push(five), 2u) << "held samples are not free for the producer";
        RawRead moved = std::move(r);
        r.release();  // a moved-from read gives nothing back
        EXPECT_EQ(producer.push(five), 0u);
    }
    // Released at the end of the scope: 4 slots free again, 4 left to read
    // (4, 5 and the two 9s), then a region that wraps past the ring's end.
    std::vector<float> four{6, 7, 8, 10};
    EXPECT_EQ(producer.push(four), 4u);
    RawRead r = consumer.read(100);
    EXPECT_EQ(std::vector<float>(r.first.begin(), r.first.end()), (std::vector<float>{4, 5, 9, 9}));
    EXPECT_EQ(std::vector<float>(r.second.begin(), r.second.end()), (std::vector<float>{6, 7, 8, 10}));
    r.release();
    r.release();
    EXPECT_EQ(consumer.available(), 0u);
    EXPECT_EQ(consumer.read(4).size(), 0u);
}

TEST(RawRing, AnInPlaceReadOutlivesTheRing) {
    RawRead r;
    {
        auto [producer, consumer] = raw_ring(4);
        std::vector<float> two{1, 2};
        ASSERT_EQ(producer.push(two), 2u);
        r = consumer.read(2);
    }
    EXPECT_EQ(std::vector<float>(r.first.begin(), r.first.end()), (std::vector<float>{1, 2}));
    r.release();
}

TEST(RawRing, ConcurrentProducerAndConsumerLoseNothingUnreported) {
    auto ring = raw_ring(1024);
    RawProducer& producer = ring.first;
    RawConsumer& consumer = ring.second;
    constexpr uint64_t kTotal = 96 * 20'000;  // whole blocks
    std::thread writer([&producer] {
        std::vector<float> block(96);
        uint64_t next = 0;
        while (next < kTotal) {
            for (float& v : block) v = static_cast<float>(next++ % 1000003);
            producer.push(block);
        }
    });
    uint64_t received = 0;
    float prev = -1.0f;
    bool ordered = true;
    std::vector<float> out(256);
    for (;;) {
        size_t n = consumer.pop_slice(out);
        for (size_t i = 0; i < n; ++i) {
            // Values only skip forward (dropped samples), never repeat.
            if (out[i] == prev) ordered = false;
            prev = out[i];
        }
        received += n;
        if (n == 0 && received + consumer.overflow_count() >= kTotal) break;
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received + consumer.overflow_count(), kTotal);
}

AudioChunk chunk(uint64_t seq) {
    AudioChunk c;
    c.seq = seq;
    c.data.assign(4, static_cast<float>(seq));
    return c;
}

TEST(ChunkRing, EvictsOldestAndMarksTheNextPop) {
    auto [producer, consumer] = chunk_ring(2);
    EXPECT_FALSE(producer.push_with_evicted(chunk(0)).has_value());
    EXPECT_FALSE(producer.push_with_evicted(chunk(1)).has_value());
    auto evicted = producer.push_with_evicted(chunk(2));
    ASSERT_TRUE(evicted.has_value());
    EXPECT_EQ(evicted->first.seq, 0u);
    EXPECT_EQ(evicted->second, 1u);
    EXPECT_EQ(consumer.dropped_count(), 1u);

    auto c1 = consumer.try_pop();
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->seq, 1u);
    EXPECT_EQ(c1->dropped_before, 0u);
    EXPECT_TRUE(c1->flags & chunk_flags::DISCONTINUITY);
    auto c2 = consumer.try_pop();
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->seq, 2u);
    EXPECT_EQ(c2->dropped_before, 1u);
    EXPECT_FALSE(c2->flags & chunk_flags::DISCONTINUITY);
    EXPECT_FALSE(consumer.try_pop());
}

TEST(ChunkRing, EmptyPopDoesNotConsumeTheDiscontinuity) {
    auto [producer, consumer] = chunk_ring(1);
    producer.push(chunk(0));
    auto [evicted, total] = producer.push(chunk(1));
    EXPECT_TRUE(evicted);
    EXPECT_EQ(total, 1u);
    ASSERT_TRUE(consumer.try_pop());  // chunk 1, marked
    producer.push(chunk(2));
    producer.push(chunk(3));  // evicts 2
    ASSERT_TRUE(consumer.try_pop());  // chunk 3, marked
    EXPECT_FALSE(consumer.try_pop());
    producer.push(chunk(4));
    producer.push(chunk(5));  // evicts 4
    EXPECT_EQ(producer.dropped_count(), 3u);
    auto c = consumer.try_pop();
    EXPECT_EQ(c->seq, 5u);
    EXPECT_TRUE(c->flags & chunk_flags::DISCONTINUITY);
    EXPECT_EQ(c->dropped_before, 3u);
}

TEST(ChunkRing, ZeroCapacityBecomesOneAndSecondaryBehavesAlike) {
    auto [producer, consumer] = secondary_chunk_ring(0);
    SecondaryChunk a, b;
    a.seq = 0;
    b.seq = 1;
    EXPECT_FALSE(producer.push(std::move(a)).first);
    EXPECT_TRUE(producer.push(std::move(b)).first);
    auto c = consumer.try_pop();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->seq, 1u);
    EXPECT_TRUE(c->flags & chunk_flags::DISCONTINUITY);
}

TEST(ChunkRing, ChunksAreMovedNotCopied) {
    auto [producer, consumer] = chunk_ring(4);
    AudioChunk c = chunk(9);
    const float* storage = c.data.data();
    producer.push(std::move(c));
    auto popped = consumer.try_pop();
    EXPECT_EQ(popped->data.data(), storage);
}

TEST(RawSinkTest, NearlyFullRingNeverSplitsAFrame) {
    auto [producer, consumer] = raw_ring(5);
    RawSink sink(std::move(producer), 48000, 2);
    const std::vector<float> frames{1, -1, 2, -2, 3, -3};
    EXPECT_EQ(sink.push(frames), 4u);  // 5 free, but only two whole frames fit
    EXPECT_EQ(consumer.overflow_count(), 2u);
    std::vector<float> out(4);
    ASSERT_EQ(consumer.pop_slice(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2}));
    EXPECT_EQ(sink.push(frames), 4u);  // left stays left after the overflow
    ASSERT_EQ(consumer.pop_slice(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2}));
}

TEST(RawSinkTest, PushAndLossRecordingShareTheEngineHandles) {
    auto [producer, consumer] = raw_ring(4);
    RawSink sink(std::move(producer), 48000, 2);
    std::vector<float> six(6, 0.5f);
    EXPECT_EQ(sink.push(six), 4u);
    EXPECT_EQ(consumer.overflow_count(), 2u);
    CaptureDiagnostics engine_copy = sink.diagnostics();
    sink.record_corrupt_buffer(12);
    auto losses = engine_copy.drain();
    ASSERT_EQ(losses->size(), 1u);
    EXPECT_EQ(losses->at(0).sample_rate, 48000u);
    EXPECT_EQ(losses->at(0).channels, 2u);
}

}  // namespace
}  // namespace tonvik
