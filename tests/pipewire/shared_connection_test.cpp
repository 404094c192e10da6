// The process shares one PipeWire connection (one loop thread, one data
// thread, one daemon client) among all its captures, microphones, watchers
// and inventories: users come and go without disturbing the others, the
// last one to leave closes it (whatever thread it leaves on), and after a
// daemon restart every capture comes back on one new connection.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <spa/pod/builder.h>
#include <spa/param/props.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry.hpp"
#include "pipewire_session.hpp"
#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/install.hpp"

namespace tonvik::pipewire::test {
namespace {

using namespace std::chrono_literals;

using SharedConnectionTest = PipeWirePlatformTest;

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string name;
        std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

size_t threads_named(const std::string& name) {
    const auto names = thread_names();
    return size_t(std::count(names.begin(), names.end(), name));
}

int open_connections() { return shared_connection_count().open; }

std::unique_ptr<Stream> started(SourceKind source) {
    StreamConfig config;
    config.source = source;
    auto opened = tonvik::open(config);
    if (!opened.ok()) {
        ADD_FAILURE() << opened.error().to_string();
        return nullptr;
    }
    std::unique_ptr<Stream> stream = std::move(opened).value();
    if (auto s = stream->start(); !s.ok()) {
        ADD_FAILURE() << s.error().to_string();
        return nullptr;
    }
    return stream;
}

// This process's threads between captures, once a first capture came and
// went (so that whatever starts on first use, the sanitizers' own threads
// included, runs already).
size_t threads_between_captures() {
    {
        std::unique_ptr<Stream> warm_up = started(SourceKind::System);
        if (warm_up) (void)warm_up->stop_checked();
    }
    if (!eventually([] { return open_connections() == 0; }, 10s)) ADD_FAILURE() << "the connection stays open";
    return thread_names().size();
}

// Whether `stream` delivers `count` more chunks within a generous limit.
bool delivers(Stream& stream, size_t count = 5) {
    size_t chunks = 0;
    return eventually([&] {
        while (stream.poll_chunk()) ++chunks;
        return chunks >= count;
    }, 10s);
}

TEST_F(SharedConnectionTest, CapturesMicrophoneAndWatcherShareOneConnectionAndTheLastToLeaveClosesIt) {
    const size_t threads_before = threads_between_captures();

    std::vector<std::unique_ptr<Stream>> streams;
    for (SourceKind source : {SourceKind::System, SourceKind::System, SourceKind::Mic}) {
        streams.push_back(started(source));
        ASSERT_TRUE(streams.back());
    }
    auto watching = tonvik::watch_devices();
    ASSERT_TRUE(watching.ok()) << watching.error().to_string();
    std::optional<DeviceWatcher> watcher(std::move(watching).value());
    ASSERT_TRUE(tonvik::devices().ok());
    for (auto& s : streams) ASSERT_TRUE(delivers(*s));
    EXPECT_EQ(open_connections(), 1);
    EXPECT_EQ(threads_named("tonvik-pw"), 1u);

    // Users leave one by one (the watcher halfway); the others go on.
    for (size_t i = 0; i < streams.size(); ++i) {
        ASSERT_TRUE(streams[i]->stop_checked().ok());
        streams[i].reset();
        if (i == 0) watcher.reset();
        for (size_t j = i + 1; j < streams.size(); ++j) EXPECT_TRUE(delivers(*streams[j])) << j;
        if (i + 1 < streams.size()) {
            EXPECT_EQ(open_connections(), 1);
        }
    }
    // Closed with its loop and data threads.
    EXPECT_TRUE(eventually([] { return open_connections() == 0; }, 10s));
    EXPECT_TRUE(eventually([&] { return thread_names().size() <= threads_before; }, 10s))
        << thread_names().size() << " threads, " << threads_before << " before";
    EXPECT_EQ(threads_named("tonvik-pw"), 0u);
}

// Sets the volume of the capture node on a client of its own, as the
// session manager does on new capture streams, and waits for the daemon to
// answer. The daemon holds the setting client until the node's owner has
// answered: false when that takes longer than `timeout`.
bool configure_capture_node(std::chrono::milliseconds timeout) {
    auto opened = Connection::open("tonvik-test-cfg");
    if (!opened.ok()) {
        ADD_FAILURE() << opened.error().to_string();
        return false;
    }
    Connection& client = *opened.value();
    Connection::Lock lock(client);
    struct Listed {
        std::optional<uint32_t> capture;
        std::string names;  // every node's, for the failure message
    } listed;
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            const char* name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
            if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !name) return;
            auto& seen = *static_cast<Listed*>(data);
            seen.names += std::string(" ") + name;
            if (std::strcmp(name, "tonvik-capture") == 0) seen.capture = id;
        };
        return e;
    }();
    auto* registry = pw_core_get_registry(client.core(), PW_VERSION_REGISTRY, 0);
    spa_hook listener{};
    pw_registry_add_listener(registry, &listener, &events, &listed);
    bool answered = false;
    // The registry announces nodes as they come: on a loaded machine the
    // capture's node may be announced after the first listing.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Result<void> listing = client.sync(timeout);
    while (listing.ok() && !listed.capture && std::chrono::steady_clock::now() < deadline) {
        listing = client.sync(timeout);
    }
    if (!listing.ok()) {
        ADD_FAILURE() << "the daemon did not list its objects: " << listing.error().to_string();
    } else if (!listed.capture) {
        ADD_FAILURE() << "no capture node listed; nodes:" << listed.names;
    } else {
        auto* proxy = static_cast<pw_node*>(
            pw_registry_bind(registry, *listed.capture, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        uint8_t buffer[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const auto* volume = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(1.0f)));
        pw_node_set_param(proxy, SPA_PARAM_Props, 0, volume);
        answered = client.sync(timeout).ok();
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    }
    spa_hook_remove(&listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    return answered;
}

TEST_F(SharedConnectionTest, CaptureNodesAnswerWhileTheGraphWaitsForTheSessionManager) {
    std::unique_ptr<Stream> stream = started(SourceKind::System);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(delivers(*stream));
    ASSERT_TRUE(configure_capture_node(10s));

    // With the session manager held, an inventory on the shared connection
    // binds its "default" metadata and waits, in vain, within its limit:
    // from then on the daemon holds the graph's client until the session
    // manager answers.
    struct Resume {
        ~Resume() { signal_daemon("wireplumber", SIGCONT); }
    } resume;
    ASSERT_TRUE(signal_daemon("wireplumber", SIGSTOP));
    (void)tonvik::devices();
    // The session manager's own configuration of a capture node would then
    // wait for the capture's client: it is answered, so the two never wait
    // for each other.
    EXPECT_TRUE(configure_capture_node(10s));

    ASSERT_TRUE(signal_daemon("wireplumber", SIGCONT));
    EXPECT_TRUE(eventually([] { return tonvik::devices().ok(); }, 20s));
    EXPECT_TRUE(delivers(*stream));
}

TEST_F(SharedConnectionTest, TheLastUserReleasedOnAnotherThreadStillClosesIt) {
    const size_t threads_before = threads_between_captures();
    std::unique_ptr<Stream> stream = started(SourceKind::System);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(delivers(*stream));
    ASSERT_EQ(open_connections(), 1);
    // Dropped while running, on a thread that did not open it.
    std::thread([s = std::move(stream)]() mutable { s.reset(); }).join();
    EXPECT_TRUE(eventually([] { return open_connections() == 0; }, 10s));
    EXPECT_TRUE(eventually([&] { return thread_names().size() <= threads_before; }, 10s))
        << thread_names().size() << " threads, " << threads_before << " before";
}

TEST_F(SharedConnectionTest, AWatcherFollowsTheDaemonAcrossARestartOntoTheNewConnection) {
    auto watching = tonvik::watch_devices();
    ASSERT_TRUE(watching.ok()) << watching.error().to_string();
    DeviceWatcher watcher(std::move(watching).value());
    ASSERT_EQ(open_connections(), 1);
    const uint64_t opened_before = shared_connection_count().opened;

    ASSERT_TRUE(restart_daemons());
    std::vector<DeviceEvent> events;
    auto poll = [&] {
        while (auto e = watcher.poll_event()) events.push_back(std::move(*e));
    };
    // Whether the last event about device `id` says it is present.
    auto present = [&](const std::string& id) {
        std::optional<bool> last;
        for (const auto& e : events) {
            if (e.kind() == DeviceEventKind::Added && e.device()->id == id) last = true;
            if (e.kind() == DeviceEventKind::Removed && e.id() == id) last = false;
        }
        return last.value_or(true);
    };
    auto describe = [&] {
        std::string text;
        for (const auto& e : events) {
            text += " " + std::string(device_event_type_str(e.kind())) + ":" +
                    (e.kind() == DeviceEventKind::Added ? e.device()->id : e.id());
        }
        return text;
    };
    // The default output as the watcher reported it ("" for none; ours,
    // as before the restart, while it reported nothing).
    auto watched_default_output = [&] {
        std::string last = kOutputSink;
        for (const auto& e : events) {
            if (e.kind() == DeviceEventKind::DefaultChanged && e.source_kind() == SourceKind::System) last = e.id();
            if (e.kind() == DeviceEventKind::DefaultCleared && e.source_kind() == SourceKind::System) last = "";
        }
        return last;
    };
    // The default output the daemon has now, from a fresh inventory ("" for
    // none); which one the session manager picks after a restart is its own
    // business (on a loaded machine it may pick none for a while).
    auto daemon_default_output = []() -> std::optional<std::string> {
        auto listed = tonvik::devices();
        if (!listed.ok()) return std::nullopt;
        for (const DeviceInfo& d : *listed) {
            if (d.source_kind == SourceKind::System && d.is_default) return d.id;
        }
        return std::string();
    };
    // The devices the restarted session re-creates are present again, the
    // watcher's default output is the daemon's, and the watcher holds the
    // one new connection, not the broken one.
    std::optional<std::string> daemon_default;
    EXPECT_TRUE(eventually([&] {
        poll();
        if (!(present(kOutputSink) && present(kMicSource) && open_connections() == 1 &&
              shared_connection_count().opened > opened_before)) {
            return false;
        }
        daemon_default = daemon_default_output();
        poll();
        return daemon_default == watched_default_output();
    }, 20s)) << "events:" << describe() << "; open connections: " << open_connections()
             << "; the daemon's default output: " << daemon_default.value_or("(no inventory)");

    // It follows the new daemon: a device added now is reported.
    const std::string module = command_output("pactl load-module module-null-sink sink_name=tonvik_after_restart");
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(eventually([&] {
        poll();
        return std::any_of(events.begin(), events.end(), [](const DeviceEvent& e) {
            return e.kind() == DeviceEventKind::Added && e.device()->id == "tonvik_after_restart";
        });
    }, 10s)) << "events:" << describe();
    EXPECT_EQ(run_command("pactl unload-module " + module), 0);
    watcher.stop();
}

TEST_F(SharedConnectionTest, AfterADaemonRestartEveryCaptureComesBackOnOneNewConnection) {
    const SourceKind sources[] = {SourceKind::System, SourceKind::System, SourceKind::Mic};
    std::vector<std::unique_ptr<Stream>> streams;
    for (SourceKind source : sources) {
        streams.push_back(started(source));
        ASSERT_TRUE(streams.back());
    }
    for (auto& s : streams) ASSERT_TRUE(delivers(*s));
    ASSERT_EQ(open_connections(), 1);
    const uint64_t opened_before = shared_connection_count().opened;
    const size_t threads_before = thread_names().size();

    const auto restart_began = std::chrono::steady_clock::now();
    ASSERT_TRUE(restart_daemons());
    const auto session_back = std::chrono::steady_clock::now();
    const Error lost = Error::backend("PipeWire daemon connection lost");
    // Every stream's events with the time they were taken, polled together.
    struct Seen {
        Event event;
        std::chrono::milliseconds at;
    };
    std::vector<std::vector<Seen>> seen(streams.size());
    auto pump = [&] {
        for (size_t i = 0; i < streams.size(); ++i) {
            while (streams[i]->poll_chunk()) {
            }
            while (auto e = streams[i]->poll_event()) {
                seen[i].push_back({std::move(*e), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - restart_began)});
            }
        }
    };
    auto recovered = [&](size_t i) {
        return std::any_of(seen[i].begin(), seen[i].end(), [](const Seen& s) { return s.event.tag() == EventTag::Recovered; });
    };
    auto describe = [&](size_t i) {
        std::string text = "session back after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(session_back - restart_began).count()) +
                           " ms; events:";
        for (const auto& s : seen[i]) {
            text += " " + std::string(event_type_str(s.event.tag()));
            if (s.event.tag() == EventTag::RecoverableError) text += "(" + s.event.error_payload().to_string() + ")";
            text += "@" + std::to_string(s.at.count());
        }
        return text;
    };
    EXPECT_TRUE(eventually([&] {
        pump();
        for (size_t i = 0; i < streams.size(); ++i) {
            if (!recovered(i)) return false;
        }
        return true;
    }, 20s));
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(recovered(i)) << "stream " << i << ": " << describe(i);
        // Each capture reports the loss once: a reopen handed the broken
        // connection would fail with the loss again. How soon a capture is
        // back (on the platform's request, before the stall detection) is
        // DaemonRestartTest's; here the session manager's pace after the
        // restart decides it.
        size_t losses = 0;
        for (const auto& s : seen[i]) {
            if (s.event.tag() == EventTag::RecoverableError && s.event.error_payload().root() == lost) ++losses;
        }
        if (sources[i] == SourceKind::Mic) {
            // The microphone's stream may end before the connection breaks
            // (the session removes the virtual microphone first).
            EXPECT_LE(losses, 1u) << "stream " << i << ": " << describe(i);
        } else {
            EXPECT_EQ(losses, 1u) << "stream " << i << ": " << describe(i);
        }
    }
    for (auto& s : streams) EXPECT_TRUE(delivers(*s));
    // The broken connection is gone with its last user; every capture runs
    // on the one that replaced it.
    EXPECT_TRUE(eventually([] { return open_connections() == 1; }, 10s)) << open_connections();
    EXPECT_GT(shared_connection_count().opened, opened_before);
    // The old connection's loop and data threads end with it: the process
    // runs as many threads as before the restart (counted, not named: a data
    // thread takes the name of whichever thread created its context).
    EXPECT_TRUE(eventually([&] { return thread_names().size() == threads_before; }, 10s))
        << thread_names().size() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace tonvik::pipewire::test
