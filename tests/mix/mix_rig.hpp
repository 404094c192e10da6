// A mixer worker over two lanes whose raw sinks the test feeds directly,
// publishing into a ring the test drains; time is whatever the test passes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/raw_ring.hpp"
#include "mix/child_lane.hpp"
#include "mix/mix_worker.hpp"
#include "mix/notices.hpp"

namespace tonvik::test {

inline constexpr int64_t kMs = 1'000'000;

struct MixRig {
    explicit MixRig(float mic_gain = 1.0f, float system_gain = 1.0f, NativeFormat mic_format = {48000, 2},
                    NativeFormat system_format = {48000, 2})
        : notices(std::make_shared<Notices>()) {
        auto mic = ChildLane::create(MixLane::Microphone, mic_format, notices, 0);
        auto system = ChildLane::create(MixLane::SystemAudio, system_format, notices, 0);
        auto [mic_lane, mic_raw] = std::move(mic).value();
        auto [system_lane, system_raw] = std::move(system).value();
        mic_sink.emplace(std::move(mic_raw));
        system_sink.emplace(std::move(system_raw));
        auto [producer, consumer] = raw_ring(1 << 20);
        out.emplace(std::move(consumer));
        worker.emplace(std::move(mic_lane), std::move(system_lane), RawSink(std::move(producer), 48000, 2), notices,
                       mic_gain, system_gain, 0);
    }

    // Interleaved stereo frames all holding `value`.
    static std::vector<float> frames(std::size_t n, float value) { return std::vector<float>(2 * n, value); }

    // Runs passes at `now` until one does not mix.
    MixPass run(int64_t now) {
        MixPass last;
        while ((last = worker->pass(now)) == MixPass::Mixed) {
        }
        return last;
    }

    // Everything published since the last call.
    std::vector<float> published() {
        std::vector<float> got(out->available());
        got.resize(out->pop_slice(got));
        return got;
    }

    std::vector<Event> events() {
        std::vector<Event> got;
        while (auto e = notices->poll()) got.push_back(std::move(*e));
        return got;
    }

    std::shared_ptr<Notices> notices;
    std::optional<RawSink> mic_sink;
    std::optional<RawSink> system_sink;
    std::optional<RawConsumer> out;
    std::optional<MixWorker> worker;
};

}  // namespace tonvik::test
