// End-to-end measurements of PipeWire capture against a private headless
// PipeWire, side by side with pw-record on the same output device:
//   - latency from starting pw-play to the first non-silent 20 ms chunk of a
//     running system capture stream (median of several runs);
//   - CPU of a running system capture (the whole process: PipeWire threads,
//     intake and watchdog, and a consumer reading chunks as they are
//     delivered, as read_chunk and iteration do) against a
//     pw-record writing to /dev/null, both running at once and measured
//     over the same windows in nanoseconds on the CPU (the sum of every
//     thread's /proc/<pid>/task/<tid>/schedstat); also how often the intake
//     thread wakes per graph cycle (its run count against that of
//     pw-record's data thread, which runs once per cycle) and what our
//     process callbacks themselves take of the data thread;
//   - the same for eight system captures in this process against eight
//     pw-record processes, and the threads this process runs with none, one
//     and eight captures;
//   - a minute of system capture beside busy loops (six per core): the
//     wall-clock span against the audio delivered and the losses reported
//     (the residual is what went unreported; "unreported_without" is what
//     the delivered audio alone leaves out);
//   - a daemon restart during capture: how long after the session answers
//     again capture resumes, and the gap reported for the time away;
//   - what waking a sleeping thread costs the waker on this machine (our
//     process callback wakes the waiting reader once per graph cycle, as
//     pw-record's data thread wakes its main thread): with both threads on
//     one CPU and with the sleeper on the other.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_helpers.hpp"
#include "core/audio_wake.hpp"
#include "engine/entry.hpp"
#include "pipewire_session.hpp"
#include "platform/pipewire/capture_stream.hpp"
#include "platform/pipewire/install.hpp"
#include "timeline_check.hpp"

extern char** environ;

namespace {

using namespace tonvik;
using namespace tonvik::pipewire::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLatencyRuns = 7;
constexpr milliseconds kCpuWindow{4000};
constexpr float kAudible = 0.01f;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Per thread of a process, keyed by tid: nanoseconds on the CPU (from
// /proc/<pid>/task/*/schedstat) and the times it went to sleep by itself
// (voluntary context switches, from its status: its wake-ups, without the
// preemptions a loaded machine adds).
struct ThreadRun {
    std::string name;
    uint64_t on_cpu_ns = 0;
    uint64_t runs = 0;
};

uint64_t voluntary_switches(const std::string& task) {
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    }
    return 0;
}

std::map<std::string, ThreadRun> thread_runs(const std::string& pid) {
    std::map<std::string, ThreadRun> threads;
    const std::string dir = "/proc/" + pid + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (!tasks) return threads;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = dir + "/" + entry->d_name;
        ThreadRun run;
        if (!(std::ifstream(task + "/schedstat") >> run.on_cpu_ns)) continue;
        run.runs = voluntary_switches(task);
        std::getline(std::ifstream(task + "/comm") >> std::ws, run.name);
        threads[entry->d_name] = run;
    }
    closedir(tasks);
    return threads;
}

uint64_t total_cpu_ns(const std::map<std::string, ThreadRun>& threads) {
    uint64_t ns = 0;
    for (const auto& [tid, run] : threads) ns += run.on_cpu_ns;
    return ns;
}

// Scheduling runs between two samples of the threads `pick` accepts (by tid
// and name; threads that ended in between are not counted).
template <class Pick>
uint64_t runs_between(const std::map<std::string, ThreadRun>& before, const std::map<std::string, ThreadRun>& after,
                      Pick pick) {
    uint64_t runs = 0;
    for (const auto& [tid, run] : after) {
        if (!pick(tid, run.name)) continue;
        const auto was = before.find(tid);
        runs += run.runs - (was == before.end() ? 0 : was->second.runs);
    }
    return runs;
}

std::unique_ptr<Stream> open_system_stream() {
    StreamConfig config;
    config.source = SourceKind::System;
    auto opened = tonvik::open(config);
    if (!opened.ok() || !opened.value()->start().ok()) return nullptr;
    return std::move(opened).value();
}

