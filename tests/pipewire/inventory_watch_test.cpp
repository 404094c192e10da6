// The Linux platform as the engine sees it after install_pipewire_platform():
// devices() and processes() list the session's virtual devices and players,
// the device watcher reports added/removed sinks and default changes, and an
// unreachable daemon is a Backend error that says so.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <pipewire/extensions/metadata.h>

#include "audio_helpers.hpp"
#include "engine/entry.hpp"
#include "engine/processes.hpp"
#include "pipewire_session.hpp"
#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/install.hpp"

namespace tonvik::pipewire::test {
namespace {

using namespace std::chrono_literals;

using PlatformTest = PipeWirePlatformTest;

const DeviceInfo* find(const std::vector<DeviceInfo>& list, const std::string& id) {
    for (const auto& d : list) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

TEST_F(PlatformTest, DevicesListMicrophonesThenOutputDevices) {
    auto listed = tonvik::devices();
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    const auto& list = listed.value();
    const DeviceInfo* mic = find(list, kMicSource);
    const DeviceInfo* out = find(list, kOutputSink);
    const DeviceInfo* feed = find(list, kMicFeedSink);
    ASSERT_TRUE(mic && out && feed);
    EXPECT_EQ(*mic, (DeviceInfo{kMicSource, kMicSource, 48000, 2, false, true, SourceKind::Mic}));
    EXPECT_EQ(*out, (DeviceInfo{kOutputSink, kOutputSink, 48000, 2, true, true, SourceKind::System}));
    EXPECT_FALSE(feed->is_default);
    EXPECT_TRUE(feed->is_loopback);
    // Every microphone comes before every output device.
    bool seen_output = false;
    for (const auto& d : list) {
        if (d.is_loopback) seen_output = true;
        EXPECT_FALSE(seen_output && !d.is_loopback) << d.id;
    }
}

TEST_F(PlatformTest, ProcessesListThePlayersWithTheirNames) {
    Player first(tone_file(440, 0.1, 6));
    Player second(tone_file(880, 0.1, 6));
    ASSERT_TRUE(wait_until_playing(first.pid(), 10s));
    ASSERT_TRUE(wait_until_playing(second.pid(), 10s));
    auto listed = tonvik::processes();
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    for (pid_t pid : {first.pid(), second.pid()}) {
        const ProcessInfo* found = nullptr;
        for (const auto& p : listed.value()) {
            if (p.pid == uint32_t(pid)) found = &p;
        }
        ASSERT_NE(found, nullptr) << pid;
        EXPECT_EQ(found->name, "pw-play");
        EXPECT_EQ(found->executable, std::optional<std::string>("pw-cat"));
        EXPECT_EQ(found->is_output_active, std::optional<bool>(true));
    }
}

TEST_F(PlatformTest, WatcherReportsAddedRemovedAndDefaultChanges) {
    auto watcher = tonvik::watch_devices();
    ASSERT_TRUE(watcher.ok()) << watcher.error().to_string();
    std::vector<DeviceEvent> events;
    auto wait_for = [&](DeviceEventKind kind, const std::string& id) {
        return eventually(
            [&] {
                while (auto e = watcher.value().poll_event()) events.push_back(std::move(*e));
                for (const auto& e : events) {
                    const std::string& eid = kind == DeviceEventKind::Added ? e.device()->id : e.id();
                    if (e.kind() == kind && eid == id) return true;
                }
                return false;
            },
            10s);
    };
    const std::string module = command_output("pactl load-module module-null-sink sink_name=tonvik_extra");
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(wait_for(DeviceEventKind::Added, "tonvik_extra"));
    ASSERT_EQ(run_command("pactl set-default-sink tonvik_extra"), 0);
    ASSERT_TRUE(wait_for(DeviceEventKind::DefaultChanged, "tonvik_extra"));
    ASSERT_EQ(run_command(std::string("pactl set-default-sink ") + kOutputSink), 0);
    ASSERT_TRUE(wait_for(DeviceEventKind::DefaultChanged, kOutputSink));
    ASSERT_EQ(run_command("pactl unload-module " + module), 0);
    ASSERT_TRUE(wait_for(DeviceEventKind::Removed, "tonvik_extra"));

    for (const auto& e : events) {
        if (e.kind() == DeviceEventKind::Added && e.device()->id == "tonvik_extra") {
            EXPECT_TRUE(e.device()->is_loopback);
            EXPECT_EQ(e.device()->source_kind, SourceKind::System);
        }
        if (e.kind() == DeviceEventKind::DefaultChanged) {
            EXPECT_EQ(e.source_kind(), SourceKind::System);
        }
    }
    watcher.value().stop();
    watcher.value().stop();
}

// A client of its own bound to the session manager's "default" metadata.
class MetadataClient {
public:
    // Lists the daemon's objects and binds the metadata; waits for the
    // binding's answer unless `wait` is false (the daemon then holds this
    // client until the session manager answers).
    bool bind(bool wait) {
        auto opened = Connection::open("tonvik-test-meta");
        if (!opened.ok()) return false;
        connection_ = std::move(opened).value();
        Connection::Lock lock(*connection_);
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
                const char* name = props ? spa_dict_lookup(props, "metadata.name") : nullptr;
                if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && name && std::strcmp(name, "default") == 0) {
                    *static_cast<std::optional<uint32_t>*>(data) = id;
                }
            };
            return e;
        }();
        registry_ = pw_core_get_registry(connection_->core(), PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry_, &registry_listener_, &events, &id_);
        if (!connection_->sync(10s).ok() || !id_) return false;
        metadata_ = static_cast<pw_metadata*>(pw_registry_bind(registry_, *id_, PW_TYPE_INTERFACE_Metadata,
                                                               PW_VERSION_METADATA, 0));
        if (!metadata_) return false;
        return !wait || connection_->sync(10s).ok();
    }
    // Waits for every request so far to be answered.
    bool answered(std::chrono::milliseconds limit) {
        Connection::Lock lock(*connection_);
        return connection_->sync(limit).ok();
    }
    // Sets a key of the global subject (a null value removes it) and waits
    // until the daemon has passed it on to the session manager.
    bool set(const char* key, const char* type, const char* value) {
        Connection::Lock lock(*connection_);
        pw_metadata_set_property(metadata_, PW_ID_CORE, key, type, value);
        return connection_->sync(10s).ok();
    }
    ~MetadataClient() {
        if (!connection_) return;
        Connection::Lock lock(*connection_);
        if (metadata_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
        if (registry_) {
            spa_hook_remove(&registry_listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
    }

private:
    std::unique_ptr<Connection> connection_;
    pw_registry* registry_ = nullptr;
    spa_hook registry_listener_{};
    std::optional<uint32_t> id_;
    pw_metadata* metadata_ = nullptr;
};

// The daemon passes a metadata change made while another client's bind
// waits for the session manager only to that client: the watcher, bound
// long before, never hears of it, and learns it from a fresh reading after
// the next change it does see.
TEST_F(PlatformTest, WatcherLearnsADefaultChangeTheDaemonDidNotPassOn) {
    auto watching = tonvik::watch_devices();
    ASSERT_TRUE(watching.ok()) << watching.error().to_string();
    DeviceWatcher watcher(std::move(watching).value());
    MetadataClient setter;
    ASSERT_TRUE(setter.bind(true));
    const std::string json = std::string("{\"name\":\"") + kMicFeedSink + "\"}";
    const std::string ours = std::string("{\"name\":\"") + kOutputSink + "\"}";
    struct Restore {
        MetadataClient& setter;
        const std::string& ours;
        ~Restore() {
            signal_daemon("wireplumber", SIGCONT);
            setter.set("default.audio.sink", "Spa:String:JSON", ours.c_str());
            setter.set("tonvik.test.touch", nullptr, nullptr);
        }
    } restore{setter, ours};

    // With the session manager held, the change reaches it first, then the
    // binding client's request for the whole state: the change comes back
    // while that bind waits.
    ASSERT_TRUE(signal_daemon("wireplumber", SIGSTOP));
    ASSERT_TRUE(setter.set("default.audio.sink", "Spa:String:JSON", json.c_str()));
    MetadataClient binding;
    ASSERT_TRUE(binding.bind(false));
    EXPECT_FALSE(binding.answered(1s)) << "the daemon did not hold the binding client";
    ASSERT_TRUE(signal_daemon("wireplumber", SIGCONT));
    ASSERT_TRUE(binding.answered(10s));
    // A change everyone hears.
    ASSERT_TRUE(setter.set("tonvik.test.touch", "string", "1"));

    std::optional<std::string> last;
    EXPECT_TRUE(eventually(
        [&] {
            while (auto e = watcher.poll_event()) {
                const bool changed = e->kind() == DeviceEventKind::DefaultChanged;
                const bool cleared = e->kind() == DeviceEventKind::DefaultCleared;
                if ((changed || cleared) && e->source_kind() == SourceKind::System) last = changed ? e->id() : "";
            }
            return last == kMicFeedSink;
        },
        10s))
        << "the watcher's last word on the default output: " << last.value_or("(none)");
    watcher.stop();
}

TEST_F(PlatformTest, UnreachableDaemonIsABackendErrorSayingSo) {
    ::setenv("PIPEWIRE_REMOTE", "tonvik-no-such-daemon", 1);
    auto listed = tonvik::devices();
    auto procs = tonvik::processes();
    auto watcher = tonvik::watch_devices();
    auto system = make_system_backend(false, {}, std::nullopt);
    ::unsetenv("PIPEWIRE_REMOTE");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), ErrorKind::Backend);
    EXPECT_NE(listed.error().to_string().find("PipeWire daemon could not be reached"), std::string::npos)
        << listed.error().to_string();
    ASSERT_FALSE(procs.ok());
    EXPECT_EQ(procs.error().kind(), ErrorKind::Backend);
    EXPECT_NE(procs.error().to_string().find("PipeWire daemon could not be reached"), std::string::npos);
    ASSERT_FALSE(watcher.ok());
    EXPECT_EQ(watcher.error().kind(), ErrorKind::Backend);
}

}  // namespace
}  // namespace tonvik::pipewire::test
