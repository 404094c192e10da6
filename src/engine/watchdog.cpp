#include "engine/watchdog.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/backend_control.hpp"
#include "engine/timing.hpp"

namespace tonvik {
namespace {

// One stream's watchdog state; its rounds run on the clock's thread.
class Watchdog {
public:
    explicit Watchdog(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}

    SharedState& shared() { return *shared_; }

    // One round; false when the stream's rounds should end. Afterwards
    // take_pause() says how long the next one waits beyond the period.
    bool round() {
        if (shared_->ending.load()) return false;
        if (shared_->stop_requested.load()) return true;  // a stop or switch owns the backend
        {
            std::lock_guard backend_lock(shared_->backend_mutex);
            if (!shared_->stop_requested.load() && !shared_->ending.load()) {
                if (drain_backend_events_locked(*shared_, *shared_->backend, false) == PassResult::More) return true;
            }
        }
        if (shared_->ending.load()) return false;
        if (reopen_requested() && !restarting_) {
            // The backend lost its platform and sees it back: restart now
            // instead of waiting for the stall (failed attempts back off).
            backoff_ = timing::kBackoffInitialNs;
            restarting_ = true;
            stalled_epoch_ = shared_->epoch.load();
        }
        return restarting_ ? restart() : watch();
    }

    // The back-off a failed restart asked for, once.
    int64_t take_pause() { return std::exchange(pause_ns_, 0); }

private:
    bool reopen_requested() {
        std::lock_guard lock(shared_->diagnostics_mutex);
        return shared_->diagnostics && shared_->diagnostics->take_reopen_request();
    }

    bool watch() {
        const int64_t now = shared_->clock->now().count();
        int64_t elapsed;
        if (__builtin_sub_overflow(now, shared_->last_activity.load(), &elapsed)) elapsed = INT64_MAX;
        if (elapsed >= timing::kStallAfterNs) {
            shared_->queue_event(Event::stalled());
            backoff_ = timing::kBackoffInitialNs;
            restarting_ = true;
            stalled_epoch_ = shared_->epoch.load();
        }
        return true;
    }

    bool restart() {
        // A source switch published a new backend since the stall: that
        // backend gets its own chance to deliver.
        if (shared_->epoch.load() != stalled_epoch_) {
            restarting_ = false;
            return true;
        }
        {
            std::lock_guard backend_lock(shared_->backend_mutex);
            stop_backend_reconciling(*shared_, *shared_->backend, false);
        }
        if (shared_->ending.load()) return false;
        Status reopened = open_backend_once(*shared_, OpenMode::Restart);
        if (reopened.ok()) {
            backoff_ = timing::kBackoffInitialNs;
            restarting_ = false;
            return true;
        }
        if (shared_->terminal.failed() || shared_->ending.load()) return false;
        // Refused because a switch holds the backend: try again next round.
        if (shared_->stop_requested.load()) return true;
        shared_->queue_event(
            Event::recoverable_error(std::move(reopened).error().with_context(ErrorContext{Operation::Reopen, {}, {}})));
        pause_ns_ = jittered_backoff(backoff_, shared_->clock->now().count());
        backoff_ = std::min(backoff_ * 2, timing::kBackoffCapNs);
        return true;
    }

    std::shared_ptr<SharedState> shared_;
    int64_t backoff_ = timing::kBackoffInitialNs;
    int64_t pause_ns_ = 0;
    bool restarting_ = false;
    uint64_t stalled_epoch_ = 0;
};

// The process's watchdog threads, one per clock in use.
std::mutex g_threads_mutex;
std::map<const base::Clock*, std::weak_ptr<WatchdogThread>> g_threads;

}  // namespace

class WatchdogThread {
public:
    explicit WatchdogThread(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

    ~WatchdogThread() {
        if (thread_.joinable()) thread_.join();
    }

    // Starts the thread (its first stream added already); the spawner's
    // reason when it cannot.
    Result<void, std::string> spawn(const base::ThreadSpawner& spawn_thread) {
        clock_->expect_thread();
        auto spawned = spawn_thread("tonvik-watchdog", [this] { run(); });
        if (!spawned.ok()) {
            clock_->unexpect_thread();
            return fail(std::move(spawned).error());
        }
        thread_ = std::move(spawned).value();
        return {};
    }

    // False when the thread is ending: the caller starts another.
    bool add(uint64_t id, std::shared_ptr<SharedState> shared, std::shared_ptr<std::atomic<bool>> faulted) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return false;
            const int64_t due = clock_->now().count() + timing::kWatchdogPeriodNs;
            entries_.emplace(id, Entry{std::make_unique<Watchdog>(std::move(shared)), std::move(faulted), due, false});
        }
        wake_.notify();
        return true;
    }

    // Removes the entry once no round of it runs; true when it was the last
    // (the thread is then ending and the caller joins it).
    bool remove(uint64_t id) {
        std::unique_lock lock(mutex_);
        round_done_.wait(lock, [&] { return running_ != id; });
        entries_.erase(id);
        if (!entries_.empty()) return false;
        closing_ = true;
        lock.unlock();
        wake_.notify();
        return true;
    }

