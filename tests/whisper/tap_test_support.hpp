// Scripted parts for capture tap tests: a probability source indexed by
// frame that records every sample it is given, a converter stage that fails
// on request, and capture blocks with their true frame indices and
// timestamps.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "whisper/capture_timeline.hpp"
#include "whisper/whisper_vad_tap.hpp"

namespace tonvik {

// Sets counts that would take days of capture to reach.
struct WhisperVadTapTestAccess {
    static void set_input_frames(WhisperVadTap& tap, std::uint64_t frames) { tap.converter_.input_frames_ = frames; }
};

namespace test {

struct TapScript {
    std::vector<float> probabilities;     // by frame index within the epoch; 0 past the end
    std::optional<std::size_t> fail_at;   // frame index (within the epoch) whose inference fails
    bool fail_reset = false;
    std::vector<float> samples;           // every sample of every inferred frame, this epoch
    std::size_t frames = 0;
    int resets = 0;
    // Converter stages.
    bool fail_convert = false;
    bool nan_output = false;
    int stage_builds = 0;
    std::optional<int> fail_stage_build_from;
};

class RecordingSource final : public InferenceBackend {
public:
    explicit RecordingSource(std::shared_ptr<TapScript> s) : s_(std::move(s)) {}
    Result<float, VadError> infer(std::span<const float> frame) override {
        if (s_->fail_at && *s_->fail_at == s_->frames) return fail(VadError::inference("scripted failure"));
        s_->samples.insert(s_->samples.end(), frame.begin(), frame.end());
        const std::size_t i = s_->frames++;
        return i < s_->probabilities.size() ? s_->probabilities[i] : 0.0f;
    }
    Result<void, VadError> reset() override {
        ++s_->resets;
        if (s_->fail_reset) return fail(VadError::inference("scripted reset failure"));
        s_->frames = 0;
        s_->samples.clear();
        return {};
    }

private:
    std::shared_ptr<TapScript> s_;
};

class ScriptedCaptureStage final : public ConversionStage {
public:
    ScriptedCaptureStage(std::unique_ptr<ConversionStage> inner, std::shared_ptr<TapScript> s)
        : inner_(std::move(inner)), s_(std::move(s)) {}
    Result<void, std::string> convert(std::span<const float> input, std::vector<float>& output) override {
        if (s_->fail_convert) return fail(std::string("scripted conversion failure"));
        const std::size_t before = output.size();
        auto r = inner_->convert(input, output);
        if (s_->nan_output && output.size() > before) output.back() = std::nanf("");
        return r;
    }

private:
    std::unique_ptr<ConversionStage> inner_;
    std::shared_ptr<TapScript> s_;
};

struct TapHarness {
    std::shared_ptr<TapScript> script = std::make_shared<TapScript>();

    InferenceBackendFactory backend() const {
        return [s = script]() -> Result<std::unique_ptr<InferenceBackend>, VadError> {
            return std::unique_ptr<InferenceBackend>(std::make_unique<RecordingSource>(s));
        };
    }
    FixedConverterFactory stages() const {
        return [s = script]() -> StageResult {
            const int ordinal = s->stage_builds++;
            if (s->fail_stage_build_from && ordinal >= *s->fail_stage_build_from) {
                return fail(std::string("unsupported capture conversion clock"));
            }
            auto inner = capture_stage_factory()();
            if (!inner) return inner;
            return std::unique_ptr<ConversionStage>(
                std::make_unique<ScriptedCaptureStage>(std::move(inner).value(), s));
        };
    }
    WhisperVadTap make(bool provisional = false, const WhisperVadParams& params = {}) const {
        auto tap = WhisperVadTap::create(params, provisional, backend(), stages());
        EXPECT_TRUE(tap.ok()) << tap.error();
        return std::move(tap).value();
    }
};

using TapEvents = WhisperVadTap::Events;
using Ev = WhisperVadEvent;

inline TapEvents ok(Result<TapEvents, WhisperVadTapFailure> r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : TapEvents{};
}

// Stereo frames whose two channels carry the same mono signal.
inline std::vector<float> stereo_of(const std::vector<float>& mono) {
    std::vector<float> out;
    out.reserve(2 * mono.size());
    for (float x : mono) out.insert(out.end(), {x, x});
    return out;
}

inline std::vector<float> silence(std::size_t frames) { return std::vector<float>(2 * frames, 0.0f); }

// Feeds contiguous capture blocks from frame `first_frame` at timestamp
// `first_pts`, keeping the capture clock.
struct CaptureFeed {
    std::uint64_t next_frame = 0;
    std::int64_t first_pts = 0;
    std::uint64_t first_frame = 0;

    std::int64_t pts() const {
        return first_pts + static_cast<std::int64_t>(capture_frames_to_ns(next_frame - first_frame));
    }
    Result<TapEvents, WhisperVadTapFailure> block(WhisperVadTap& tap, std::span<const float> stereo,
                                                  bool discontinuity = false) {
        auto r = tap.process(stereo, next_frame, pts(), discontinuity);
        next_frame += stereo.size() / 2;
        return r;
    }
};

inline bool is_epoch_end(const AttachedWhisperVadEvent& e, EpochEndReason reason) {
    const auto* d = std::get_if<WhisperVadEvent>(&e);
    if (!d) return false;
    const auto* end = std::get_if<Ev::EpochEnd>(&d->payload);
    return end && end->reason == reason;
}

}  // namespace test
}  // namespace tonvik