// Consumes chunks as a program polling every 10 ms would.
void drain(Stream& s, milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
        while (s.poll_chunk()) {
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::optional<double> our_latency_ms(const std::string& tone) {
    auto stream = open_system_stream();
    if (!stream) return std::nullopt;
    drain(*stream, milliseconds(300));
    const auto t0 = Clock::now();
    Player player(tone);
    while (Clock::now() - t0 < milliseconds(3000)) {
        while (auto chunk = stream->poll_chunk()) {
            if (chunk->peak > kAudible) {
                const double ms = ms_between(t0, Clock::now());
                (void)stream->stop_checked();
                return ms;
            }
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return std::nullopt;
}

// pw-record writing raw f32 stereo to a pipe (or to /dev/null, so that
// reading it costs this process nothing while both are measured).
struct Recorder {
    pid_t pid = -1;
    int fd = -1;

    explicit Recorder(bool discard = false) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (discard) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        }
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"pw-record", "--target", kOutputSink, "-P", "stream.capture.sink=true",
                                         "--format", "f32", "--rate", "48000", "--channels", "2", "--latency",
                                         "1024", "-"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "pw-record", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        fd = pipe_fds[0];
    }
    ~Recorder() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) ::close(fd);
    }
    // Reads samples; true when one exceeds the threshold.
    bool read_audible() {
        float buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        for (ssize_t i = 0; i < n / ssize_t(sizeof(float)); ++i) {
            if (std::fabs(buf[i]) > kAudible) return true;
        }
        return false;
    }
    void read_for(milliseconds d) {
        const auto end = Clock::now() + d;
        while (Clock::now() < end) (void)read_audible();
    }
};

std::optional<double> reference_latency_ms(const std::string& tone) {
    Recorder recorder;
    if (recorder.pid <= 0) return std::nullopt;
    recorder.read_for(milliseconds(300));
    const auto t0 = Clock::now();
    Player player(tone);
    while (Clock::now() - t0 < milliseconds(3000)) {
        if (recorder.read_audible()) return ms_between(t0, Clock::now());
    }
    return std::nullopt;
}

// The machine's 1-minute load average, to read the figures against.
std::string load_average() {
    std::string load = "?";
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The process callbacks' own time on the data thread (the thread's CPU
// clock from entry to exit), to tell it from PipeWire's work around them.
std::atomic<uint64_t> g_callback_ns{0};
std::atomic<uint64_t> g_callbacks{0};
thread_local uint64_t t_callback_entry = 0;

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

void time_callback(bool entering) {
    if (entering) {
        t_callback_entry = thread_cpu_ns();
        return;
    }
    g_callback_ns.fetch_add(thread_cpu_ns() - t_callback_entry, std::memory_order_relaxed);
    g_callbacks.fetch_add(1, std::memory_order_relaxed);
}

struct CpuComparison {
    double ours_percent = 0;
    double ref_percent = 0;
    double intake_wakeups_per_s = 0;
    double graph_cycles_per_s = 0;
    double callback_percent = 0;  // our process callbacks' own CPU time
    double callback_us = 0;       // per callback
    size_t threads = 0;        // of this process while capturing
    std::string thread_split;      // " name=percent%/wake-ups per second" per thread of ours
    std::string ref_thread_split;  // the same for the pw-record processes, added up
};

// Adds each thread's CPU time and wake-ups between two samples to `ns` and
// `wakeups` under the name `name_of(tid, name)` gives it.
template <class NameOf>
void add_thread_runs(const std::map<std::string, ThreadRun>& before, const std::map<std::string, ThreadRun>& after,
                     NameOf name_of, std::map<std::string, uint64_t>& ns, std::map<std::string, uint64_t>& wakeups) {
    for (const auto& [tid, run] : after) {
        const auto was = before.find(tid);
        if (was == before.end()) continue;
        const std::string name = name_of(tid, run.name);
        ns[name] += run.on_cpu_ns - was->second.on_cpu_ns;
        wakeups[name] += run.runs - was->second.runs;
    }
}

std::string thread_split(const std::map<std::string, uint64_t>& ns, const std::map<std::string, uint64_t>& wakeups,
                         double wall_s) {
    std::string text;
    for (const auto& [name, on_cpu] : ns) {
        char part[96];
        std::snprintf(part, sizeof part, " %s=%.3f%%/%.0fHz", name.c_str(), 100 * double(on_cpu) / 1e9 / wall_s,
                      double(wakeups.at(name)) / wall_s);
        text += part;
    }
    return text;
}

// Reads chunks of every stream as they are delivered, as read_chunk and
// iteration do (they capture the same device, so the first one's delivery
// signal wakes the consumer for all).
void consume_all(std::vector<std::unique_ptr<Stream>>& streams, milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
        const uint64_t seen = streams.front()->delivery_sequence();
        for (auto& s : streams) {
            while (s->poll_chunk()) {
            }
        }
        (void)streams.front()->wait_for_delivery(
            seen, std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()));
    }
}

