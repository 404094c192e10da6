// Raw-audio format parameters: what tonvik asks for reads back as asked, a
// choice reads as its default, and a negotiated format is checked against
// the announced native format.
#include <gtest/gtest.h>

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/pipewire/pod_format.hpp"

namespace tonvik::pipewire {
namespace {

TEST(PodFormat, RequestedFormatReadsBackAsRequested) {
    for (uint16_t channels : {uint16_t(1), uint16_t(2)}) {
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const AudioFields f = read_audio_fields(build_f32_format(b, 44100, channels));
        EXPECT_EQ(f.media_subtype, uint32_t(SPA_MEDIA_SUBTYPE_raw));
        EXPECT_EQ(f.sample_format, uint32_t(SPA_AUDIO_FORMAT_F32));
        EXPECT_EQ(f.rate, 44100u);
        EXPECT_EQ(f.channels, channels);
    }
}

TEST(PodFormat, ChoicesReadAsTheirDefault) {
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    auto* pod = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_AUDIO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_AUDIO_FORMAT_F32P, SPA_AUDIO_FORMAT_F32P, SPA_AUDIO_FORMAT_F32),
        SPA_FORMAT_AUDIO_rate, SPA_POD_CHOICE_RANGE_Int(48000, 1, INT32_MAX), SPA_FORMAT_AUDIO_channels,
        SPA_POD_Int(6)));
    const AudioFields f = read_audio_fields(pod);
    EXPECT_EQ(f.sample_format, uint32_t(SPA_AUDIO_FORMAT_F32P));
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 6u);
    EXPECT_EQ(read_audio_fields(nullptr).rate, 0u);
}

TEST(PodFormat, NegotiatedFormatMustMatchTheAnnouncedOne) {
    const NativeFormat announced{48000, 2};
    auto raw = [](uint32_t format, uint32_t rate, uint32_t channels) {
        return AudioFields{SPA_MEDIA_SUBTYPE_raw, format, rate, channels};
    };
    EXPECT_TRUE(check_negotiated_format(announced, raw(SPA_AUDIO_FORMAT_F32, 48000, 2)).ok());
    struct Case {
        AudioFields negotiated;
        Error expected;
    };
    const Case cases[] = {
        {raw(SPA_AUDIO_FORMAT_F32, 44100, 2), Error::native_format_changed(announced, {44100, 2})},
        {raw(SPA_AUDIO_FORMAT_F32, 48000, 1), Error::native_format_changed(announced, {48000, 1})},
        {raw(SPA_AUDIO_FORMAT_F32, 48000, 6), Error::unsupported_format("native input above two channels is unsupported")},
        {raw(SPA_AUDIO_FORMAT_S16, 48000, 2),
         Error::unsupported_format("PipeWire negotiated a sample format other than interleaved f32")},
        {raw(SPA_AUDIO_FORMAT_F32P, 48000, 2),
         Error::unsupported_format("PipeWire negotiated a sample format other than interleaved f32")},
    };
    for (const auto& c : cases) {
        auto r = check_negotiated_format(announced, c.negotiated);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected) << c.expected.to_string();
    }
}

}  // namespace
}  // namespace tonvik::pipewire
