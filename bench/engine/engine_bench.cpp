// Stream engine measurements:
//  - chunk latency: from a backend's push of a full 20 ms of audio until
//    poll_chunk returns the chunk holding it (48 kHz stereo in and out, the
//    consumer polling continuously, or waiting with wait_for_delivery);
//    next to the same path without the engine: a thread woken by the same
//    kind of wake signal hands a flag to the same polling consumer (the
//    machine's own wake-up latency under its current load);
//  - idle CPU: CPU time of the engine's threads (tonvik-*) per second of
//    wall time while one started stream's backend delivers nothing;
//  - streaming CPU: the same while 48 kHz stereo audio flows and the
//    consumer polls every 20 ms (the backend's and the consumer's threads
//    are not counted).
// Prints "chunk_latency: p50=<ms> p99=<ms>" (and the same for the waiting
// reader), "idle_cpu: percent=<x>" and
// "streaming_cpu: percent=<x>".
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "core/audio_wake.hpp"
#include "engine/stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pushes one 20 ms chunk every 20 ms from its own thread (as a platform's
// audio callback would) and remembers when each push happened.
class PacedBackend final : public tonvik::CaptureBackend {
public:
    PacedBackend(bool silent, size_t pushes) : silent_(silent), push_times_(pushes) {}
    ~PacedBackend() override { (void)stop_checked(); }

    tonvik::NativeFormat native_format() override { return {48000, 2}; }

    tonvik::Status start(tonvik::RawSink sink) override {
        stop_ = false;
        if (!silent_) thread_ = std::thread([this, sink = std::move(sink)]() mutable { run(sink); });
        return {};
    }

    tonvik::Status stop_checked() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return {};
    }

    std::optional<tonvik::Event> poll_event() override { return std::nullopt; }

    Clock::time_point push_time(size_t i) const { return push_times_[i]; }
    size_t pushed() const { return pushed_.load(); }

private:
    void run(tonvik::RawSink& sink) {
        std::vector<float> chunk(960 * 2, 0.1f);
        auto next = Clock::now();
        while (!stop_ && pushed_ < push_times_.size()) {
            std::this_thread::sleep_until(next);
            push_times_[pushed_] = Clock::now();
            // Counted (publishing the time written above) before the push:
            // the push wakes the intake, whose chunk may reach the consumer
            // before this thread runs again.
            pushed_.fetch_add(1);
            sink.push(chunk);
            next += 20ms;
        }
    }

    bool silent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Clock::time_point> push_times_;
    std::atomic<size_t> pushed_{0};
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// The reference: pushes every 20 ms wake a thread through a AudioWake,
// which publishes the push's number; the consumer polls as above.
std::vector<double> bare_wake_latency(size_t pushes) {
    tonvik::AudioWake wake;
    std::vector<Clock::time_point> times(pushes);
    std::atomic<size_t> pushed{0}, handed{0};
    std::atomic<bool> done{false};
    std::thread handler([&] {
        while (!done.load()) {
            const uint32_t seen = wake.sequence();
            handed.store(pushed.load());
            wake.wait_past(seen, 100'000'000);
        }
    });
    std::thread pusher([&] {
        auto next = Clock::now();
        for (size_t i = 0; i < pushes; ++i) {
            std::this_thread::sleep_until(next);
            times[i] = Clock::now();
            pushed.fetch_add(1);
            wake.notify();
            next += 20ms;
        }
    });
    std::vector<double> latencies_ms;
    size_t seen = 0;
    while (seen < pushes) {
        const size_t now = handed.load();
        if (now == seen) {
            std::this_thread::sleep_for(20us);
            continue;
        }
        const auto polled = Clock::now();
        for (; seen < now; ++seen) latencies_ms.push_back(std::chrono::duration<double, std::milli>(polled - times[seen]).count());
    }
    pusher.join();
    done.store(true);
    wake.notify();
    handler.join();
    return latencies_ms;
}

