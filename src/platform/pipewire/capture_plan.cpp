/*
 * Checks the pids of a request and decides between one device stream and mixed application lanes.
 * A process source returns early with its single target; a system source gathers its exclusions in
 * `plan.pids`, where `include` stays false so that they are left out.
 */
#include "platform/pipewire/capture_plan.hpp"

#include <algorithm>
#include <cstdint>

namespace tonvik::pipewire {

namespace {
// Process ids are signed on Linux, so 0 and values from 2147483648 up are refused.
bool valid_pid(uint32_t pid) { return pid != 0 && pid <= uint32_t(INT32_MAX); }
}  // namespace

Result<CapturePlan> plan_capture(const CaptureRequest& request, uint32_t self_pid) {
    CapturePlan plan;
    if (request.source == SourceKind::ProcessLoopback) {
        if (!valid_pid(request.target_pid)) return fail(Error::invalid_arg("target_pid must be in 1..=i32::MAX"));
        plan.mode = CapturePlan::Mode::Lanes;
        plan.include = request.mode == ProcessMode::Include;
        plan.pids = {request.target_pid};
        plan.target_pid = request.target_pid;
        return plan;
    }
    if (request.source != SourceKind::System) {
        return fail(Error::invalid_arg("PipeWire capture takes system or process sources only"));
    }
    for (uint32_t pid : request.exclude_pids) {
        if (!valid_pid(pid)) {
            return fail(Error::invalid_arg("exclude_pids: pid " + std::to_string(pid) + " is not a valid process id"));
        }
        // Repeats are dropped: exclude_pids {7, 7} with exclude_self and self_pid 7 gives pids
        // {7}.
        if (std::find(plan.pids.begin(), plan.pids.end(), pid) == plan.pids.end()) plan.pids.push_back(pid);
    }
    if (request.exclude_self && std::find(plan.pids.begin(), plan.pids.end(), self_pid) == plan.pids.end()) {
        plan.pids.push_back(self_pid);
    }
    plan.device = request.device;
    const bool excluding = request.exclude_self || !request.exclude_pids.empty();
    plan.mode = excluding ? CapturePlan::Mode::Lanes : CapturePlan::Mode::DeviceOutput;
    return plan;
}

}  // namespace tonvik::pipewire
