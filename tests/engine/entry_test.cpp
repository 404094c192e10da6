// Engine entry points: open's checks and backend building through the
// platform registry, device inventory, the single-flight process listing
// and the device watcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "engine/entry.hpp"
#include "engine/platform_registry.hpp"
#include "stream_test_util.hpp"

namespace tonvik::test {
namespace {

std::string text(const Error& e) { return e.to_string(); }

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { install_platform({}); }
    void TearDown() override {
        install_platform({});
        // A blocked enumeration of a failed test must not leak into the next.
        eventually([] { return !detail::process_enumeration_in_flight(); });
    }
};

// Records what each factory was asked for.
struct FactoryLog {
    int mic = 0, system = 0, process = 0, mix = 0;
    std::optional<std::string> mic_device, system_device;
    float mic_gain = -1, system_gain = -1;
};

Platform logging_platform(FactoryLog& log) {
    Platform p;
    p.mic = [&log](const std::optional<std::string>& id) -> BackendResult {
        ++log.mic;
        log.mic_device = id;
        std::shared_ptr<FakeControl> c;
        return make_fake(c, {48000, 1});
    };
    p.system = [&log](bool, std::span<const uint32_t>, const std::optional<std::string>& id) -> BackendResult {
        ++log.system;
        log.system_device = id;
        std::shared_ptr<FakeControl> c;
        return make_fake(c);
    };
    p.process = [&log](uint32_t, ProcessMode) -> BackendResult {
        ++log.process;
        std::shared_ptr<FakeControl> c;
        return make_fake(c);
    };
    p.mix = [&log](std::unique_ptr<CaptureBackend> mic, std::unique_ptr<CaptureBackend> system, float mg,
                   float sg) -> BackendResult {
        ++log.mix;
        log.mic_gain = mg;
        log.system_gain = sg;
        if (!mic || !system) return fail(Error::backend("children missing"));
        return system;
    };
    return p;
}

TEST_F(EntryTest, OpenChecksTheConfigurationBeforeTouchingAnyDevice) {
    FactoryLog log;
    install_platform(logging_platform(log));
    struct Case {
        const char* name;
        std::function<void(StreamConfig&)> setup;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"chunk", [](StreamConfig& c) { c.chunk_ms = 30; }, "invalid argument: chunk_ms must be 20"},
        {"format", [](StreamConfig& c) { c.output.sample_rate = 1000; },
         "unsupported output format: output sample_rate 1000 Hz out of supported range 4000..=384000"},
        {"pid 0", [](StreamConfig& c) { c.exclude_pids = {7, 0}; },
         "invalid argument: exclude_pids: pid 0 is not a valid process id"},
        {"no target",
         [](StreamConfig& c) {
             c.source = SourceKind::ProcessLoopback;
             c.target_pid.reset();
         },
         "invalid argument: ProcessLoopback requires target_pid"},
        {"mix system gain",
         [](StreamConfig& c) {
             c.source = SourceKind::Mix;
             c.mix_system_gain = -0.5f;
         },
         "invalid argument: mix_system_gain must be finite and >= 0.0, got -0.5"},
        {"both mix gains",
         [](StreamConfig& c) {
             c.source = SourceKind::Mix;
             c.mix_mic_gain = std::numeric_limits<float>::infinity();
             c.mix_system_gain = -2.0f;
         },
         "invalid argument: mix_mic_gain must be finite and >= 0.0, got inf"},
    };
    for (const Case& c : cases) {
        StreamConfig config;
        c.setup(config);
        auto opened = open(config);
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(text(opened.error()), c.error) << c.name;
    }
    EXPECT_EQ(log.mic + log.system + log.process + log.mix, 0);
}

TEST_F(EntryTest, OpenBuildsTheBackendOfEachSource) {
    FactoryLog log;
    install_platform(logging_platform(log));

    StreamConfig mic;
    mic.source = SourceKind::Mic;
    mic.device_id = "USB mic";
    mic.exclude_pids = {0};  // only checked for system and mix
    auto mic_stream = open(mic);
    ASSERT_TRUE(mic_stream.ok());
    EXPECT_EQ((*mic_stream)->native_format(), (NativeFormat{48000, 1}));
    EXPECT_EQ(log.mic_device, "USB mic");
    EXPECT_FALSE((*mic_stream)->started());

    StreamConfig process;
    process.source = SourceKind::ProcessLoopback;
    process.target_pid = 1234;
    ASSERT_TRUE(open(process).ok());
    EXPECT_EQ(log.process, 1);

    StreamConfig mix;
    mix.source = SourceKind::Mix;
    mix.mic_device_id = "left";
    mix.system_device_id = "speakers";
    mix.mix_mic_gain = 0.5f;
    mix.mix_system_gain = -0.0f;
    ASSERT_TRUE(open(mix).ok());
    EXPECT_EQ(log.mix, 1);
    EXPECT_EQ(log.mic_device, "left");
    EXPECT_EQ(log.system_device, "speakers");
    EXPECT_EQ(log.mic_gain, 0.5f);
    EXPECT_EQ(log.system_gain, 0.0f);
}

