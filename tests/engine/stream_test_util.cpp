#include "stream_test_util.hpp"

#include <gtest/gtest.h>

namespace tonvik::test {

namespace {
template <class Chunk, class Poll>
std::vector<Chunk> poll_n(size_t count, Poll poll) {
    std::vector<Chunk> out;
    eventually([&] {
        while (out.size() < count) {
            auto chunk = poll();
            if (!chunk) return false;
            out.push_back(std::move(*chunk));
        }
        return true;
    });
    return out;
}
}  // namespace

std::vector<AudioChunk> poll_chunks(Stream& stream, size_t count) {
    return poll_n<AudioChunk>(count, [&] { return stream.poll_chunk(); });
}

std::vector<SecondaryChunk> poll_secondary_chunks(Stream& stream, size_t count) {
    return poll_n<SecondaryChunk>(count, [&] { return stream.poll_secondary(); });
}

std::vector<AudioChunk> poll_capture_chunks(Stream& stream, size_t count) {
    return poll_n<AudioChunk>(count, [&] { return stream.poll_capture(); });
}

namespace {
template <class Chunk, class Poll>
std::vector<Chunk> take_all(Poll poll) {
    std::vector<Chunk> out;
    while (auto chunk = poll()) out.push_back(std::move(*chunk));
    return out;
}
}  // namespace

std::vector<AudioChunk> poll_now(Stream& stream) {
    return take_all<AudioChunk>([&] { return stream.poll_chunk(); });
}

std::vector<SecondaryChunk> poll_secondary_now(Stream& stream) {
    return take_all<SecondaryChunk>([&] { return stream.poll_secondary(); });
}

std::vector<AudioChunk> poll_capture_now(Stream& stream) {
    return take_all<AudioChunk>([&] { return stream.poll_capture(); });
}

std::vector<Event> drain_events(Stream& stream) {
    std::vector<Event> out;
    while (auto e = stream.poll_event()) out.push_back(std::move(*e));
    return out;
}

std::vector<Event> of_kind(const std::vector<Event>& events, EventTag tag) {
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.tag() == tag) out.push_back(e);
    }
    return out;
}

void Harness::push_chunks(size_t chunks, float value) {
    const uint64_t before = stream->numbered_frames();
    const NativeFormat native = stream->native_format();
    const size_t frames = native.sample_rate / 50;
    for (size_t i = 0; i < chunks; ++i) ASSERT_EQ(fake->push_frames(frames, value), frames * native.channels);
    const uint64_t expected = before + chunks * chunk_frames_for(stream->config().output.sample_rate);
    ASSERT_TRUE(eventually([&] { return stream->numbered_frames() >= expected; }))
        << "numbered " << stream->numbered_frames() << " of " << expected;
}

Harness open_harness(StreamConfig config, NativeFormat native, int64_t clock_start_ns) {
    Harness h;
    h.clock = std::make_shared<ManualClock>(clock_start_ns);
    auto backend = make_fake(h.fake, native);
    h.fake->set_clock(h.clock);
    auto opened = Stream::open(std::move(config), std::move(backend), StreamHooks{h.clock, {}});
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().to_string());
    if (opened.ok()) h.stream = std::move(opened).value();
    return h;
}

Harness started_harness(StreamConfig config, NativeFormat native, int64_t clock_start_ns) {
    Harness h = open_harness(std::move(config), native, clock_start_ns);
    if (h.stream) {
        Status started = h.stream->start();
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().to_string());
    }
    return h;
}

}  // namespace tonvik::test
