// What a capture records, decided from its arguments: the device's output
// or application streams, who is left out, and which pids are refused.
#include <gtest/gtest.h>

#include "platform/pipewire/capture_plan.hpp"

namespace tonvik::pipewire {
namespace {

constexpr uint32_t kSelf = 4242;

CaptureRequest system(std::vector<uint32_t> pids, bool self = false, std::optional<std::string> device = {}) {
    CaptureRequest r;
    r.exclude_pids = std::move(pids);
    r.exclude_self = self;
    r.device = std::move(device);
    return r;
}

CaptureRequest process(uint32_t pid, ProcessMode mode) {
    CaptureRequest r;
    r.source = SourceKind::ProcessLoopback;
    r.target_pid = pid;
    r.mode = mode;
    return r;
}

TEST(CapturePlan, SystemCaptureRecordsTheDeviceUnlessSomethingIsExcluded) {
    auto plain = plan_capture(system({}, false, std::string("speakers")), kSelf);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->mode, CapturePlan::Mode::DeviceOutput);
    EXPECT_EQ(plain->device, std::optional<std::string>("speakers"));

    auto excluding = plan_capture(system({7, 9, 7}, true), kSelf);
    ASSERT_TRUE(excluding.ok());
    EXPECT_EQ(excluding->mode, CapturePlan::Mode::Lanes);
    EXPECT_FALSE(excluding->include);
    EXPECT_EQ(excluding->pids, (std::vector<uint32_t>{7, 9, kSelf}));
    EXPECT_EQ(excluding->target_pid, std::nullopt);

    auto self_only = plan_capture(system({}, true), kSelf);
    ASSERT_TRUE(self_only.ok());
    EXPECT_EQ(self_only->mode, CapturePlan::Mode::Lanes);
    EXPECT_EQ(self_only->pids, (std::vector<uint32_t>{kSelf}));
}

TEST(CapturePlan, ProcessCaptureTakesInOrLeavesOutItsTarget) {
    for (ProcessMode mode : {ProcessMode::Include, ProcessMode::Exclude}) {
        auto plan = plan_capture(process(77, mode), kSelf);
        ASSERT_TRUE(plan.ok());
        EXPECT_EQ(plan->mode, CapturePlan::Mode::Lanes);
        EXPECT_EQ(plan->include, mode == ProcessMode::Include);
        EXPECT_EQ(plan->pids, (std::vector<uint32_t>{77}));
        EXPECT_EQ(plan->target_pid, std::optional<uint32_t>(77));
    }
}

TEST(CapturePlan, PidsOutsideTheSigned32BitRangeAreRefused) {
    for (uint32_t pid : {0u, 2147483648u, 4294967295u}) {
        auto target = plan_capture(process(pid, ProcessMode::Exclude), kSelf);
        ASSERT_FALSE(target.ok());
        EXPECT_EQ(target.error(), Error::invalid_arg("target_pid must be in 1..=i32::MAX"));
        auto excluded = plan_capture(system({5, pid}), kSelf);
        ASSERT_FALSE(excluded.ok());
        EXPECT_EQ(excluded.error(),
                  Error::invalid_arg("exclude_pids: pid " + std::to_string(pid) + " is not a valid process id"));
    }
    EXPECT_TRUE(plan_capture(process(2147483647u, ProcessMode::Include), kSelf).ok());
}

}  // namespace
}  // namespace tonvik::pipewire
