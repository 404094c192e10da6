// Failures of the capture tap: what each carries, the failed state and how
// the tap comes back, and the mapping onto the engine's whisper codes.
#include <cmath>

#include <gtest/gtest.h>

#include "tap_test_support.hpp"

namespace tonvik {
namespace {

using namespace test;
using E = WhisperVadTapError;
using State = WhisperVadTap::State;

const WhisperVadTapFailure kFailedSession{{}, E::FailedSession{}};

TEST(WhisperVadTapFailure, ConversionFailureClosesTheEpochAndWaitsForABreak) {
    TapHarness h;
    h.script->probabilities.assign(10, 0.9f);
    WhisperVadTap tap = h.make(true);
    CaptureFeed feed;
    ok(feed.block(tap, silence(960)));
    // 619 samples: frame 0 is speech.
    EXPECT_EQ(ok(feed.block(tap, silence(960))), (TapEvents{Ev{0, 0, Ev::ProvisionalSpeechStart{0}}}));

    h.script->fail_convert = true;
    auto r = feed.block(tap, silence(960));
    ASSERT_FALSE(r.ok());
    const TapEvents closing = {
        Ev{1, 0, Ev::ProvisionalCut{ProvisionalCutReason::Error, 0, 32}},
        Ev{2, 0, Ev::ProvisionalSpeechEnd{ProvisionalEndReason::Error, 32}},
        Ev{3, 0, Ev::EpochEnd{EpochEndReason::Error}},
    };
    EXPECT_EQ(r.error(), (WhisperVadTapFailure{closing, E::Conversion{}}));
    EXPECT_EQ(tap.state(), State::Failed);

    // Contiguous blocks are refused, even once conversion would work again;
    // the timeline is still followed.
    h.script->fail_convert = false;
    EXPECT_EQ(feed.block(tap, silence(960)).error(), kFailedSession);
    EXPECT_EQ(feed.block(tap, silence(960)).error(), kFailedSession);
    EXPECT_EQ(tap.run(), (WhisperVadTap::Run{0, 0, 5 * 960}));
    // A marked discontinuity restarts it in the next detector epoch.
    const std::uint64_t at = feed.next_frame;
    const std::int64_t pts = feed.pts();
    EXPECT_EQ(ok(feed.block(tap, silence(960), true)), (TapEvents{WhisperEpochStart{0, at, pts, 1}}));
    EXPECT_EQ(tap.state(), State::Running);
}

TEST(WhisperVadTapFailure, ConversionFailureBeforeTheEpochStartedCarriesNoEvents) {
    for (bool nan_output : {false, true}) {
        SCOPED_TRACE(nan_output);
        TapHarness h;
        WhisperVadTap tap = h.make(true);
        h.script->fail_convert = !nan_output;
        h.script->nan_output = nan_output;  // a non-finite output sample
        auto r = tap.process(silence(960), 0, 0, false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (WhisperVadTapFailure{{}, E::Conversion{}}));
        EXPECT_EQ(tap.state(), State::Failed);
        EXPECT_EQ(tap.detector().session(), WhisperVad::Session::Failed);  // aborted
        // flush restarts a failed tap without events.
        h.script->fail_convert = h.script->nan_output = false;
        EXPECT_TRUE(ok(tap.flush()).empty());
        EXPECT_EQ(tap.state(), State::Running);
        EXPECT_EQ(ok(tap.process(silence(960), 42, 42, false)), (TapEvents{WhisperEpochStart{0, 42, 42, 1}}));
    }
}

TEST(WhisperVadTapFailure, ResamplerOvershootOfFullScaleAudioIsClipped) {
    // A full-scale square wave: band-limiting it rings past +-1.
    TapHarness h;
    WhisperVadTap tap = h.make();
    std::vector<float> square(2 * 48000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 2) % 480 < 240 ? 1.0f : -1.0f;
    ASSERT_TRUE(tap.process(square, 0, 0, false).ok());
    ASSERT_TRUE(tap.stop().ok());
    const auto& seen = h.script->samples;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 1.0f);
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), -1.0f);
    EXPECT_GT(std::count(seen.begin(), seen.end(), 1.0f), 10);
}

