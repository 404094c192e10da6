#include <limits>

#include <gtest/gtest.h>

#include "whisper_test_util.hpp"
#include "whisper_vad_test_util.hpp"

namespace tonvik {

// Reaches counters that take billions of calls to exhaust.
struct WhisperVadTestAccess {
    static void set_seq(WhisperVad& vad, std::uint64_t seq) { vad.seq_ = seq; }
    static void set_epoch(WhisperVad& vad, std::uint32_t epoch) { vad.epoch_ = epoch; }
};

namespace {

using namespace test;
using Session = WhisperVad::Session;

constexpr float S = 0.9f;
constexpr float Q = 0.0f;

const Events kErrorClose = {
    {1, 0, Ev::ProvisionalCut{ProvisionalCutReason::Error, 0, 320}},
    {2, 0, Ev::ProvisionalSpeechEnd{ProvisionalEndReason::Error, 320}},
    {3, 0, Ev::EpochEnd{EpochEndReason::Error}},
};

TEST(WhisperVadFailure, ModelFailureMidCallClosesFromTheStateBeforeTheCall) {
    for (float code : {kFailFrame, kNanFrame, kTooLargeFrame}) {
        SCOPED_TRACE(code);
        auto log = std::make_shared<SourceLog>();
        auto vad = make_vad(true, {}, scripted_source(log));
        ASSERT_EQ(ok(vad.process(audio_of(frames_of({{S, 10}})))).size(), 1u);  // speech from 0 ms
        // The failing call would have cut and restarted provisional speech;
        // its own events are discarded and the view closes at 320 ms.
        auto r = vad.process(audio_of(frames_of({{Q, 2}, {S, 3}, {code, 1}, {S, 4}})));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (WhisperVadFailure{kErrorClose, WhisperVadError::Inference{}}));
        EXPECT_EQ(vad.session(), Session::Failed);
        EXPECT_TRUE(vad.last_probabilities().empty());
        EXPECT_EQ(vad.last_first_frame_index(), 10u);
        EXPECT_EQ(vad.frames(), 10u);

        // Failed until reset: no more events, whatever the call.
        EXPECT_EQ(vad.process(audio_of({S})).error(), (WhisperVadFailure{{}, WhisperVadError::FailedSession{}}));
        EXPECT_EQ(vad.finish().error(), (WhisperVadFailure{{}, WhisperVadError::FailedSession{}}));
        EXPECT_EQ(vad.abort().value(), (WhisperVadFailure{{}, WhisperVadError::Inference{}}));

        EXPECT_TRUE(ok(vad.reset()).empty());
        EXPECT_EQ(log->resets, 1);  // the engine starts the new epoch clean
        EXPECT_EQ(vad.session(), Session::Open);
        EXPECT_EQ(vad.epoch(), 1u);
        EXPECT_EQ(ok(vad.process(audio_of({S}))), (Events{{0, 1, Ev::ProvisionalSpeechStart{0}}}));
    }
}

TEST(WhisperVadFailure, FailureBeforeAnyProvisionalSpeechOnlyEndsTheEpoch) {
    auto vad = make_vad(true);
    ASSERT_TRUE(vad.process(audio_of(frames_of({{Q, 3}}))).ok());
    auto r = vad.process(audio_of(frames_of({{S, 3}, {kFailFrame, 1}})));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().terminal_events, (Events{{0, 0, Ev::EpochEnd{EpochEndReason::Error}}}));
}

TEST(WhisperVadFailure, SegmentsHeldAtTheFailureAreDropped) {
    auto vad = make_vad(false);
    ASSERT_TRUE(vad.process(audio_of(frames_of({{Q, 10}, {S, 31}, {Q, 59}}))).ok());
    auto r = vad.process(audio_of({kFailFrame}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().terminal_events, (Events{{0, 0, Ev::EpochEnd{EpochEndReason::Error}}}));
    ASSERT_TRUE(vad.reset().ok());
    EXPECT_EQ(payloads(ok(vad.finish())), std::vector<Ev::Payload>{Ev::EpochEnd{EpochEndReason::Finish}});
}

TEST(WhisperVadFailure, ModelFailureOnThePaddedFrameAtFinish) {
    auto vad = make_vad(true);
    auto audio = audio_of(frames_of({{S, 10}}));
    audio.insert(audio.end(), 100, kFailFrame);
    ASSERT_TRUE(vad.process(audio).ok());
    auto r = vad.finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (WhisperVadFailure{kErrorClose, WhisperVadError::Inference{}}));
    EXPECT_EQ(vad.session(), Session::Failed);
}

TEST(WhisperVadFailure, FailedEngineResetFailsTheSession) {
    auto log = std::make_shared<SourceLog>();
    auto vad = make_vad(true, {}, scripted_source(log));
    ASSERT_TRUE(vad.process(audio_of(frames_of({{S, 10}}))).ok());
    log->fail_reset = true;
    auto r = vad.reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (WhisperVadFailure{kErrorClose, WhisperVadError::Inference{}}));
    EXPECT_EQ(vad.session(), Session::Failed);
    EXPECT_EQ(vad.epoch(), 0u);

    // A failed reset of a failed session closes nothing more.
    r = vad.reset();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().terminal_events.empty());

    log->fail_reset = false;
    EXPECT_TRUE(ok(vad.reset()).empty());
    EXPECT_EQ(vad.epoch(), 1u);
    EXPECT_EQ(vad.session(), Session::Open);
}

