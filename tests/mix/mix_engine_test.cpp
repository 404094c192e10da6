// The "mix" source end to end: the engine's entry point builds the
// composite backend from the platform's microphone and system backends once
// the mix layer is installed, and the stream delivers the mixed audio.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/entry.hpp"
#include "engine/platform_registry.hpp"
#include "fake_child.hpp"
#include "mix/install.hpp"

namespace tonvik {
namespace {

class MixThroughEngine : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_shared<test::CallLog>();
        register_mic_backend([log = log_](const std::optional<std::string>&) -> BackendResult {
            test::ChildScript s;
            s.name = "mic";
            s.format = {48000, 1};
            s.value = 0.25f;
            return std::unique_ptr<CaptureBackend>(std::make_unique<test::FakeChild>(s, log));
        });
        register_system_backend([log = log_](bool, std::span<const uint32_t>,
                                              const std::optional<std::string>&) -> BackendResult {
            test::ChildScript s;
            s.name = "system";
            s.value = 0.5f;
            return std::unique_ptr<CaptureBackend>(std::make_unique<test::FakeChild>(s, log));
        });
    }
    void TearDown() override { install_platform({}); }

    std::shared_ptr<test::CallLog> log_;
};

TEST_F(MixThroughEngine, WithoutTheMixLayerTheSourceIsUnavailable) {
    StreamConfig config;
    config.source = SourceKind::Mix;
    auto stream = open(config);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().kind(), ErrorKind::Backend);
}

TEST_F(MixThroughEngine, DeliversBothLanesMixedWithTheirGains) {
    install_mix_backend();
    StreamConfig config;
    config.source = SourceKind::Mix;
    config.mix_mic_gain = 1.0f;
    config.mix_system_gain = 0.5f;
    auto stream = open(config);
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    EXPECT_EQ((*stream)->native_format(), (NativeFormat{48000, 2}));
    ASSERT_TRUE((*stream)->start().ok());

    // 0.25 (mic) + 0.5 × 0.5 (system) once both lanes flow.
    bool mixed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mixed && std::chrono::steady_clock::now() < deadline) {
        while (auto chunk = (*stream)->poll_chunk()) {
            if (!chunk->data.empty() && std::abs(chunk->data[chunk->data.size() / 2] - 0.5f) < 1e-6f) mixed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(mixed);
    EXPECT_TRUE((*stream)->stop_checked().ok());
    const auto calls = log_->calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "mic.start");
}

}  // namespace
}  // namespace tonvik