TEST(WhisperVadTapFailure, DetectorFailureCarriesItsTerminalEvents) {
    TapHarness h;
    h.script->fail_at = 1;
    WhisperVadTap tap = h.make();
    CaptureFeed feed;
    ok(feed.block(tap, silence(960)));
    ok(feed.block(tap, silence(960)));  // frame 0
    ok(feed.block(tap, silence(960)));
    auto r = feed.block(tap, silence(960));  // frame 1 fails
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (WhisperVadTapFailure{{Ev{0, 0, Ev::EpochEnd{EpochEndReason::Error}}},
                                               WhisperVadError::Inference{}}));
    EXPECT_EQ(r.error().error.code(), WhisperCode::Inference);
    EXPECT_EQ(feed.block(tap, silence(960)).error(), kFailedSession);
    // stop on a failed tap just stops it.
    EXPECT_TRUE(ok(tap.stop()).empty());
    EXPECT_EQ(tap.state(), State::Stopped);
}

TEST(WhisperVadTapFailure, FailureWhileClosingTheEpochAtStop) {
    TapHarness h;
    h.script->fail_at = 1;  // the padded last frame
    WhisperVadTap tap = h.make();
    ok(tap.process(silence(960 * 2), 0, 0, false));  // 619 samples: frame 0 and a partial one
    auto r = tap.stop();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (WhisperVadTapFailure{{Ev{0, 0, Ev::EpochEnd{EpochEndReason::Error}}},
                                               WhisperVadError::Inference{}}));
    EXPECT_EQ(tap.state(), State::Failed);
    EXPECT_TRUE(ok(tap.stop()).empty());
    EXPECT_EQ(tap.state(), State::Stopped);
}

TEST(WhisperVadTapFailure, ConverterThatCannotBeRebuiltAtABreak) {
    TapHarness h;
    h.script->fail_stage_build_from = 1;  // the tap's own converter builds; the next one does not
    WhisperVadTap tap = h.make();
    ok(tap.process(silence(960), 0, 0, false));
    const WhisperVadTapFailure first{{Ev{0, 0, Ev::EpochEnd{EpochEndReason::Finish}}},
                                     E::UnsupportedConversionClock{}};
    EXPECT_EQ(tap.process(silence(960), 5000, 0, false).error(), first);
    EXPECT_EQ(tap.state(), State::Failed);
    // Each break retries; contiguous blocks are refused.
    EXPECT_EQ(tap.process(silence(960), 9000, 0, false).error(), (WhisperVadTapFailure{{}, E::UnsupportedConversionClock{}}));
    EXPECT_EQ(tap.process(silence(960), 9960, 20000000, false).error(), kFailedSession);
    h.script->fail_stage_build_from.reset();
    EXPECT_EQ(ok(tap.process(silence(960), 1, 2, true)), (TapEvents{WhisperEpochStart{0, 1, 2, 1}}));
}

TEST(WhisperVadTapFailure, DetectorThatCannotBeResetAtABreak) {
    TapHarness h;
    WhisperVadTap tap = h.make();
    ok(tap.process(silence(960), 0, 0, false));
    h.script->fail_reset = true;
    const WhisperVadTapFailure expected{{Ev{0, 0, Ev::EpochEnd{EpochEndReason::Finish}}}, WhisperVadError::Inference{}};
    EXPECT_EQ(tap.process(silence(960), 0, 0, true).error(), expected);
    EXPECT_EQ(tap.state(), State::Failed);
    EXPECT_EQ(tap.flush().error(), (WhisperVadTapFailure{{}, WhisperVadError::Inference{}}));
    h.script->fail_reset = false;
    EXPECT_TRUE(ok(tap.flush()).empty());
    EXPECT_EQ(tap.state(), State::Running);
}

