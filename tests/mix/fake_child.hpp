// A scripted child backend: pushes a constant on a thread of its own at a
// real-time pace, queues events the test hands it, and logs its start and
// stop calls into a log shared with its sibling.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/backend.hpp"

namespace tonvik::test {

class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

struct ChildScript {
    std::string name = "child";
    NativeFormat format{48000, 2};
    float value = 0.0f;  // every sample pushed
    std::size_t callback_frames = 480;
    std::chrono::milliseconds period{10};
    bool audio = true;
    std::optional<Error> start_error = std::nullopt;
    std::optional<Error> stop_error = std::nullopt;
    bool endless_events = false;  // poll_event never runs dry
    bool throw_on_poll = false;
    uint64_t rejected_per_callback = 0;  // recorded as rejected callback samples on the child's thread
};

class FakeChild final : public CaptureBackend {
public:
    FakeChild(ChildScript script, std::shared_ptr<CallLog> log) : script_(std::move(script)), log_(std::move(log)) {}
    ~FakeChild() override { halt(); }

    NativeFormat native_format() override { return script_.format; }

    Result<void> start(RawSink sink) override {
        log_->add(script_.name + ".start");
        stopped_result_.reset();
        if (script_.start_error) return fail(*script_.start_error);
        running_.store(true);
        // The first rejection happens before start returns, so that even a
        // child stopped at once has recorded one.
        if (script_.rejected_per_callback) sink.record_callback_rejected(script_.rejected_per_callback);
        thread_ = std::thread([this, sink = std::move(sink)]() mutable {
            const std::vector<float> block(script_.callback_frames * script_.format.channels, script_.value);
            while (running_.load()) {
                if (script_.audio) {
                    sink.push(block);
                    pushed_.fetch_add(block.size());
                }
                if (script_.rejected_per_callback) sink.record_callback_rejected(script_.rejected_per_callback);
                std::this_thread::sleep_for(script_.period);
            }
        });
        return {};
    }

    Result<void> stop_checked() override {
        if (stopped_result_) return *stopped_result_;
        log_->add(script_.name + ".stop");
        halt();
        stopped_result_ = script_.stop_error ? Result<void>(fail(*script_.stop_error)) : Result<void>();
        return *stopped_result_;
    }

    std::optional<Event> poll_event() override {
        polls_.fetch_add(1);
        if (script_.throw_on_poll) throw std::runtime_error("child poll fault");
        if (script_.endless_events) return Event::chunk_dropped(polls_.load());
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

    void queue(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    ChildScript& script() { return script_; }
    uint64_t samples_pushed() const { return pushed_.load(); }
    int polls() const { return polls_.load(); }

private:
    void halt() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }

    ChildScript script_;
    std::shared_ptr<CallLog> log_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> pushed_{0};
    std::atomic<int> polls_{0};
    std::optional<Result<void>> stopped_result_;
    std::mutex mutex_;
    std::deque<Event> events_;
};

}  // namespace tonvik::test
