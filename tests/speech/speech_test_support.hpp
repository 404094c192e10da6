// Scripted parts for detector tests: a probability source driven by a table
// indexed by frame number (so the logic can be checked exactly whatever the
// audio), and conversion stages that fail or misbehave on request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/vad.hpp"

namespace tonvik::test {

struct BackendScript {
    std::vector<float> probabilities;  // by frame index; 0 past the end
    std::optional<std::size_t> fail_at;  // frame index whose inference fails
    bool fail_reset = false;
    // Observed.
    std::size_t frames = 0;
    int resets = 0;
    std::vector<std::size_t> frame_lengths;
    std::vector<std::vector<float>> frames_seen;  // only when record_frames
    bool record_frames = false;
};

class ScriptedBackend final : public InferenceBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<BackendScript> script) : s_(std::move(script)) {}

    Result<float, VadError> infer(std::span<const float> frame) override {
        const std::size_t i = s_->frames;
        if (s_->fail_at && *s_->fail_at == i) return fail(VadError::inference("scripted failure"));
        ++s_->frames;
        s_->frame_lengths.push_back(frame.size());
        if (s_->record_frames) s_->frames_seen.emplace_back(frame.begin(), frame.end());
        return i < s_->probabilities.size() ? s_->probabilities[i] : 0.0f;
    }

    Result<void, VadError> reset() override {
        ++s_->resets;
        if (s_->fail_reset) return fail(VadError::inference("scripted reset failure"));
        s_->frames = 0;
        return {};
    }

private:
    std::shared_ptr<BackendScript> s_;
};

inline VadBackendFactory scripted_backend(std::shared_ptr<BackendScript> script) {
    return [script]() -> Result<std::unique_ptr<InferenceBackend>, VadError> {
        return std::unique_ptr<InferenceBackend>(std::make_unique<ScriptedBackend>(script));
    };
}

// A stage over a real converter that can be told to fail, or to produce a
// different number of samples than it should.
struct StageScript {
    bool fail_convert = false;
    int drop_output = 0;  // samples removed from (or, negative, added to) each conversion
    int builds = 0;
    std::optional<int> fail_build_from;  // builds with this ordinal or later fail
};

class ScriptedStage final : public ConversionStage {
public:
    ScriptedStage(std::unique_ptr<ConversionStage> inner, std::shared_ptr<StageScript> s)
        : inner_(std::move(inner)), s_(std::move(s)) {}

    Result<void, std::string> convert(std::span<const float> input, std::vector<float>& output) override {
        if (s_->fail_convert) return fail(std::string("scripted conversion failure"));
        auto r = inner_->convert(input, output);
        if (s_->drop_output > 0) output.resize(output.size() - static_cast<std::size_t>(s_->drop_output));
        if (s_->drop_output < 0) output.resize(output.size() + static_cast<std::size_t>(-s_->drop_output), 0.0f);
        return r;
    }

private:
    std::unique_ptr<ConversionStage> inner_;
    std::shared_ptr<StageScript> s_;
};

inline StageResult scripted_build(const std::shared_ptr<StageScript>& s, StageResult inner) {
    const int ordinal = s->builds++;
    if (s->fail_build_from && ordinal >= *s->fail_build_from) return fail(std::string("scripted build failure"));
    if (!inner) return inner;
    return std::unique_ptr<ConversionStage>(std::make_unique<ScriptedStage>(std::move(inner).value(), s));
}

inline InputConverterFactory scripted_converters(std::shared_ptr<StageScript> s) {
    return [s](uint32_t rate, uint16_t channels, uint32_t target) {
        return scripted_build(s, pcm_converter_factory()(rate, channels, target));
    };
}

inline FixedConverterFactory scripted_upsamplers(std::shared_ptr<StageScript> s) {
    return [s] { return scripted_build(s, frame_upsampler_factory()()); };
}

// The probability table of runs {probability, frame count}.
inline std::vector<float> runs(std::initializer_list<std::pair<float, std::size_t>> r) {
    std::vector<float> out;
    for (auto [p, n] : r) out.insert(out.end(), n, p);
    return out;
}

using Events = Vad::Events;
inline constexpr auto kStart = VadEvent::Kind::SpeechStart;
inline constexpr auto kEnd = VadEvent::Kind::SpeechEnd;

inline Events segment_events(std::initializer_list<std::pair<uint64_t, uint64_t>> segments) {
    Events out;
    for (auto [s, e] : segments) {
        out.push_back({kStart, s});
        out.push_back({kEnd, e});
    }
    return out;
}

// The scripts behind one detector's parts.
struct Harness {
    std::shared_ptr<BackendScript> backend = std::make_shared<BackendScript>();
    std::shared_ptr<StageScript> converters = std::make_shared<StageScript>();
    std::shared_ptr<StageScript> upsamplers = std::make_shared<StageScript>();

    VadParts parts() const {
        return {scripted_backend(backend), scripted_converters(converters), scripted_upsamplers(upsamplers)};
    }
    Vad make(const VadConfig& config = {}) const {
        auto vad = Vad::create(config, parts());
        EXPECT_TRUE(vad.ok()) << vad.error().display();
        return std::move(vad).value();
    }
};

inline Events ok(Result<Events, VadError> r) {
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? std::move(r).value() : Events{};
}

inline void append(Events& to, const Events& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace tonvik::test
