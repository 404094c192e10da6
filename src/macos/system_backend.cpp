#include "macos/system_backend.hpp"

#include <cerrno>
#include <climits>

#include "macos/inventory.hpp"
#include "macos/os_status.hpp"
#include "macos/properties.hpp"

namespace tonvik::macos {

namespace {

bool process_is_gone(CoreAudioServices& audio, int32_t pid) { return audio.kill_signal_zero(pid) == ESRCH; }

}  // namespace

Result<AudioObjectID> translate_pid_checked(CoreAudioServices& audio, int32_t pid) {
    auto r = translate_pid(audio, pid);
    if (r.status != 0) {
        return fail(map_os_status_at(Operation::Start, "AudioObjectGetPropertyData(TranslatePIDToProcessObject)",
                                     r.status));
    }
    return r.value;
}

Result<std::optional<AudioObjectID>> resolve_exclusion(CoreAudioServices& audio,
                                                       const Result<AudioObjectID>& translation, bool is_self,
                                                       int32_t pid) {
    if (!translation.ok()) {
        if (!is_self && process_is_gone(audio, pid)) return std::optional<AudioObjectID>();
        return fail(translation.error());
    }
    if (*translation != 0) return std::optional<AudioObjectID>(*translation);
    if (is_self) {
        return fail(with_operation(Error::backend("host process exclusion could not be resolved"), Operation::Start));
    }
    if (process_is_gone(audio, pid)) return std::optional<AudioObjectID>();
    return fail(with_operation(Error::backend("process exclusion could not be resolved"), Operation::Start));
}

MacSystemBackend::MacSystemBackend(std::shared_ptr<const MacEnvironment> env, bool exclude_self,
                                   std::optional<std::string> device)
    : core_(std::move(env), "tonvik-macos-system"), exclude_self_(exclude_self), device_(std::move(device)) {}

MacSystemBackend& MacSystemBackend::with_exclude_pids(std::vector<uint32_t> pids) {
    exclude_pids_ = std::move(pids);
    return *this;
}

Result<void> MacSystemBackend::start(RawSink sink) {
    auto check = core_.check_start();
    if (!check) return fail(std::move(check).error());
    if (*check == TerminalFailure::StartCheck::AlreadyRunning) return {};
    CoreAudioServices& audio = *core_.env().audio;
    if (!supports_process_taps(current_os_version(audio))) return fail(Error::unsupported_os_version());

    std::vector<uint32_t> exclusions = exclude_pids_;
    if (exclude_self_) exclusions.push_back(static_cast<uint32_t>(audio.current_pid()));
    return core_.start_owner(std::move(sink), [exclusions, device = device_](OwnerContext& ctx) -> Result<void> {
        CoreAudioServices& audio = *ctx.env->audio;
        const int32_t self = audio.current_pid();
        std::vector<AudioObjectID> objects;
        for (uint32_t pid : exclusions) {
            if (pid == 0 || pid > uint32_t(INT32_MAX)) {
                ctx.ready.send(fail(Error::invalid_arg("exclude_pids: pid " + std::to_string(pid) +
                                                       " is not a valid macOS pid")));
                return {};
            }
            const int32_t p = static_cast<int32_t>(pid);
            auto resolved = resolve_exclusion(audio, translate_pid_checked(audio, p), p == self, p);
            if (!resolved) {
                ctx.ready.send(fail(std::move(resolved).error()));
                return {};
            }
            if (*resolved) objects.push_back(**resolved);
        }
        if (!device) return run_tap_thread(ctx, TapKind::global_excluding(std::move(objects)));
        auto uid = uid_for_device_name(audio, *device);
        if (!uid) {
            ctx.ready.send(fail(std::move(uid).error()));
            return {};
        }
        if (!*uid) {
            ctx.ready.send(fail(Error::device_not_found()));
            return {};
        }
        return run_tap_thread(ctx, TapKind::device_excluding(std::move(objects), **uid));
    });
}

}  // namespace tonvik::macos