// `count` system captures in this process and as many pw-record processes
// run at once; each window measures both over the same wall time, so that
// the machine's load weighs on both alike.
std::optional<CpuComparison> compare_cpu(int windows, int count) {
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < count; ++i) {
        streams.push_back(open_system_stream());
        recorders.push_back(std::make_unique<Recorder>(true));
        if (!streams.back() || recorders.back()->pid <= 0) return std::nullopt;
    }
    for (auto& s : streams) drain(*s, milliseconds(1000 / count));
    uint64_t ours_ns = 0, ref_ns = 0, intake_runs = 0, data_runs = 0;
    std::map<std::string, uint64_t> per_thread_ns, per_thread_wakeups, ref_thread_ns, ref_thread_wakeups;
    CpuComparison comparison;
    const std::string self_tid = std::to_string(getpid());
    double wall_s = 0;
    auto children = [&] {
        std::vector<std::map<std::string, ThreadRun>> runs;
        for (const auto& r : recorders) runs.push_back(thread_runs(std::to_string(r->pid)));
        return runs;
    };
    // The callback timing costs two clock reads per callback on the data
    // thread, so it runs in a window of its own, not in the compared ones.
    tonvik::pipewire::set_process_probe(nullptr);
    for (int w = 0; w < windows; ++w) {
        const auto self0 = thread_runs("self");
        const auto child0 = children();
        const auto t0 = Clock::now();
        consume_all(streams, kCpuWindow);
        const auto self1 = thread_runs("self");
        const auto child1 = children();
        wall_s += ms_between(t0, Clock::now()) / 1000;
        comparison.threads = self1.size();
        ours_ns += total_cpu_ns(self1) - total_cpu_ns(self0);
        // The main thread is the consumer; PipeWire's data thread keeps the
        // process name.
        add_thread_runs(self0, self1, [&](const std::string& tid, const std::string& name) {
            return tid == self_tid ? "consumer" : name == "pipewire_bench" ? "pw_data" : name;
        }, per_thread_ns, per_thread_wakeups);
        intake_runs += runs_between(self0, self1, [](const std::string&, const std::string& name) {
            return name == "tonvik-intake";
        });
        for (size_t i = 0; i < recorders.size(); ++i) {
            ref_ns += total_cpu_ns(child1[i]) - total_cpu_ns(child0[i]);
            // pw-record's data thread (its one thread besides the main one)
            // runs once per graph cycle of the device both capture.
            const std::string child = std::to_string(recorders[i]->pid);
            data_runs += runs_between(child0[i], child1[i], [&](const std::string& tid, const std::string&) {
                return tid != child;
            });
            add_thread_runs(child0[i], child1[i], [&](const std::string& tid, const std::string&) {
                return tid == child ? "main" : "data";
            }, ref_thread_ns, ref_thread_wakeups);
        }
    }
    g_callback_ns = 0;
    g_callbacks = 0;
    tonvik::pipewire::set_process_probe(&time_callback);
    const auto probe_start = Clock::now();
    consume_all(streams, kCpuWindow);
    const double probe_wall_s = ms_between(probe_start, Clock::now()) / 1000;
    tonvik::pipewire::set_process_probe(nullptr);
    for (auto& s : streams) (void)s->stop_checked();
    if (wall_s <= 0) return std::nullopt;
    comparison.thread_split = thread_split(per_thread_ns, per_thread_wakeups, wall_s);
    comparison.ref_thread_split = thread_split(ref_thread_ns, ref_thread_wakeups, wall_s);
    comparison.ours_percent = 100 * double(ours_ns) / 1e9 / wall_s;
    comparison.ref_percent = 100 * double(ref_ns) / 1e9 / wall_s;
    // Per stream and per recorder: every intake and every recorder's data
    // thread runs once per cycle when all is well.
    comparison.intake_wakeups_per_s = double(intake_runs) / wall_s / count;
    comparison.graph_cycles_per_s = double(data_runs) / wall_s / count;
    comparison.callback_percent = 100 * double(g_callback_ns.load()) / 1e9 / probe_wall_s;
    comparison.callback_us = g_callbacks.load() ? double(g_callback_ns.load()) / 1e3 / double(g_callbacks.load()) : 0;
    return comparison;
}

