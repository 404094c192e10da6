#include "macos/tap_chain.hpp"

#include "macos/os_status.hpp"
#include "macos/tap_format.hpp"

namespace tonvik::macos {

const char* TapKind::name() const {
    switch (variant) {
        case Variant::ProcessMixdown: return "tonvik-process-tap";
        case Variant::GlobalExcluding: return "tonvik-system-tap";
        case Variant::DeviceExcluding: return "tonvik-system-device-tap";
    }
    return "";
}

TapDescription TapKind::description(CoreAudioServices& audio, const std::string& tap_name) const {
    TapDescription d;
    switch (variant) {
        case Variant::ProcessMixdown: d.initializer = TapInitializer::StereoMixdownOfProcesses; break;
        case Variant::GlobalExcluding: d.initializer = TapInitializer::StereoGlobalTapButExcludeProcesses; break;
        case Variant::DeviceExcluding:
            d.initializer = TapInitializer::ExcludingProcessesAndDeviceUid;
            d.device_uid = device_uid;
            d.stream = 0;
            break;
    }
    d.processes = processes;
    d.name = tap_name;
    d.is_private = true;
    d.uuid = audio.new_uuid_string();
    return d;
}

Result<AudioObjectID> create_aggregate_device(CoreAudioServices& audio, const std::string& name,
                                              const std::string& tap_uuid) {
    AggregateDeviceDescription d;
    d.name = name;
    d.uid = audio.new_uuid_string();
    d.is_private = true;
    d.is_stacked = false;
    d.tap_auto_start = true;
    d.taps.push_back({tap_uuid, true});
    AudioObjectID device = 0;
    const OSStatus s = audio.create_aggregate_device(d, &device);
    if (s != 0) return fail(map_os_status_at(Operation::Start, "AudioHardwareCreateAggregateDevice", s));
    if (device == 0) {
        return fail(with_operation(Error::backend("native aggregate creation returned no device"), Operation::Start));
    }
    return device;
}

std::vector<Error> release_resources(CoreAudioServices& audio, AudioObjectID aggregate, std::optional<IoProcId> proc,
                                     AudioObjectID tap) {
    std::vector<Error> failures;
    if (proc) {
        if (OSStatus s = audio.device_stop(aggregate, *proc)) {
            failures.push_back(map_os_status_at(Operation::Stop, "AudioDeviceStop", s));
        }
        if (OSStatus s = audio.destroy_io_proc(aggregate, *proc)) {
            failures.push_back(map_os_status_at(Operation::Stop, "AudioDeviceDestroyIOProcID", s));
        }
    }
    if (aggregate != 0) {
        if (OSStatus s = audio.destroy_aggregate_device(aggregate)) {
            failures.push_back(map_os_status_at(Operation::Stop, "AudioHardwareDestroyAggregateDevice", s));
        }
    }
    if (tap != 0) {
        if (OSStatus s = audio.destroy_process_tap(tap)) {
            failures.push_back(map_os_status_at(Operation::Stop, "AudioHardwareDestroyProcessTap", s));
        }
    }
    return failures;
}

Error rollback(CoreAudioServices& audio, Error primary, AudioObjectID aggregate, std::optional<IoProcId> proc,
               AudioObjectID tap) {
    ShutdownReport report{std::move(primary), release_resources(audio, aggregate, proc, tap)};
    return report.result().error();
}

Result<TapChain> build_tap_chain(const std::shared_ptr<CoreAudioServices>& audio_ptr, const TapKind& kind,
                                 const std::string& name, RawSink sink) {
    CoreAudioServices& audio = *audio_ptr;
    TapDescription description = kind.description(audio, name);

    AudioObjectID tap = 0;
    if (OSStatus s = audio.create_process_tap(description, &tap)) {
        return fail(map_os_status_at(Operation::Start, "AudioHardwareCreateProcessTap", s));
    }
    if (tap == 0) {
        return fail(with_operation(Error::backend("native tap creation returned no audio object"), Operation::Start));
    }

    auto format = tap_native_format(audio, tap);
    if (!format) return fail(rollback(audio, std::move(format).error(), 0, std::nullopt, tap));
    const NativeFormat expected{sink.sample_rate(), sink.channels()};
    if (*format != expected) {
        return fail(rollback(audio, with_operation(Error::native_format_changed(expected, *format), Operation::Start),
                             0, std::nullopt, tap));
    }

    auto aggregate = create_aggregate_device(audio, name, description.uuid);
    if (!aggregate) return fail(rollback(audio, std::move(aggregate).error(), 0, std::nullopt, tap));

    auto report = std::make_shared<BufferReport>(sink.diagnostics(), sink.sample_rate(), sink.channels());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto mailbox = std::make_shared<SampleMailbox>();
    auto state = std::make_shared<TapIoState>(std::move(sink), stop, mailbox, report);

    IoProcId proc = 0;
    if (OSStatus s = audio.create_io_proc_with_block(*aggregate, make_tap_io_block(state), &proc)) {
        std::optional<IoProcId> created = proc ? std::optional<IoProcId>(proc) : std::nullopt;
        return fail(rollback(audio, map_os_status_at(Operation::Start, "AudioDeviceCreateIOProcIDWithBlock", s),
                             *aggregate, created, tap));
    }
    if (proc == 0) {
        return fail(rollback(audio,
                             with_operation(Error::backend("native callback registration returned no owner"),
                                            Operation::Start),
                             *aggregate, std::nullopt, tap));
    }
    if (OSStatus s = audio.device_start(*aggregate, proc)) {
        stop->store(true, std::memory_order_release);
        return fail(rollback(audio, map_os_status_at(Operation::Start, "AudioDeviceStart", s), *aggregate, proc, tap));
    }

    TapChain chain;
    chain.audio_ = audio_ptr;
    chain.stop_ = std::move(stop);
    chain.mailbox_ = std::move(mailbox);
    chain.report_ = std::move(report);
    chain.description_ = std::move(description);
    chain.proc_id_ = proc;
    chain.format_ = *format;
    chain.aggregate_ = *aggregate;
    chain.tap_ = tap;
    return chain;
}

Result<void> TapChain::stop_checked() {
    if (!report_done_) {
        if (stop_) stop_->store(true, std::memory_order_release);
        std::vector<Error> failures;
        if (audio_) {
            failures = release_resources(*audio_, aggregate_, proc_id_ ? std::optional(proc_id_) : std::nullopt,
                                         tap_);
        }
        report_done_ = ShutdownReport{std::nullopt, std::move(failures)};
    }
    return report_done_->result();
}

TapChain::~TapChain() {
    // A moved-from chain owns nothing.
    if (audio_) (void)stop_checked();
}

}  // namespace tonvik::macos
