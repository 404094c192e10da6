#include "drift_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "core/raw_ring.hpp"
#include "mix/child_lane.hpp"
#include "mix/mix_worker.hpp"
#include "mix/notices.hpp"

namespace tonvik::test {
namespace {

constexpr int64_t kTickNs = 1'000'000;

// A child delivering fixed-size callback buffers on its own clock.
struct SimulatedSource {
    double frame_rate;  // frames per simulated second
    std::size_t callback_frames;
    uint64_t frames_delivered = 0;
    std::vector<float> buffer;

    // Callbacks whose last frame was captured by `t_ns`.
    template <class Fill>
    void deliver_until(int64_t t_ns, RawSink& sink, Fill&& fill) {
        while (static_cast<double>(frames_delivered + callback_frames) <= frame_rate * static_cast<double>(t_ns) * 1e-9) {
            buffer.resize(2 * callback_frames);
            for (std::size_t i = 0; i < callback_frames; ++i) {
                const float v = fill(frames_delivered + i);
                buffer[2 * i] = v;
                buffer[2 * i + 1] = v;
            }
            sink.push(buffer);
            frames_delivered += callback_frames;
        }
    }
};

}  // namespace

DriftFigures simulate_drift(const DriftScenario& scenario) {
    DriftFigures figures;
    auto notices = std::make_shared<Notices>();
    auto mic = ChildLane::create(MixLane::Microphone, {48000, 2}, notices, 0);
    auto system = ChildLane::create(MixLane::SystemAudio, {48000, 2}, notices, 0);
    if (!mic.ok() || !system.ok()) {
        figures.mix_failures = 1;
        return figures;
    }
    auto [mic_lane, mic_sink] = std::move(mic).value();
    auto [system_lane, system_sink] = std::move(system).value();
    auto [out_producer, out] = raw_ring(1 << 20);
    MixWorker worker(std::move(mic_lane), std::move(system_lane), RawSink(std::move(out_producer), 48000, 2), notices,
                     1.0f, 1.0f, 0);

    SimulatedSource mic_source{48000.0, scenario.mic_callback_frames, 0, {}};
    SimulatedSource system_source{48000.0 * (1.0 + scenario.system_ppm * 1e-6), scenario.system_callback_frames, 0, {}};
    const double step = 2.0 * std::numbers::pi * scenario.sine_hz / 48000.0;
    const float amplitude = scenario.amplitude;
    const auto sine = [&](uint64_t n) { return amplitude * static_cast<float>(std::sin(step * static_cast<double>(n))); };
    const auto silence = [](uint64_t) { return 0.0f; };
    figures.clean_jump = 2.0 * amplitude * std::sin(step / 2.0);

    std::vector<float> drained(1 << 16);
    bool have_previous = false;
    float previous = 0.0f;
    const auto count_notices = [&] {
        while (auto event = notices->poll()) {
            if (event->tag() == EventTag::AudioLoss) {
                ++(event->loss().reason == LossReason::MixFifoOverflow ? figures.fifo_overflow_losses
                                                                       : figures.other_losses);
            } else if (event->tag() == EventTag::TerminalError) {
                ++figures.mix_failures;
            }
        }
    };

    const auto ticks = static_cast<int64_t>(scenario.seconds * 1000.0);
    for (int64_t tick = 1; tick <= ticks; ++tick) {
        const int64_t now = tick * kTickNs;
        mic_source.deliver_until(now, mic_sink, silence);
        system_source.deliver_until(now, system_sink, sine);
        for (;;) {
            const MixPass result = worker.pass(now);
            if (result != MixPass::Mixed) break;
            const auto mic_backlog = worker.mic().fifo().size() / 2;
            const auto system_backlog = worker.system().fifo().size() / 2;
            const uint64_t difference = mic_backlog > system_backlog ? mic_backlog - system_backlog
                                                                     : system_backlog - mic_backlog;
            figures.backlog_max_frames = std::max(figures.backlog_max_frames, difference);
            figures.backlog_final_frames = difference;
            const double ratio = worker.stitcher().ratio;
            figures.ratio_min = std::min(figures.ratio_min, ratio);
            figures.ratio_max = std::max(figures.ratio_max, ratio);
        }
        while (const std::size_t n = out.pop_slice(drained)) {
            for (std::size_t i = 0; i < n; i += 2) {
                if (have_previous) figures.max_jump = std::max(figures.max_jump, double(std::fabs(drained[i] - previous)));
                previous = drained[i];
                have_previous = true;
            }
            figures.published_frames += n / 2;
        }
        if (tick % 1000 == 0) {
            figures.ratio_per_second.push_back(worker.stitcher().ratio);
            count_notices();
        }
    }
    count_notices();
    figures.ratio_final = worker.stitcher().ratio;
    figures.mic_frames = mic_source.frames_delivered;
    return figures;
}

}  // namespace tonvik::test
