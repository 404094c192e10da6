#include "macos/activity_query.hpp"

#include <algorithm>

#include "macos/properties.hpp"

namespace tonvik::macos {

bool Selection::includes(AudioObjectID object, int32_t pid, int32_t self) const {
    if (pid == self) return false;
    const bool listed = std::find(objects.begin(), objects.end(), object) != objects.end();
    return exclude ? !listed : listed;
}

Selection Selection::for_kind(const TapKind& kind, int32_t self_pid) {
    Selection s;
    s.objects = kind.processes;
    s.self_pid = self_pid;
    switch (kind.variant) {
        case TapKind::Variant::ProcessMixdown: s.exclude = false; break;
        case TapKind::Variant::GlobalExcluding: s.exclude = true; break;
        case TapKind::Variant::DeviceExcluding:
            s.exclude = true;
            s.device_uid = kind.device_uid;
            break;
    }
    return s;
}

Activity ActivityQuery::poll(CoreAudioServices& audio) const {
    enum class Tri : uint8_t { Yes, No, Unknown };
    struct Entry {
        Tri running = Tri::Unknown;
        Tri on_device = Tri::Unknown;
    };
    const IdListRead list = read_system_object_list(audio, selector::kProcessObjectList);
    if (list.status != 0) return Activity::Unknown;

    std::vector<Entry> entries;
    for (AudioObjectID object : list.ids) {
        auto pid = read_property<int32_t>(audio, object, {selector::kProcessPid});
        if (pid.status != 0 || pid.size != sizeof(int32_t) || pid.value <= 0) return Activity::Unknown;
        if (!selection_.includes(object, pid.value, selection_.self_pid)) continue;
        Entry e;
        auto running = read_property<uint32_t>(audio, object, {selector::kProcessIsRunningOutput});
        if (running.status == 0 && running.size == sizeof(uint32_t)) e.running = running.value ? Tri::Yes : Tri::No;
        if (selection_.device_uid && e.running == Tri::Yes) {
            const IdListRead devices = read_object_list(audio, object, {selector::kProcessDevices});
            if (devices.status != 0) return Activity::Unknown;
            e.on_device = Tri::No;
            for (AudioObjectID device : devices.ids) {
                if (read_cfstring_property(audio, device, selector::kDeviceUid) == selection_.device_uid) {
                    e.on_device = Tri::Yes;
                }
            }
        }
        entries.push_back(e);
    }

    if (!selection_.device_uid) {
        if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.running == Tri::Unknown; })) {
            return Activity::Unknown;
        }
        return std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.running == Tri::Yes; })
                   ? Activity::Yes
                   : Activity::No;
    }
    bool heard = false;
    for (const Entry& e : entries) {
        if (e.running == Tri::No) continue;
        if (e.running == Tri::Unknown || e.on_device == Tri::Unknown) return Activity::Unknown;
        if (e.on_device == Tri::Yes) heard = true;
    }
    return heard ? Activity::Yes : Activity::No;
}

}  // namespace tonvik::macos