TEST_F(EntryTest, BackendConstructionFailuresComeBackUnchanged) {
    Platform p;
    p.system = [](bool, std::span<const uint32_t>, const std::optional<std::string>&) -> BackendResult {
        return fail(Error::ambiguous_device_name());
    };
    p.mic = [](const std::optional<std::string>&) -> BackendResult { throw std::runtime_error("driver fault"); };
    install_platform(p);
    StreamConfig system;
    system.source = SourceKind::System;
    EXPECT_EQ(open(system).error(), Error::ambiguous_device_name());
    StreamConfig mic;
    mic.source = SourceKind::Mic;
    EXPECT_EQ(open(mic).error().kind(), ErrorKind::Backend) << "a fault in a factory is contained";
}

TEST_F(EntryTest, AMissingPlatformIsABackendErrorNotACrash) {
    for (SourceKind kind : {SourceKind::Mic, SourceKind::System, SourceKind::ProcessLoopback, SourceKind::Mix}) {
        StreamConfig config;
        config.source = kind;
        config.target_pid = 1;
        auto opened = open(config);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().kind(), ErrorKind::Backend);
        EXPECT_NE(text(opened.error()).find("not available on this platform"), std::string::npos);
    }
    EXPECT_EQ(text(devices().error()), "backend error: the microphone inventory is not available on this platform");
    EXPECT_EQ(text(processes().error()), "backend error: process enumeration is not available on this platform");
    auto watcher = watch_devices();
    ASSERT_TRUE(watcher.ok()) << "without a platform watcher the no-op watcher is used";
    EXPECT_FALSE(watcher->poll_event());
    watcher->stop();
    watcher->stop();
}

DeviceInfo device(const char* id, SourceKind kind) {
    DeviceInfo d;
    d.id = id;
    d.name = id;
    d.source_kind = kind;
    d.sample_rate = 48000;
    d.channels = 2;
    return d;
}

TEST_F(EntryTest, DevicesListsMicrophonesThenOutputsOrNothingOnFailure) {
    bool outputs_fail = false;
    register_device_inventories(
        [] { return Result<std::vector<DeviceInfo>>(std::vector<DeviceInfo>{device("mic", SourceKind::Mic)}); },
        [&outputs_fail]() -> Result<std::vector<DeviceInfo>> {
            if (outputs_fail) return fail(Error::backend("registry unreachable"));
            return std::vector<DeviceInfo>{device("out1", SourceKind::System), device("out2", SourceKind::System)};
        });
    auto listed = devices();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, "mic");
    EXPECT_EQ((*listed)[2].id, "out2");
    outputs_fail = true;
    EXPECT_EQ(text(devices().error()), "backend error: registry unreachable");

    register_device_inventories([] { return Result<std::vector<DeviceInfo>>(std::vector<DeviceInfo>{}); },
                                [] { return Result<std::vector<DeviceInfo>>(std::vector<DeviceInfo>{}); });
    ASSERT_TRUE(devices().ok());
    EXPECT_TRUE(devices()->empty()) << "an empty inventory is a valid answer";
}

ProcessInfo process(uint32_t pid, const char* name, std::optional<bool> active) {
    ProcessInfo p;
    p.pid = pid;
    p.name = name;
    p.is_output_active = active;
    return p;
}

TEST_F(EntryTest, ProcessesAreNormalizedWithoutTheCallingProcess) {
    const uint32_t self = static_cast<uint32_t>(::getpid());
    register_process_inventory([self]() -> Result<std::vector<ProcessInfo>> {
        return std::vector<ProcessInfo>{process(30, "zeta", false), process(self, "me", true),
                                        process(20, "alpha", false), process(10, "player", true)};
    });
    auto listed = processes();
    ASSERT_TRUE(listed.ok()) << text(listed.error());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].pid, 10u) << "active output first";
    EXPECT_EQ((*listed)[1].name, "alpha");
    EXPECT_EQ((*listed)[2].name, "zeta");
}

