// The process shares one PipeWire connection (one loop thread, one data
// thread, one daemon client) among all its captures, microphones, watchers
// and inventories: users come and go without disturbing the others, the
// last one to leave closes it (whatever thread it leaves on), and after a
// daemon restart every capture comes back on one new connection.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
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

    ASSERT_TRUE(restart_daemons());
    const Error lost = Error::backend("PipeWire daemon connection lost");
    for (size_t i = 0; i < streams.size(); ++i) {
        std::vector<Event> events;
        auto recovered = [&] {
            return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.tag() == EventTag::Recovered; });
        };
        EXPECT_TRUE(eventually([&] {
            while (streams[i]->poll_chunk()) {
            }
            while (auto e = streams[i]->poll_event()) events.push_back(std::move(*e));
            return recovered();
        }, 20s)) << "stream " << i;
        // Each system capture reports the loss once and is reopened on the
        // platform's request: a reopen handed the broken connection would
        // fail with the loss again, and a capture left without one would
        // stall. The microphone waits for the session to list its device
        // again, which on a loaded machine can outlast the stall detection
        // (its own timing is DaemonRestartTest's): it must come back and
        // never report the loss twice.
        size_t losses = 0;
        bool stalled = false;
        for (const auto& e : events) {
            stalled = stalled || e.tag() == EventTag::Stalled;
            if (e.tag() == EventTag::RecoverableError && e.error_payload().root() == lost) ++losses;
        }
        if (sources[i] == SourceKind::Mic) {
            EXPECT_LE(losses, 1u) << "stream " << i;
        } else {
            EXPECT_FALSE(stalled) << "stream " << i;
            EXPECT_EQ(losses, 1u) << "stream " << i;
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