std::unique_ptr<Stream> started_system_stream() {
    StreamConfig config;
    config.source = SourceKind::System;
    auto opened = tonvik::open(config);
    if (!opened.ok()) return nullptr;
    std::unique_ptr<Stream> stream = std::move(opened).value();
    if (!stream->start().ok()) return nullptr;
    // Past the start: a second of audio.
    size_t chunks = 0;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (chunks < 50 && Clock::now() < until) {
        while (stream->poll_chunk()) ++chunks;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return chunks >= 50 ? std::move(stream) : nullptr;
}

bool overload_line() {
    auto stream = started_system_stream();
    if (!stream) return false;
    TimelineReport r;
    {
        CpuHog hog(6 * std::max(1u, std::thread::hardware_concurrency()));
        r = measure_timeline(*stream, std::chrono::seconds(60), std::chrono::seconds(3));
    }
    (void)stream->stop_checked();
    std::printf("pipewire_overload_60s: wall_s=%.3f delivered_s=%.3f reported_s=%.3f gaps=%llu residual_ms=%.1f "
                "unreported_without_ms=%.1f\n",
                r.wall_s, r.delivered_s, r.lost_s, static_cast<unsigned long long>(r.gaps), r.residual_s() * 1000,
                (r.wall_s - r.delivered_s) * 1000);
    return true;
}

bool restart_line() {
    auto stream = started_system_stream();
    if (!stream) return false;
    const auto began = Clock::now();
    if (!restart_daemons()) return false;
    const auto back = Clock::now();
    bool recovered = false;
    double gap_ms = 0;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!recovered && Clock::now() < until) {
        while (stream->poll_chunk()) {
        }
        while (auto e = stream->poll_event()) {
            if (e->tag() == EventTag::Recovered) recovered = true;
            if (e->tag() == EventTag::AudioLoss && e->loss().reason == LossReason::CaptureGap) {
                gap_ms += double(e->loss().samples / e->loss().channels) * 1000 / e->loss().sample_rate;
            }
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    const auto resumed = Clock::now();
    (void)stream->stop_checked();
    if (!recovered) return false;
    std::printf("pipewire_daemon_restart: away_ms=%.0f resumed_after_answer_ms=%.0f stall_detection_ms=2000 "
                "gap_reported_ms=%.0f\n",
                ms_between(began, resumed), ms_between(back, resumed), gap_ms);
    return true;
}

bool pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The waker's time in AudioWake::notify when a reader sleeps in wait_past:
// the waker itself wakes every 20 ms, as the data thread does once per graph
// cycle. Median over the rounds, in microseconds; none when pinning fails.
std::optional<double> wake_cost_us(int waker_cpu, int sleeper_cpu) {
    constexpr int kRounds = 100;
    AudioWake wake;
    std::atomic<bool> done{false}, pinned{true};
    std::thread sleeper([&] {
        if (!pin_to_cpu(sleeper_cpu)) pinned = false;
        while (!done.load()) (void)wake.wait_past(wake.sequence(), 1'000'000'000);
    });
    std::vector<double> costs;
    std::thread waker([&] {
        if (!pin_to_cpu(waker_cpu)) pinned = false;
        for (int i = 0; i < kRounds && pinned.load(); ++i) {
            std::this_thread::sleep_for(milliseconds(20));
            if (!wake.sleeping()) continue;
            const auto t0 = Clock::now();
            wake.notify();
            costs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        done = true;
        wake.notify();
    });
    waker.join();
    sleeper.join();
    if (!pinned.load() || costs.empty()) return std::nullopt;
    return median(costs);
}

void wake_cost_line() {
    const auto same = wake_cost_us(0, 0);
    const auto other = std::thread::hardware_concurrency() > 1 ? wake_cost_us(0, 1) : std::nullopt;
    if (!same) return;
    if (other) {
        std::printf("wake_cost_us: same_cpu=%.1f other_cpu=%.1f\n", *same, *other);
    } else {
        std::printf("wake_cost_us: same_cpu=%.1f\n", *same);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --cpu: only the CPU measurement (for profiling).
    const bool cpu_only = argc > 1 && std::string(argv[1]) == "--cpu";
    if (const auto& failure = session_failure()) {
        std::fprintf(stderr, "pipewire bench skipped: %s\n", failure->c_str());
        return 0;
    }
    tonvik::pipewire::install_pipewire_platform();
    const std::string tone = tone_file(440, 0.5, 2);

    std::vector<double> ours, ref;
    for (int i = 0; i < kLatencyRuns && !cpu_only; ++i) {
        if (auto ms = our_latency_ms(tone)) ours.push_back(*ms);
        if (auto ms = reference_latency_ms(tone)) ref.push_back(*ms);
    }
    if (!cpu_only) {
        if (ours.empty() || ref.empty()) {
            std::fprintf(stderr, "pipewire bench: no audible chunk within 3 s\n");
            return 1;
        }
        std::printf("pipewire_latency_ms: ours=%.1f ref=%.1f ratio=%.2f\n", median(ours), median(ref),
                    median(ref) / median(ours));
    }

    // A player keeps the device running during the CPU windows.
    Player background(tone_file(440, 0.2, 60));
    const size_t idle_threads = thread_runs("self").size();
    const auto cpu = compare_cpu(3, 1);
    if (!cpu) return 1;
    std::printf("pipewire_system_capture: cpu_percent=%.3f xrt=%.0f\n", cpu->ours_percent,
                cpu->ours_percent > 0 ? 100 / cpu->ours_percent : 0.0);
    std::printf("pipewire_system_capture_vs_pw_record: ours=%.3f ref=%.3f ratio=%.2f load=%s\n", cpu->ours_percent,
                cpu->ref_percent, cpu->ours_percent > 0 ? cpu->ref_percent / cpu->ours_percent : 0.0,
                load_average().c_str());
    std::printf("pipewire_system_capture_threads:%s\n", cpu->thread_split.c_str());
    std::printf("pipewire_pw_record_threads:%s\n", cpu->ref_thread_split.c_str());
    std::printf("pipewire_process_callback: cpu_percent=%.3f per_call_us=%.1f\n", cpu->callback_percent,
                cpu->callback_us);
    std::printf("pipewire_intake_wakeups: per_s=%.1f graph_cycles_per_s=%.1f per_cycle=%.2f\n",
                cpu->intake_wakeups_per_s, cpu->graph_cycles_per_s,
                cpu->graph_cycles_per_s > 0 ? cpu->intake_wakeups_per_s / cpu->graph_cycles_per_s : 0.0);
    // Eight at once against eight pw-record processes; the threads this
    // process runs with none, one and eight captures.
    constexpr int kMany = 8;
    const auto many = compare_cpu(3, kMany);
    if (!many) return 1;
    std::printf("pipewire_%d_system_captures_vs_%d_pw_record: ours=%.3f ref=%.3f ratio=%.2f load=%s\n", kMany,
                kMany, many->ours_percent, many->ref_percent,
                many->ours_percent > 0 ? many->ref_percent / many->ours_percent : 0.0, load_average().c_str());
    std::printf("pipewire_%d_system_captures_threads:%s\n", kMany, many->thread_split.c_str());
    std::printf("pipewire_%d_pw_record_threads:%s\n", kMany, many->ref_thread_split.c_str());
    std::printf("pipewire_%d_process_callbacks: cpu_percent=%.3f per_call_us=%.1f\n", kMany, many->callback_percent,
                many->callback_us);
    std::printf("pipewire_capture_thread_count: idle=%zu one=%zu eight=%zu per_extra_stream=%.2f\n", idle_threads,
                cpu->threads, many->threads, double(many->threads - cpu->threads) / (kMany - 1));
    wake_cost_line();
    if (cpu_only) return 0;
    if (!overload_line() || !restart_line()) {
        std::fprintf(stderr, "pipewire bench: the overload or restart measurement failed\n");
        return 1;
    }
    return 0;
}