TEST(WhisperVadFailure, AbortClosesAnOpenSessionOnTheCallersBehalf) {
    auto vad = make_vad(true);
    ASSERT_TRUE(vad.process(audio_of(frames_of({{S, 10}}))).ok());
    EXPECT_EQ(vad.abort().value(), (WhisperVadFailure{kErrorClose, WhisperVadError::Inference{}}));
    EXPECT_EQ(vad.session(), Session::Failed);
    EXPECT_EQ(vad.abort().value(), (WhisperVadFailure{{}, WhisperVadError::Inference{}}));

    // A finished session has nothing to close but still becomes failed.
    ASSERT_TRUE(vad.reset().ok());
    ASSERT_TRUE(vad.finish().ok());
    EXPECT_EQ(vad.abort().value(), (WhisperVadFailure{{}, WhisperVadError::Inference{}}));
    EXPECT_EQ(vad.process({}).error().error, WhisperVadError(WhisperVadError::FailedSession{}));
}

TEST(WhisperVadFailure, TooManySamplesAreRefusedBeforeAnySampleIsRead) {
    auto vad = make_vad(true);
    const auto audio = audio_of(frames_of({{S, 3}}));
    ASSERT_TRUE(vad.process(std::span(audio).first(1000)).ok());
    // Only the count is looked at, so the spans may claim more than exists.
    const std::pair<std::size_t, WhisperVadOperation> cases[] = {
        {WhisperVad::kMaxSamples - 1000 + 1, WhisperVadOperation::LogicalSamples},
        {std::numeric_limits<std::size_t>::max() - 998, WhisperVadOperation::InputSamples},
    };
    for (const auto& [count, operation] : cases) {
        auto r = vad.process(std::span<const float>(audio.data(), count));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (WhisperVadFailure{{}, WhisperVadError::Overflow{operation}}));
    }
    EXPECT_EQ(vad.input_samples(), 1000u);
    // The stream continues where it was.
    Events rest = ok(vad.process(std::span(audio).subspan(1000)));
    append(rest, ok(vad.finish()));
    EXPECT_EQ(payloads(rest), (std::vector<Ev::Payload>{
                                  Ev::ProvisionalCut{ProvisionalCutReason::Finish, 0, 96},
                                  Ev::ProvisionalSpeechEnd{ProvisionalEndReason::Finish, 96},
                                  Ev::EpochEnd{EpochEndReason::Finish},
                              }));
}

TEST(WhisperVadFailure, ExhaustedSequenceNumbersAndEpochsChangeNothing) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto overflow = [](WhisperVadOperation op) { return WhisperVadFailure{{}, WhisperVadError::Overflow{op}}; };
    auto vad = make_vad(true);
    ASSERT_TRUE(vad.process(audio_of(frames_of({{S, 2}}))).ok());

    // process reserves 8 per completed frame plus 8; finish 16; reset 8.
    WhisperVadTestAccess::set_seq(vad, kMax - 15);
    EXPECT_EQ(vad.process(audio_of({S})).error(), overflow(WhisperVadOperation::EventSequence));
    EXPECT_EQ(vad.finish().error(), overflow(WhisperVadOperation::EventSequence));
    EXPECT_EQ(vad.frames(), 2u);
    EXPECT_EQ(vad.session(), Session::Open);
    EXPECT_EQ(vad.process(std::vector<float>(511, S)).value(), Events{});  // no frame: 8 needed

    WhisperVadTestAccess::set_seq(vad, kMax - 7);
    EXPECT_EQ(vad.reset().error(), overflow(WhisperVadOperation::EventSequence));
    EXPECT_EQ(vad.abort().error(), WhisperVadError(WhisperVadError::Overflow{WhisperVadOperation::EventSequence}));
    EXPECT_EQ(vad.session(), Session::Open);
    EXPECT_EQ(vad.epoch(), 0u);

    WhisperVadTestAccess::set_seq(vad, 100);
    WhisperVadTestAccess::set_epoch(vad, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(vad.reset().error(), overflow(WhisperVadOperation::Epoch));
    EXPECT_EQ(vad.next_seq(), 100u);
    EXPECT_EQ(vad.session(), Session::Open);
    // The last epoch can still be finished; its events carry its number.
    const auto events = ok(vad.finish());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (Ev{100, std::numeric_limits<std::uint32_t>::max(),
                                  Ev::ProvisionalCut{ProvisionalCutReason::Finish, 0, 95}}));
}

TEST(WhisperVadFailure, CreationFailures) {
    int built = 0;
    const InferenceBackendFactory counting = [&built]() -> Result<std::unique_ptr<InferenceBackend>, VadError> {
        ++built;
        return fail(VadError::model_load("scripted failure"));
    };
    WhisperVadParams params;
    params.max_speech_duration_s = -1.0f;
    auto r = WhisperVad::create(params, true, counting);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), WhisperVadError(WhisperVadError::InvalidParameter{WhisperVadParameter::MaxSpeechDurationS,
                                                                           WhisperVadParameterReason::OutOfRange}));
    EXPECT_EQ(built, 0);  // parameters are checked before the model is built

    r = WhisperVad::create({}, true, counting);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), WhisperVadError(WhisperVadError::ModelLoad{}));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(whisper_speech_segments({}, {}, counting).error(), WhisperVadError(WhisperVadError::ModelLoad{}));
}

}  // namespace
}  // namespace tonvik
