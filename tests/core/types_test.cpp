#include "core/types.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tonvik {
namespace {

TEST(OutputFormatValidate, ChannelsFirstThenRate) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        const char* error;  // nullptr = valid
    };
    const Case cases[] = {
        {48000, 3, "unsupported output format: output channels must be 1 or 2, got 3"},
        {3999, 0, "unsupported output format: output channels must be 1 or 2, got 0"},
        {3999, 1, "unsupported output format: output sample_rate 3999 Hz out of supported range 4000..=384000"},
        {384001, 2, "unsupported output format: output sample_rate 384001 Hz out of supported range 4000..=384000"},
        {4000, 1, nullptr},
        {384000, 2, nullptr},
        {44100, 2, nullptr},
    };
    for (const Case& c : cases) {
        auto r = OutputFormat{c.rate, c.channels}.validate();
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.rate << "/" << c.channels;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedFormat);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(ChunkFrames, TwentyMillisecondsByIntegerDivision) {
    const std::pair<uint32_t, uint64_t> cases[] = {{48000, 960}, {44100, 882}, {22050, 441}, {16000, 320}, {8000, 160}, {4000, 80}};
    for (auto [rate, frames] : cases) EXPECT_EQ(chunk_frames_for(rate), frames) << rate;
}

TEST(Strings, PythonSpellings) {
    EXPECT_EQ(source_kind_str(SourceKind::ProcessLoopback), "process");
    EXPECT_EQ(source_kind_str(SourceKind::Mix), "mix");
    EXPECT_EQ(process_mode_str(ProcessMode::Exclude), "exclude");
    EXPECT_EQ(permission_display(Permission::SystemAudio), "system audio");
    EXPECT_EQ(permission_py_str(Permission::SystemAudio), "systemAudio");
    EXPECT_EQ(mix_lane_py_str(MixLane::Microphone), "microphone");
}

}  // namespace
}  // namespace tonvik
