#include <gtest/gtest.h>

#include "whisper/whisper_error_code.hpp"

namespace tonvik {
namespace {

TEST(WhisperErrorCode, EachDetectorErrorBecomesTheEngineCodeOfTheSameName) {
    using E = WhisperVadError;
    const std::pair<E, const char*> cases[] = {
        {E::InvalidParameter{WhisperVadParameter::SpeechPadMs, WhisperVadParameterReason::OutOfRange},
         "whisper VAD failed (InvalidParameter): a segmentation parameter is outside the supported domain"},
        {E::InvalidProbability{4},
         "whisper VAD failed (InvalidProbability): an inference probability is not finite or normalized"},
        {E::InvalidPcm{9}, "whisper VAD failed (InvalidPcm): PCM contains a nonfinite or out-of-range sample"},
        {E::Overflow{WhisperVadOperation::Epoch},
         "whisper VAD failed (Overflow): checked arithmetic or storage exceeds the supported domain"},
        {E::SessionFinished{},
         "whisper VAD failed (SessionFinished): the completed session requires a successful reset before "
         "processing"},
        {E::Inference{}, "whisper VAD failed (Inference): model inference or reset could not complete"},
        {E::ModelLoad{}, "whisper VAD failed (ModelLoad): the embedded model could not be constructed"},
        {E::FailedSession{},
         "whisper VAD failed (FailedSession): a previous processor failure requires a successful reset"},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(error.name());
        const WhisperCode code = to_whisper_code(error);
        EXPECT_EQ(static_cast<unsigned>(code), error.code());
        EXPECT_EQ(whisper_code_name(code), error.name());
        const Error engine = to_engine_error(error);
        EXPECT_EQ(engine.whisper_code(), code);
        EXPECT_EQ(engine.kind(), ErrorKind::Backend);
        EXPECT_EQ(engine.to_string(), text);
    }
}

}  // namespace
}  // namespace tonvik
