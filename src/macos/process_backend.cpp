#include "macos/process_backend.hpp"

#include <climits>

#include "macos/inventory.hpp"
#include "macos/system_backend.hpp"

namespace tonvik::macos {

MacProcessBackend::MacProcessBackend(std::shared_ptr<const MacEnvironment> env, uint32_t target_pid, bool exclude)
    : core_(std::move(env), "tonvik-macos-process"), target_pid_(target_pid), exclude_(exclude) {}

Result<void> MacProcessBackend::start(RawSink sink) {
    auto check = core_.check_start();
    if (!check) return fail(std::move(check).error());
    if (*check == TerminalFailure::StartCheck::AlreadyRunning) return {};
    if (target_pid_ == 0 || target_pid_ > uint32_t(INT32_MAX)) {
        return fail(Error::invalid_arg("target_pid must be in 1..=i32::MAX"));
    }
    if (!supports_process_taps(current_os_version(*core_.env().audio))) {
        return fail(Error::unsupported_os_version());
    }
    const int32_t pid = static_cast<int32_t>(target_pid_);
    const bool exclude = exclude_;
    return core_.start_owner(std::move(sink), [pid, exclude](OwnerContext& ctx) -> Result<void> {
        auto object = translate_pid_checked(*ctx.env->audio, pid);
        if (!object) {
            ctx.ready.send(fail(std::move(object).error()));
            return {};
        }
        if (*object == 0) {
            ctx.ready.send(fail(Error::device_not_found()));
            return {};
        }
        const TapKind kind = exclude ? TapKind::global_excluding({*object}) : TapKind::process_mixdown({*object});
        return run_tap_thread(ctx, kind);
    });
}

}  // namespace tonvik::macos
