// The property side of the simulated Core Audio: object lists, device,
// stream, process and tap properties, and the scripted failures of calls.
#include <cerrno>
#include <cstring>

#include "platform/sim/sim_core_audio_impl.hpp"

namespace tonvik::sim {

using namespace macos;

namespace {

template <class T>
std::vector<std::byte> bytes_of(const T& value) {
    std::vector<std::byte> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

std::vector<std::byte> bytes_of_ids(const std::vector<AudioObjectID>& ids) {
    std::vector<std::byte> out(ids.size() * sizeof(AudioObjectID));
    if (!ids.empty()) std::memcpy(out.data(), ids.data(), out.size());
    return out;
}

}  // namespace

SimCoreAudio::Impl::ProcessObj* SimCoreAudio::Impl::process_by_pid(int32_t pid) {
    for (auto& p : processes) {
        if (p.setup.pid == pid) return &p;
    }
    return nullptr;
}

SimCoreAudio::Impl::ProcessObj* SimCoreAudio::Impl::process_by_object(AudioObjectID object) {
    if (object == 0) return nullptr;
    for (auto& p : processes) {
        if (p.object == object) return &p;
    }
    return nullptr;
}

SimCoreAudio::Impl::CallOutcome SimCoreAudio::Impl::scripted_call(const std::string& call) {
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (it->call != call) continue;
        CallOutcome out{it->status, it->null_result};
        if (it->times > 0 && --it->times == 0) failures.erase(it);
        return out;
    }
    return {};
}

OSStatus SimCoreAudio::Impl::scripted_property(uint32_t selector, AudioObjectID object, Phase phase) {
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (!it->call.empty() || it->selector != selector) continue;
        if (it->object != 0 && it->object != object) continue;
        if (it->phase != Phase::Both && it->phase != phase) continue;
        const OSStatus s = it->status;
        if (it->times > 0 && --it->times == 0) failures.erase(it);
        return s;
    }
    return 0;
}

void SimCoreAudio::Impl::run_hooks(const std::string& call, AudioObjectID object) {
    std::vector<std::function<void(AudioObjectID)>> matching;
    {
        std::lock_guard lock(mutex);
        auto [first, last] = hooks.equal_range(call);
        for (auto it = first; it != last; ++it) matching.push_back(it->second);
    }
    for (auto& hook : matching) hook(object);
}

bool SimCoreAudio::Impl::own_output_running_locked() const {
    for (const auto& [id, proc] : procs) {
        if (proc.run && proc.run->kind == IoRun::Kind::Output) return true;
    }
    return false;
}

uint64_t SimCoreAudio::Impl::ticks_at(Instant t) const {
    // The machine's own host clock runs at 24 MHz whatever timebase is
    // scripted for callers.
    const __int128 ns = t.count();
    return static_cast<uint64_t>(ns * 3 / 125);
}

