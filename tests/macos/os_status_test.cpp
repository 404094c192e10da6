// OS statuses become typed errors carrying the call and the status; tap
// formats are accepted only as complete native-endian f32 frames.
#include <gtest/gtest.h>

#include "../platform/printers.hpp"

#include <cmath>

#include "macos/os_status.hpp"
#include "macos/tap_format.hpp"

namespace tonvik::macos {
namespace {

TEST(MapOsStatus, EveryStatusBecomesATypedErrorWithItsContext) {
    struct Case {
        OSStatus status;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {status::kBadDevice, ErrorKind::DeviceNotFound, "device not found"},
        {status::kBadObject, ErrorKind::Backend, "backend error: bad audio object (OSStatus '!obj')"},
        {status::kNotRunning, ErrorKind::Backend, "backend error: Core Audio is not running (OSStatus 'stop')"},
        {OSStatus(four_cc("who?")), ErrorKind::Backend, "backend error: OSStatus 'who?' (2003332927)"},
        {-50, ErrorKind::Backend, "backend error: OSStatus -50"},
        {OSStatus(0x41424301), ErrorKind::Backend, "backend error: OSStatus 1094861569"},  // last byte unprintable
        {OSStatus(four_cc("ab~ ")), ErrorKind::Backend, "backend error: OSStatus 'ab~ ' (1633844768)"},
    };
    for (const Case& c : cases) {
        const Error e = map_os_status_at(Operation::Stop, "AudioDeviceStop", c.status);
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_EQ(e.source().to_string(), c.text);
        ASSERT_EQ(e.tag(), ErrorTag::Context);
        EXPECT_EQ(e.context().operation, Operation::Stop);
        EXPECT_FALSE(e.context().lane);
        ASSERT_TRUE(e.context().native_status);
        EXPECT_EQ(e.context().native_status->value, c.status);
        EXPECT_STREQ(e.context().native_status->call, "AudioDeviceStop");
    }
}

TEST(MapOsStatus, NopeIsASystemAudioDenial) {
    const Error e = map_os_status_at(Operation::Start, "AudioDeviceStart", status::kPermissions);
    EXPECT_EQ(e.permission(), Permission::SystemAudio);
    EXPECT_EQ(e.root().detail(), kSystemAudioRejectedDetail);
}

TEST(TapFormat, AcceptsOnlyCompleteNativeEndianFloatFrames) {
    auto with = [](auto change) {
        AudioStreamBasicDescription d = float_pcm_format(48000, 2);
        change(d);
        return d;
    };
    struct Case {
        const char* name;
        AudioStreamBasicDescription d;
        uint32_t size;
        std::optional<NativeFormat> ok;
        std::string error;
    };
    const std::string bad_pcm = "unsupported output format: native input must contain complete native-endian f32 PCM frames";
    const std::string bad_rate = "unsupported output format: native input must use an integer rate and at most two channels";
    const Case cases[] = {
        {"stereo", float_pcm_format(48000, 2), 40, NativeFormat{48000, 2}, ""},
        {"mono 44100", float_pcm_format(44100, 1), 40, NativeFormat{44100, 1}, ""},
        {"planar stereo", float_pcm_format(48000, 2, true), 40, NativeFormat{48000, 2}, ""},
        {"short description", float_pcm_format(48000, 2), 24, std::nullopt,
         "unsupported output format: native format description has an invalid size"},
        {"zero rate", with([](auto& d) { d.sample_rate = 0; }), 40, std::nullopt,
         "invalid argument: native rate and channels must be positive"},
        {"nan rate", with([](auto& d) { d.sample_rate = std::nan(""); }), 40, std::nullopt,
         "invalid argument: native rate and channels must be positive"},
        {"no channels", with([](auto& d) { d.channels_per_frame = 0; }), 40, std::nullopt,
         "invalid argument: native rate and channels must be positive"},
        {"fractional rate", with([](auto& d) { d.sample_rate = 44100.5; }), 40, std::nullopt, bad_rate},
        {"huge rate", with([](auto& d) { d.sample_rate = 5e9; }), 40, std::nullopt, bad_rate},
        {"three channels", float_pcm_format(48000, 3), 40, std::nullopt, bad_rate},
        {"big endian", with([](auto& d) { d.format_flags |= format_flags::kIsBigEndian; }), 40, std::nullopt, bad_pcm},
        {"integer", with([](auto& d) { d.format_flags = format_flags::kIsSignedInteger; }), 40, std::nullopt, bad_pcm},
        {"not pcm", with([](auto& d) { d.format_id = four_cc("aac "); }), 40, std::nullopt, bad_pcm},
        {"16 bit", with([](auto& d) { d.bits_per_channel = 16; }), 40, std::nullopt, bad_pcm},
        {"planar frame size", with([](auto& d) { d.format_flags |= format_flags::kIsNonInterleaved; }), 40,
         std::nullopt, bad_pcm},
        {"packet size", with([](auto& d) { d.bytes_per_packet = 16; }), 40, std::nullopt, bad_pcm},
        {"frames per packet", with([](auto& d) { d.frames_per_packet = 2; }), 40, std::nullopt, bad_pcm},
    };
    for (const Case& c : cases) {
        auto r = check_tap_format(c.d, c.size);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.ok) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace tonvik::macos
