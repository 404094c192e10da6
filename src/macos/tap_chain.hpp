// The native machinery behind system and per-process capture: a process
// tap, a private aggregate device carrying the tap as its only input, and an
// IO block on that device pushing into the stream's sink. Built, run and
// stopped on one owner thread; only the block runs on the audio thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "core/error.hpp"
#include "macos/core_audio.hpp"
#include "macos/tap_io.hpp"

namespace tonvik::macos {

// What a tap records; process lists are Core Audio process object ids.
struct TapKind {
    enum class Variant : uint8_t { ProcessMixdown, GlobalExcluding, DeviceExcluding };

    Variant variant = Variant::GlobalExcluding;
    std::vector<AudioObjectID> processes;
    std::string device_uid;  // DeviceExcluding only

    static TapKind process_mixdown(std::vector<AudioObjectID> p) { return {Variant::ProcessMixdown, std::move(p), {}}; }
    static TapKind global_excluding(std::vector<AudioObjectID> p) {
        return {Variant::GlobalExcluding, std::move(p), {}};
    }
    static TapKind device_excluding(std::vector<AudioObjectID> p, std::string uid) {
        return {Variant::DeviceExcluding, std::move(p), std::move(uid)};
    }

    // The tap's and aggregate's name: "tonvik-process-tap",
    // "tonvik-system-tap" or "tonvik-system-device-tap".
    const char* name() const;
    // The configured description (name and privacy set, fresh UUID).
    TapDescription description(CoreAudioServices& audio, const std::string& name) const;
};

class TapChain {
public:
    TapChain(TapChain&&) noexcept = default;
    TapChain& operator=(TapChain&&) = delete;
    ~TapChain();

    // Releases the IO proc, the aggregate and the tap once; later calls
    // return the first call's result.
    Result<void> stop_checked();

    // The format the chain was verified against.
    NativeFormat format() const { return format_; }
    std::atomic<bool>& stop_flag() { return *stop_; }
    const SampleMailbox& mailbox() const { return *mailbox_; }
    BufferReport& buffer_report() { return *report_; }
    const TapDescription& description() const { return description_; }

private:
    friend Result<TapChain> build_tap_chain(const std::shared_ptr<CoreAudioServices>&, const TapKind&,
                                            const std::string&, RawSink);
    TapChain() = default;

    std::shared_ptr<CoreAudioServices> audio_;
    std::optional<ShutdownReport> report_done_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<SampleMailbox> mailbox_;
    std::shared_ptr<BufferReport> report_;
    TapDescription description_;
    IoProcId proc_id_ = 0;
    NativeFormat format_{};
    AudioObjectID aggregate_ = 0;
    AudioObjectID tap_ = 0;
};

// Builds and starts a chain; on failure everything created so far has been
// released and the error carries the cleanup failures of that rollback.
Result<TapChain> build_tap_chain(const std::shared_ptr<CoreAudioServices>& audio, const TapKind& kind,
                                 const std::string& name, RawSink sink);

// A private, unstacked aggregate device carrying one auto-started tap.
Result<AudioObjectID> create_aggregate_device(CoreAudioServices& audio, const std::string& name,
                                              const std::string& tap_uuid);

// Stops and destroys the IO proc (if any), then the aggregate (if non-zero),
// then the tap (if non-zero); every failure is collected, in that order.
std::vector<Error> release_resources(CoreAudioServices& audio, AudioObjectID aggregate,
                                     std::optional<IoProcId> proc, AudioObjectID tap);

// Releases and returns `primary` combined with the cleanup failures.
Error rollback(CoreAudioServices& audio, Error primary, AudioObjectID aggregate, std::optional<IoProcId> proc,
               AudioObjectID tap);

}  // namespace tonvik::macos