    void join() {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    struct Entry {
        std::unique_ptr<Watchdog> dog;
        std::shared_ptr<std::atomic<bool>> faulted;
        int64_t due_ns;
        bool retired;
        bool backing_off = false;
    };

    void run() {
        clock_->adopt_current_thread();
        std::unique_lock lock(mutex_);
        while (!closing_) {
            // The earliest round due; none: wait until a stream comes or goes.
            int64_t next = INT64_MAX;
            for (const auto& [id, e] : entries_) {
                if (!e.retired) next = std::min(next, e.due_ns);
            }
            if (next > clock_->now().count()) {
                lock.unlock();
                clock_->wait_until(next == INT64_MAX ? base::kForever : base::Instant(next), wake_);
                lock.lock();
                continue;
            }
            run_due_rounds(lock);
        }
        lock.unlock();
        clock_->leave_current_thread();
    }

    // With the lock held; runs each round due now, one at a time, without it.
    // Every other stream's round runs in the same wake-up too, early (unless
    // it waits out a back-off): the streams' schedules fall into step at
    // once, and the thread wakes once per period however many streams it
    // serves. A stream's rounds stay at most 250 ms apart, so a stall is
    // still declared 2 to 2.25 s after its last audio.
    void run_due_rounds(std::unique_lock<std::mutex>& lock) {
        const int64_t now = clock_->now().count();
        std::vector<uint64_t> due;
        for (const auto& [id, e] : entries_) {
            if (e.retired) continue;
            if (e.due_ns <= now || !e.backing_off) due.push_back(id);
        }
        for (uint64_t id : due) {
            if (closing_) return;
            auto it = entries_.find(id);
            if (it == entries_.end()) continue;
            Watchdog& dog = *it->second.dog;
            running_ = id;
            lock.unlock();
            bool keep = true;
            bool clean = true;
            try {
                keep = dog.round();
            } catch (...) {
                clean = false;
            }
            if (!clean) dog.shared().fail_terminal(Error::backend("capture worker panicked"));
            const int64_t pause = dog.take_pause();
            const int64_t after = clock_->now().count();
            lock.lock();
            running_ = 0;
            // The entry stays while its round runs (remove() waits for it).
            Entry& entry = entries_.at(id);
            entry.due_ns = after + pause + timing::kWatchdogPeriodNs;
            entry.backing_off = pause > 0;
            if (!keep || !clean) entry.retired = true;
            if (!clean) entry.faulted->store(true);
            round_done_.notify_all();
        }
    }

    const std::shared_ptr<base::Clock> clock_;
    std::mutex mutex_;
    std::condition_variable round_done_;
    base::WakeSignal wake_;
    std::map<uint64_t, Entry> entries_;
    uint64_t running_ = 0;  // the entry whose round runs, 0 for none
    bool closing_ = false;
    std::thread thread_;
};

Result<WatchdogRegistration, std::string> WatchdogRegistration::watch(std::shared_ptr<SharedState> shared,
                                                                     const base::ThreadSpawner& spawn,
                                                                     std::shared_ptr<std::atomic<bool>> faulted) {
    static std::atomic<uint64_t> next_id{1};
    WatchdogRegistration r;
    r.id_ = next_id.fetch_add(1);
    std::lock_guard lock(g_threads_mutex);
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        it = it->second.expired() ? g_threads.erase(it) : std::next(it);
    }
    const base::Clock* key = shared->clock.get();
    if (auto it = g_threads.find(key); it != g_threads.end()) {
        if (auto running = it->second.lock(); running && running->add(r.id_, shared, faulted)) {
            r.thread_ = std::move(running);
            return r;
        }
    }
    // A new thread, with its first stream in place before it starts.
    auto thread = std::make_shared<WatchdogThread>(shared->clock);
    thread->add(r.id_, std::move(shared), std::move(faulted));
    if (auto spawned = thread->spawn(spawn); !spawned.ok()) return fail(std::move(spawned).error());
    g_threads[key] = thread;
    r.thread_ = std::move(thread);
    return r;
}

WatchdogRegistration& WatchdogRegistration::operator=(WatchdogRegistration&& other) noexcept {
    if (this != &other) {
        end();
        thread_ = std::move(other.thread_);
        id_ = other.id_;
    }
    return *this;
}

void WatchdogRegistration::end() {
    if (!thread_) return;
    if (thread_->remove(id_)) thread_->join();
    thread_.reset();
}

int64_t jittered_backoff(int64_t d_ns, int64_t now_ns) {
    const int64_t n = d_ns;
    const int64_t j = std::max<int64_t>(n / 8, 1);
    int64_t draw = now_ns % (2 * j);
    if (draw < 0) draw += 2 * j;
    return std::max<int64_t>(0, n - j + draw);
}

}  // namespace tonvik