// Latencies of `chunks` chunks; a `waiting` consumer waits for each chunk
// with wait_for_delivery (running the intake's passes itself), the other
// polls continuously.
std::vector<double> chunk_latencies(size_t chunks, bool waiting) {
    auto owned = std::make_unique<PacedBackend>(false, chunks);
    PacedBackend* backend = owned.get();
    auto stream = std::move(tonvik::Stream::open({}, std::move(owned))).value();
    if (!stream->start().ok()) std::exit(1);
    std::vector<double> latencies_ms;
    const auto deadline = Clock::now() + std::chrono::milliseconds(20 * chunks + 2000);
    while (latencies_ms.size() < chunks && Clock::now() < deadline) {
        const uint64_t seen = stream->delivery_sequence();
        auto chunk = stream->poll_chunk();
        if (!chunk) {
            if (waiting) {
                (void)stream->wait_for_delivery(seen, 1s);
            } else {
                std::this_thread::sleep_for(20us);
            }
            continue;
        }
        const auto polled = Clock::now();
        if (chunk->seq >= backend->pushed()) std::exit(2);  // cannot happen: a chunk follows its push
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(polled - backend->push_time(chunk->seq)).count());
    }
    (void)stream->stop_checked();
    if (latencies_ms.empty()) std::exit(3);
    return latencies_ms;
}

void chunk_latency(size_t chunks) {
    const auto latencies_ms = chunk_latencies(chunks, false);
    std::printf("chunk_latency: p50=%.3f p99=%.3f\n", percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.99));
    const auto waited_ms = chunk_latencies(chunks, true);
    std::printf("chunk_latency_waiting_reader: p50=%.3f p99=%.3f\n", percentile(waited_ms, 0.5),
                percentile(waited_ms, 0.99));
    const auto bare = bare_wake_latency(chunks);
    std::printf("chunk_latency_p99_vs_bare_wake: ours=%.3f ref=%.3f ratio=%.2f\n", percentile(latencies_ms, 0.99),
                percentile(bare, 0.99), percentile(bare, 0.99) / percentile(latencies_ms, 0.99));
}

// CPU time (ns) of each of this process's threads whose name begins with
// "tonvik-", from the scheduler's per-thread statistics.
std::map<std::string, uint64_t> engine_thread_cpu_ns() {
    std::map<std::string, uint64_t> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name.rfind("tonvik-", 0) != 0) continue;
        uint64_t on_cpu_ns = 0;
        std::ifstream(task + "/schedstat") >> on_cpu_ns;
        out[entry->d_name] = on_cpu_ns;
    }
    closedir(dir);
    return out;
}

// CPU percent of one core used by the engine's threads while one stream
// runs, silent or with audio flowing.
double stream_cpu(bool silent, std::chrono::milliseconds span) {
    const size_t pushes = silent ? 0 : static_cast<size_t>(span / 20ms) + 50;
    auto stream = std::move(tonvik::Stream::open({}, std::make_unique<PacedBackend>(silent, pushes))).value();
    if (!stream->start().ok()) std::exit(1);
    std::this_thread::sleep_for(200ms);  // let start-up settle
    while (stream->poll_chunk()) {
    }
    const auto before = engine_thread_cpu_ns();
    const auto wall0 = Clock::now();
    if (silent) {
        std::this_thread::sleep_for(span);
    } else {
        while (Clock::now() - wall0 < span) {
            std::this_thread::sleep_for(20ms);
            while (stream->poll_chunk()) {
            }
        }
    }
    const auto after = engine_thread_cpu_ns();
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - wall0).count();
    (void)stream->stop_checked();
    uint64_t used_ns = 0;
    for (const auto& [tid, ns] : after) {
        auto it = before.find(tid);
        used_ns += ns - (it == before.end() ? 0 : it->second);
    }
    return 100.0 * static_cast<double>(used_ns) / wall_ns;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    const long idle_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5000;
    chunk_latency(chunks);
    std::printf("idle_cpu: percent=%.3f\n", stream_cpu(true, std::chrono::milliseconds(idle_ms)));
    std::printf("streaming_cpu: percent=%.3f\n", stream_cpu(false, std::chrono::milliseconds(idle_ms)));
    return 0;
}