TEST(WhisperVadTapFailure, ConstructionFailures) {
    {
        TapHarness h;
        WhisperVadParams bad;
        bad.threshold = std::nanf("");
        auto r = WhisperVadTap::create(bad, false, h.backend(), h.stages());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), E(WhisperVadError::InvalidParameter{WhisperVadParameter::Threshold,
                                                                 WhisperVadParameterReason::NotFinite}));
        EXPECT_EQ(h.script->stage_builds, 0);  // checked first
    }
    {
        TapHarness h;
        h.script->fail_stage_build_from = 0;
        auto r = WhisperVadTap::create({}, false, h.backend(), h.stages());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), E(E::UnsupportedConversionClock{}));
    }
    {
        TapHarness h;
        InferenceBackendFactory no_model = []() -> Result<std::unique_ptr<InferenceBackend>, VadError> {
            return fail(VadError::model_load("missing"));
        };
        auto r = WhisperVadTap::create({}, false, no_model, h.stages());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), E(WhisperVadError::ModelLoad{}));
    }
    // The production converter is the exact 3:1 capture clock.
    auto real = CaptureConverter::create(capture_stage_factory());
    ASSERT_TRUE(real.ok()) << real.error();
}

TEST(WhisperVadTapFailure, ErrorsMapOntoTheEngineWhisperCodes) {
    struct Case {
        E error;
        WhisperCode code;
        const char* display;
    };
    const Case cases[] = {
        {WhisperVadError::InvalidParameter{WhisperVadParameter::SpeechPadMs, WhisperVadParameterReason::OutOfRange},
         WhisperCode::InvalidParameter,
         "whisper VAD failed (InvalidParameter): a segmentation parameter is outside the supported domain"},
        {WhisperVadError::Overflow{WhisperVadOperation::LogicalSamples}, WhisperCode::Overflow,
         "whisper VAD failed (Overflow): checked arithmetic or storage exceeds the supported domain"},
        {WhisperVadError::FailedSession{}, WhisperCode::FailedSession,
         "whisper VAD failed (FailedSession): a previous processor failure requires a successful reset"},
        {E::InvalidStereoLength{}, WhisperCode::InvalidStereoLength,
         "whisper VAD failed (InvalidStereoLength): capture input does not contain complete stereo frames"},
        {E::InvalidPcm{3}, WhisperCode::InvalidPcm,
         "whisper VAD failed (InvalidPcm): PCM contains a nonfinite or out-of-range sample"},
        {E::CaptureSampleOverflow{}, WhisperCode::CaptureSampleOverflow,
         "whisper VAD failed (CaptureSampleOverflow): the capture sample count exceeds the supported domain"},
        {E::PtsOutOfRange{-1}, WhisperCode::PtsOutOfRange,
         "whisper VAD failed (PtsOutOfRange): the capture timestamp exceeds the supported domain"},
        {E::UnsupportedConversionClock{}, WhisperCode::UnsupportedConversionClock,
         "whisper VAD failed (UnsupportedConversionClock): conversion cannot establish an exact sample-aligned "
         "clock"},
        {E::Conversion{}, WhisperCode::Conversion,
         "whisper VAD failed (Conversion): capture conversion could not preserve the valid sample timeline"},
        {E::Stopped{}, WhisperCode::Stopped, "whisper VAD failed (Stopped): capture intake has already stopped"},
        {E::FailedSession{}, WhisperCode::FailedSession,
         "whisper VAD failed (FailedSession): a previous processor failure requires a successful reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.code(), c.code);
        const Error engine = c.error.audio_error();
        EXPECT_EQ(engine.whisper_code(), c.code);
        EXPECT_EQ(engine.kind(), ErrorKind::Backend);
        EXPECT_EQ(engine.to_string(), c.display);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

}  // namespace
}  // namespace tonvik