SimCoreAudio::Impl::PropertyValue SimCoreAudio::Impl::property(AudioObjectID object, const PropertyAddress& address,
                                                               std::span<const std::byte> qualifier) {
    PropertyValue v;
    const uint32_t sel = address.selector;
    if (object == kSystemObject) {
        if (sel == selector::kTranslatePidToProcessObject) {
            if (qualifier.size() != sizeof(int32_t)) return {status::kBadPropertySize, {}, 0, {}};
            int32_t pid;
            std::memcpy(&pid, qualifier.data(), sizeof pid);
            ProcessObj* p = process_by_pid(pid);
            v.bytes = bytes_of<AudioObjectID>(p ? p->object : 0);
            return v;
        }
        if (sel == selector::kDevices) {
            v.bytes = bytes_of_ids(device_order);
            return v;
        }
        if (sel == selector::kProcessObjectList) {
            std::vector<AudioObjectID> ids;
            for (auto& p : processes) {
                if (p.object) ids.push_back(p.object);
            }
            v.bytes = bytes_of_ids(ids);
            return v;
        }
        if (sel == selector::kDefaultOutputDevice) {
            v.bytes = bytes_of<AudioObjectID>(default_output);
            return v;
        }
        return {status::kUnknownProperty, {}, 0, {}};
    }
    if (auto d = devices.find(object); d != devices.end()) {
        const SimDevice& setup = d->second.setup;
        const bool output = address.scope == scope::kOutput;
        auto string_property = [&](const std::optional<std::string>& text) {
            if (!text) return PropertyValue{status::kUnknownProperty, {}, 0, {}};
            PropertyValue s;
            s.string_ref = next_string_ref++;
            s.string_text = text;
            s.bytes = bytes_of<uint64_t>(s.string_ref);
            return s;
        };
        if (sel == selector::kObjectName) return string_property(setup.name);
        if (sel == selector::kDeviceUid) return string_property(setup.uid);
        if (sel == selector::kStreams) {
            v.bytes = bytes_of_ids(output ? d->second.streams : std::vector<AudioObjectID>{});
            return v;
        }
        if (sel == selector::kNominalSampleRate) {
            if (setup.nominal_rate_status != 0) return {setup.nominal_rate_status, {}, 0, {}};
            v.bytes = bytes_of<double>(setup.nominal_rate);
            return v;
        }
        if (sel == selector::kStreamConfiguration) {
            if (!setup.stream_configuration_readable) return {status::kUnknownProperty, {}, 0, {}};
            const std::vector<uint32_t> layout = output ? setup.output_streams : std::vector<uint32_t>{};
            v.bytes.assign(kBufferListHeaderBytes + layout.size() * sizeof(AudioBuffer), std::byte{0});
            const uint32_t count = uint32_t(layout.size());
            std::memcpy(v.bytes.data(), &count, sizeof count);
            for (size_t i = 0; i < layout.size(); ++i) {
                AudioBuffer b{layout[i], 0, nullptr};
                std::memcpy(v.bytes.data() + kBufferListHeaderBytes + i * sizeof(AudioBuffer), &b, sizeof b);
            }
            return v;
        }
        return {status::kUnknownProperty, {}, 0, {}};
    }
    if (auto s = streams.find(object); s != streams.end()) {
        if (sel != selector::kStreamFormat) return {status::kUnknownProperty, {}, 0, {}};
        const SimDevice& setup = devices.at(s->second.device).setup;
        v.bytes = bytes_of(setup.stream_format ? *setup.stream_format
                                              : float_pcm_format(setup.nominal_rate, s->second.channels));
        return v;
    }
    if (auto t = taps.find(object); t != taps.end()) {
        if (sel != selector::kTapFormat) return {status::kUnknownProperty, {}, 0, {}};
        v.bytes = bytes_of(t->second.format);
        v.bytes.resize(t->second.format_size);
        return v;
    }
    if (ProcessObj* p = process_by_object(object)) {
        const SimProcess& setup = p->setup;
        if (sel == selector::kProcessPid) {
            v.bytes = bytes_of<int32_t>(setup.pid);
            v.bytes.resize(setup.pid_property_size);
            return v;
        }
        if (sel == selector::kProcessBundleId) {
            if (!setup.bundle_id) return {status::kUnknownProperty, {}, 0, {}};
            v.string_ref = next_string_ref++;
            v.string_text = setup.bundle_id;
            v.bytes = bytes_of<uint64_t>(v.string_ref);
            return v;
        }
        if (sel == selector::kProcessIsRunningOutput) {
            if (!setup.running_output) return {status::kUnknownProperty, {}, 0, {}};
            const bool running = *setup.running_output || (setup.pid == own_pid && own_output_running_locked());
            v.bytes = bytes_of<uint32_t>(running ? 1 : 0);
            return v;
        }
        if (sel == selector::kProcessDevices) {
            v.bytes = bytes_of_ids(setup.devices);
            return v;
        }
        return {status::kUnknownProperty, {}, 0, {}};
    }
    return {status::kBadObject, {}, 0, {}};
}

}  // namespace tonvik::sim
