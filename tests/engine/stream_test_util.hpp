// Helpers shared by the engine tests: waiting for asynchronous effects,
// draining a stream, and a stream over a fake backend on a manual clock.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/stream.hpp"
#include "fake_backend.hpp"
#include "manual_clock.hpp"

namespace tonvik::test {

using namespace std::chrono_literals;

// Polls `pred` until it holds or a generous real-time limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Polls until `count` chunks have arrived (fewer if the limit passes).
std::vector<AudioChunk> poll_chunks(Stream& stream, size_t count);
std::vector<SecondaryChunk> poll_secondary_chunks(Stream& stream, size_t count);
std::vector<AudioChunk> poll_capture_chunks(Stream& stream, size_t count);
// Everything available right now, without waiting.
std::vector<AudioChunk> poll_now(Stream& stream);
std::vector<SecondaryChunk> poll_secondary_now(Stream& stream);
std::vector<AudioChunk> poll_capture_now(Stream& stream);
std::vector<Event> drain_events(Stream& stream);
// The events of one kind among `events`.
std::vector<Event> of_kind(const std::vector<Event>& events, EventTag tag);

// A stream over a fake backend whose watchdog runs on a manual clock, so
// that nothing happens on the supervision side until the test steps it.
struct Harness {
    std::shared_ptr<FakeControl> fake;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<Stream> stream;

    // Pushes whole 20 ms chunks of a constant and waits until the intake
    // thread has numbered them (the last one may still be on its way into
    // its ring: poll with poll_chunks, not poll_now).
    void push_chunks(size_t chunks, float value = 0.25f);
};

Harness open_harness(StreamConfig config = {}, NativeFormat native = {48000, 2}, int64_t clock_start_ns = 0);
// open_harness, then start (asserting success).
Harness started_harness(StreamConfig config = {}, NativeFormat native = {48000, 2}, int64_t clock_start_ns = 0);

}  // namespace tonvik::test