// An inventory that blocks until released.
struct Gate {
    std::promise<void> release;
    std::shared_future<void> opened = release.get_future().share();
    std::atomic<int> calls{0};
};

TEST_F(EntryTest, ProcessesRunsOneEnumerationAtATime) {
    auto gate = std::make_shared<Gate>();
    register_process_inventory([gate]() -> Result<std::vector<ProcessInfo>> {
        ++gate->calls;
        gate->opened.wait();
        return std::vector<ProcessInfo>{process(10, "player", true)};
    });
    auto first = std::async(std::launch::async, [] { return processes(); });
    ASSERT_TRUE(eventually([&] { return gate->calls.load() == 1; }));
    auto second = processes();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(text(second.error()), "backend error: previous process enumeration is still in progress");
    gate->release.set_value();
    auto listed = first.get();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(gate->calls.load(), 1);
    EXPECT_TRUE(processes().ok()) << "the next call runs a new enumeration";
}

TEST_F(EntryTest, ASlowEnumerationTimesOutAndBlocksNewOnesUntilItEnds) {
    auto gate = std::make_shared<Gate>();
    auto inventory = [gate]() -> Result<std::vector<ProcessInfo>> {
        gate->opened.wait();
        return std::vector<ProcessInfo>{};
    };
    auto timed_out = detail::enumerate_processes(inventory, 30);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(text(timed_out.error()), "backend error: process enumeration timed out after 30 ms");
    EXPECT_EQ(text(detail::enumerate_processes(inventory, 30).error()),
              "backend error: previous process enumeration is still in progress");
    gate->release.set_value();
    ASSERT_TRUE(eventually([] { return !detail::process_enumeration_in_flight(); }));
    EXPECT_TRUE(detail::enumerate_processes(inventory, 1000).ok());
}

TEST_F(EntryTest, ProcessEnumerationFailuresAndFaults) {
    EXPECT_EQ(text(detail::enumerate_processes([]() -> Result<std::vector<ProcessInfo>> { throw 42; }, 1000).error()),
              "backend error: process enumeration thread panicked");
    EXPECT_EQ(detail::enumerate_processes(
                  []() -> Result<std::vector<ProcessInfo>> { return fail(Error::unsupported_os_version()); }, 1000)
                  .error(),
              Error::unsupported_os_version());
    EXPECT_FALSE(detail::process_enumeration_in_flight());
}

// A watch backend with queued events that counts its stops.
struct ScriptedWatch final : DeviceWatchBackend {
    std::deque<DeviceEvent> queue;
    int* stops;
    explicit ScriptedWatch(int* s) : stops(s) {}
    std::optional<DeviceEvent> poll_event() override {
        if (queue.empty()) return std::nullopt;
        DeviceEvent e = queue.front();
        queue.pop_front();
        return e;
    }
    void stop() override { ++*stops; }
};

TEST_F(EntryTest, DeviceWatcherForwardsToThePlatformWatcherAndStopsWhenDropped) {
    int stops = 0;
    register_device_watch([&stops]() -> Result<std::unique_ptr<DeviceWatchBackend>> {
        auto w = std::make_unique<ScriptedWatch>(&stops);
        w->queue.push_back(DeviceEvent::added(device("usb", SourceKind::Mic)));
        w->queue.push_back(DeviceEvent::default_changed("usb", SourceKind::Mic));
        w->queue.push_back(DeviceEvent::rescan_required(3));
        return std::unique_ptr<DeviceWatchBackend>(std::move(w));
    });
    {
        auto watcher = watch_devices();
        ASSERT_TRUE(watcher.ok());
        auto added = watcher->poll_event();
        ASSERT_TRUE(added);
        EXPECT_EQ(added->kind(), DeviceEventKind::Added);
        EXPECT_EQ(added->device()->id, "usb");
        watcher->stop();
        auto changed = watcher->poll_event();
        ASSERT_TRUE(changed) << "queued events survive stop";
        EXPECT_EQ(device_event_type_str(changed->kind()), "defaultChanged");
        EXPECT_EQ(changed->id(), "usb");
        EXPECT_EQ(watcher->poll_event()->dropped_events(), 3u);
        EXPECT_FALSE(watcher->poll_event());
    }
    EXPECT_EQ(stops, 2) << "stop, then the drop";

    register_device_watch(
        []() -> Result<std::unique_ptr<DeviceWatchBackend>> { return fail(Error::backend("daemon unreachable")); });
    EXPECT_EQ(text(watch_devices().error()), "backend error: daemon unreachable");
}

}  // namespace
}  // namespace tonvik::test
