// One client connection to the PipeWire daemon: a thread loop (the thread
// on which every PipeWire event of this connection is delivered), a context
// (with its realtime data thread) and the core proxy. Every PipeWire object
// created on the connection is used with the loop lock held or from the loop
// thread itself.
//
// The process shares one connection among all its streams, watchers and
// inventories (acquire()): one loop thread and one data thread however many
// captures run. Each user listens to the core's events through its own
// listener, so a daemon that goes away reaches every user.
//
// The daemon sees a connection as two clients. The main core reads the
// graph: it binds nodes and the session manager's "default" metadata. A
// metadata bind holds the binding client (the daemon stops reading it) until
// the metadata's owner, the session manager, answers a ping; and while the
// session manager configures a capture node it is held until the node's
// owner answers. One client doing both deadlocks the pair for good, so the
// capture streams live on a second core of their own (node_core()), which
// never binds anything and so is never held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <pipewire/pipewire.h>

#include "core/error.hpp"
#include "core/result.hpp"

namespace tonvik::pipewire {

// Makes sure pw_init has run once in this process.
void ensure_initialized();

class Connection {
public:
    // Called on the loop thread when the daemon reports an error on the core
    // object; `res` is a negative errno (-EPIPE: the connection is gone).
    using CoreErrorHandler = std::function<void(int res, const std::string& message)>;

    // The process's shared connection: the one its users hold, else a new
    // one. A connection whose daemon went away is not handed out again: the
    // next acquire connects anew (once, for every user that comes back),
    // while those still holding the broken one keep it until they let go.
    // The last user to let go closes it, never with its loop lock held nor
    // from its own loop thread. A daemon that cannot be reached is a
    // Backend error saying so.
    static Result<std::shared_ptr<Connection>> acquire();
    // A private connection whose loop thread is named `thread_name`.
    static Result<std::unique_ptr<Connection>> open(const char* thread_name);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Holds the loop lock for its lifetime.
    class Lock {
    public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    pw_loop* loop() const { return pw_thread_loop_get_loop(loop_); }
    pw_context* context() const { return context_; }
    pw_core* core() const { return core_; }
    // With the lock held: the core that owns this connection's capture
    // streams, connected on first use; null (errno set) when the daemon
    // refuses it.
    pw_core* node_core();
    // The realtime loop on which stream process callbacks run.
    pw_loop* data_loop() const;
    // Runs fn(arg) on the data loop's thread and waits for it: between two
    // process callbacks, so it may change what the callbacks use.
    void run_on_data_thread(void (*fn)(void*), void* arg);

    // Called on the loop thread when the daemon answers a round trip (one
    // of any user's: round-trip numbers grow across the connection).
    using DoneHandler = std::function<void(int seq)>;
    // With the lock held: adds a listener of core errors and answered round
    // trips (either may be empty); the returned id removes it. Listeners may
    // add or remove listeners, themselves included, while they run.
    uint64_t add_listener(CoreErrorHandler on_error, DoneHandler on_done);
    void remove_listener(uint64_t id) { listeners_.erase(id); }
    // With the lock held: asks for a round trip without waiting; its number,
    // or a negative errno. The answer goes to the done handler.
    int request_sync() { return pw_core_sync(core_, PW_ID_CORE, 0); }
    // Whether the connection to the daemon broke (it stays broken).
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    // From the loop thread: whether a daemon accepts a new connection now
    // (tried on this connection's context and closed again at once).
    bool daemon_accepts() const;

    // With the lock held, from a thread other than the loop thread: waits
    // until the daemon has handled every request sent before the call (a
    // round trip). Fails when the connection breaks or the time runs out.
    Result<void> sync(std::chrono::milliseconds timeout);

    // With the lock held, from a thread other than the loop thread: waits
    // until `done()` is true, re-evaluating it whenever the loop signals.
    // Returns false when the time ran out first.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // From the loop thread: wakes the threads waiting in sync()/wait_until().
    void signal() { pw_thread_loop_signal(loop_, false); }

private:
    Connection() = default;

    static void on_core_done(void* data, uint32_t id, int seq);
    static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message);
    static void on_node_core_error(void* data, uint32_t id, int seq, int res, const char* message);
    void handle_core_error(int res, const char* message);

    struct Listener {
        CoreErrorHandler on_error;
        DoneHandler on_done;
    };
    // Calls `call(listener)` for every listener present when the event came
    // and still present when its turn comes.
    template <class Call>
    void dispatch(Call call);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook core_listener_{};
    bool listening_ = false;
    pw_core* node_core_ = nullptr;
    spa_hook node_core_listener_{};
    std::atomic<bool> broken_{false};
    int last_done_seq_ = -1;
    std::map<uint64_t, Listener> listeners_;
    uint64_t next_listener_ = 1;
    bool shared_ = false;
};

// Hooks for tests: how many shared connections are open in this process (0
// or 1; 2 while users still hold one whose daemon went away), and how many
// were opened since the process began.
struct SharedConnectionCount {
    int open = 0;
    uint64_t opened = 0;
};
SharedConnectionCount shared_connection_count();

// Whether a target that vanished was removed, or went with its daemon: the
// daemon removes its objects when it shuts down, before the connection
// breaks. A loss is confirmed once the daemon answers a round trip requested
// after it; a daemon going away never answers. Loop thread only.
class LossConfirmation {
public:
    explicit LossConfirmation(Connection& connection) : connection_(connection) {}

    // Starts a confirmation unless one is pending.
    void suspect() {
        if (seq_ < 0 && !connection_.broken()) seq_ = connection_.request_sync();
    }
    // True when `seq` confirms the pending suspicion.
    bool confirms(int seq) {
        if (seq_ < 0 || seq < seq_) return false;
        seq_ = -1;
        return true;
    }

private:
    Connection& connection_;
    int seq_ = -1;
};

// The Backend error for a daemon that cannot be reached.
Error daemon_unreachable(const std::string& reason);

}  // namespace tonvik::pipewire
