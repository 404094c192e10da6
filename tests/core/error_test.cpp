#include "core/error.hpp"

#include <gtest/gtest.h>

namespace tonvik {
namespace {

ErrorContext ctx(Operation op, std::optional<MixLane> lane = std::nullopt,
                 std::optional<NativeStatus> status = std::nullopt) {
    return ErrorContext{op, lane, status};
}

TEST(ErrorDisplay, EveryVariantHasItsText) {
    struct Case {
        Error error;
        std::string text;
    };
    const Case cases[] = {
        {Error::invalid_arg("x"), "invalid argument: x"},
        {Error::invalid_state("y"), "invalid state: y"},
        {Error::device_not_found(), "device not found"},
        {Error::permission_denied(Permission::Microphone, "ignored detail"),
         "microphone recording permission denied or not granted. Allow access in macOS System Settings > "
         "Privacy & Security > Microphone. Restart the app and retry with a new stream"},
        {Error::permission_denied(Permission::SystemAudio, ""),
         "system audio recording permission denied or not granted. Check macOS System Settings > Privacy & "
         "Security > Screen & System Audio Recording and allow System Audio Recording. Restart the app and "
         "retry with a new stream"},
        {Error::unsupported_os_version(), "unsupported OS version"},
        {Error::device_lost(), "device lost"},
        {Error::backend("boom"), "backend error: boom"},
        {Error::whisper_vad(WhisperCode::Stopped), "whisper VAD failed (Stopped): capture intake has already stopped"},
        {Error::whisper_vad(WhisperCode::InvalidParameter),
         "whisper VAD failed (InvalidParameter): a segmentation parameter is outside the supported domain"},
        {Error::unsupported_format("f"), "unsupported output format: f"},
        {Error::native_format_changed({48000, 2}, {44100, 1}),
         "native input format changed from 48000 Hz/2 channels to 44100 Hz/1 channels; recreate the stream"},
        {Error::unsupported(), "unsupported"},
        {Error::ambiguous_device_name(), "device selection is ambiguous; select a unique device"},
        {Error::device_lost().with_context(ctx(Operation::Start, MixLane::SystemAudio,
                                               NativeStatus::os_status("AudioDeviceStart", -50))),
         "device lost during start (system audio) (OSStatus -50)"},
        {Error::backend("b").with_context(ctx(Operation::Rollback, MixLane::Microphone,
                                              NativeStatus::hresult("call", 0x8000FFFFu))),
         "backend error: b during rollback (microphone) (HRESULT 0x8000FFFF)"},
        {Error::backend("b").with_context(ctx(Operation::Flush)).with_context(ctx(Operation::Stop)),
         "backend error: b during flush during stop"},
        {Error::multiple(ErrorGroup(Error::backend("a"), Error::whisper_vad(WhisperCode::Stopped), {Error::backend("b")})),
         "backend error: a; related failure: backend error: b"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ErrorDisplay, HresultIsZeroPaddedUpperHex) {
    Error e = Error::unsupported().with_context(ctx(Operation::Link, std::nullopt, NativeStatus::hresult("c", 0xAB)));
    EXPECT_EQ(e.to_string(), "unsupported during link (HRESULT 0x000000AB)");
}

TEST(ErrorClassification, KindPermissionAndCodeComeFromTheRoot) {
    Error nested = Error::permission_denied(Permission::SystemAudio, "d")
                       .with_context(ctx(Operation::Start))
                       .with_context(ctx(Operation::Reopen, MixLane::SystemAudio));
    EXPECT_EQ(nested.kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(nested.permission(), Permission::SystemAudio);
    EXPECT_EQ(nested.root(), Error::permission_denied(Permission::SystemAudio, "d"));

    Error group = Error::multiple(ErrorGroup(Error::device_lost(), Error::backend("x"), {}));
    EXPECT_EQ(group.kind(), ErrorKind::DeviceLost);
    EXPECT_EQ(group.permission(), std::nullopt);

    Error whisper = Error::whisper_vad(WhisperCode::Inference).with_context(ctx(Operation::Stop));
    EXPECT_EQ(whisper.kind(), ErrorKind::Backend);
    EXPECT_EQ(whisper.whisper_code(), WhisperCode::Inference);
    EXPECT_EQ(Error::backend("x").whisper_code(), std::nullopt);

    const std::pair<Error, ErrorKind> kinds[] = {
        {Error::invalid_arg(""), ErrorKind::InvalidArg},
        {Error::invalid_state(""), ErrorKind::InvalidState},
        {Error::device_not_found(), ErrorKind::DeviceNotFound},
        {Error::unsupported_os_version(), ErrorKind::UnsupportedOsVersion},
        {Error::unsupported_format(""), ErrorKind::UnsupportedFormat},
        {Error::native_format_changed({}, {}), ErrorKind::NativeFormatChanged},
        {Error::unsupported(), ErrorKind::Unsupported},
        {Error::ambiguous_device_name(), ErrorKind::AmbiguousDeviceName},
    };
    for (const auto& [e, k] : kinds) EXPECT_EQ(e.kind(), k) << e.to_string();
}

TEST(ErrorValue, CopiesAreDeepAndEqualityIsStructural) {
    Error original = Error::multiple(ErrorGroup(Error::backend("a").with_context(ctx(Operation::Start)),
                                                Error::invalid_arg("b"), {Error::device_lost()}));
    Error copy = original;
    EXPECT_EQ(copy, original);
    Error moved = std::move(copy);
    EXPECT_EQ(moved, original);
    copy = moved;  // assignment after move
    EXPECT_EQ(copy, original);

    EXPECT_NE(Error::backend("a"), Error::backend("b"));
    EXPECT_NE(Error::backend("a"), Error::invalid_arg("a"));
    EXPECT_NE(Error::permission_denied(Permission::Microphone, "x"), Error::permission_denied(Permission::Microphone, "y"));
    EXPECT_NE(Error::backend("a").with_context(ctx(Operation::Start)), Error::backend("a").with_context(ctx(Operation::Stop)));
}

TEST(ErrorGroupTest, SecondaryListsFirstThenRemaining) {
    ErrorGroup g(Error::backend("p"), Error::backend("s1"), {Error::backend("s2"), Error::backend("s3")});
    auto sec = g.secondary();
    ASSERT_EQ(sec.size(), 3u);
    EXPECT_EQ(sec[0]->message(), "s1");
    EXPECT_EQ(sec[2]->message(), "s3");
}

TEST(CombineFailures, NoneOneOrGroup) {
    EXPECT_FALSE(combine_failures({}).has_value());
    EXPECT_EQ(*combine_failures({Error::device_lost()}), Error::device_lost());
    Error combined = *combine_failures({Error::backend("a"), Error::backend("b"), Error::backend("c")});
    ASSERT_EQ(combined.tag(), ErrorTag::Multiple);
    EXPECT_EQ(combined.to_string(),
              "backend error: a; related failure: backend error: b; related failure: backend error: c");
}

TEST(ShutdownReportResult, PicksPrimaryAndKeepsOrder) {
    const Error inference = Error::whisper_vad(WhisperCode::Inference);
    ShutdownReport clean;
    EXPECT_TRUE(clean.result().ok());

    ShutdownReport only_whisper{std::nullopt, {inference}};
    EXPECT_TRUE(only_whisper.result().ok());

    ShutdownReport skip_whisper{std::nullopt, {inference, Error::device_lost()}};
    auto r = skip_whisper.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::multiple(ErrorGroup(Error::device_lost(), inference, {})));

    ShutdownReport with_primary{Error::backend("p"), {Error::backend("c1"), inference, Error::backend("c2")}};
    r = with_primary.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::multiple(ErrorGroup(Error::backend("p"), Error::backend("c1"),
                                                    {inference, Error::backend("c2")})));

    ShutdownReport single{Error::device_lost(), {}};
    EXPECT_EQ(single.result().error(), Error::device_lost());
}

}  // namespace
}  // namespace tonvik
