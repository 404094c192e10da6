#include "platform/pipewire/connection.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/pipewire/pipewire_library.hpp"

namespace tonvik::pipewire {

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

Error daemon_unreachable(const std::string& reason) {
    return Error::backend("PipeWire daemon could not be reached: " + reason);
}

namespace {
// The shared connection, held by its users only.
std::mutex g_shared_mutex;
std::weak_ptr<Connection> g_shared;
std::atomic<int> g_shared_open{0};
std::atomic<uint64_t> g_shared_opened{0};

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    return e;
}();
}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const char* thread_name) {
    // Every PipeWire call of this directory is on a connection: none happens
    // unless the library was loaded.
    if (auto loaded = load_pipewire_library(); !loaded.ok()) return fail(std::move(loaded).error());
    ensure_initialized();
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pw_thread_loop_new(thread_name, nullptr);
    if (!c->loop_) return fail(daemon_unreachable("no thread loop: " + std::string(std::strerror(errno))));
    {
        // Creating a context reads the user's name with getpwuid, whose
        // result is static: contexts are created one at a time.
        static std::mutex creating;
        std::lock_guard lock(creating);
        c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_), nullptr, 0);
    }
    if (!c->context_) return fail(daemon_unreachable("no context: " + std::string(std::strerror(errno))));
    if (pw_thread_loop_start(c->loop_) < 0) {
        return fail(daemon_unreachable("thread loop did not start: " + std::string(std::strerror(errno))));
    }
    Lock lock(*c);
    c->core_ = pw_context_connect(c->context_, nullptr, 0);
    if (!c->core_) return fail(daemon_unreachable(std::strerror(errno)));

    static const pw_core_events events = [] {
        pw_core_events e = kCoreEvents;
        e.done = &Connection::on_core_done;
        e.error = &Connection::on_core_error;
        return e;
    }();
    pw_core_add_listener(c->core_, &c->core_listener_, &events, c.get());
    c->listening_ = true;
    return c;
}

Result<std::shared_ptr<Connection>> Connection::acquire() {
    // The registry's mutex is never held while a connection opens, locks or
    // closes: a loop thread may acquire while it holds its own loop lock
    // (a user probing for the daemon's return), and the user that lets go
    // of its connection last closes it, joining its loop thread.
    auto current = [] {
        std::lock_guard lock(g_shared_mutex);
        return g_shared.lock();
    };
    if (std::shared_ptr<Connection> c = current(); c && !c->broken()) return c;
    auto opened = open("tonvik-pw");
    if (!opened.ok()) return fail(std::move(opened).error());
    std::shared_ptr<Connection> connection = std::move(opened).value();
    std::shared_ptr<Connection> other;  // let go of after the lock
    {
        std::lock_guard lock(g_shared_mutex);
        other = g_shared.lock();
        if (other && !other->broken()) {
            // Another thread connected meanwhile: use its connection, close ours.
            std::swap(other, connection);
        } else {
            connection->shared_ = true;
            g_shared_open.fetch_add(1, std::memory_order_relaxed);
            g_shared_opened.fetch_add(1, std::memory_order_relaxed);
            g_shared = connection;
        }
    }
    return connection;
}

SharedConnectionCount shared_connection_count() {
    return {g_shared_open.load(std::memory_order_relaxed), g_shared_opened.load(std::memory_order_relaxed)};
}

Connection::~Connection() {
    if (shared_) g_shared_open.fetch_sub(1, std::memory_order_relaxed);
    if (loop_) pw_thread_loop_stop(loop_);
    // The loop thread is gone: the objects can be torn down from here.
    if (node_core_) {
        spa_hook_remove(&node_core_listener_);
        pw_core_disconnect(node_core_);
    }
    if (listening_) spa_hook_remove(&core_listener_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

pw_core* Connection::node_core() {
    if (node_core_) return node_core_;
    if (broken()) {
        errno = EPIPE;
        return nullptr;
    }
    node_core_ = pw_context_connect(context_, nullptr, 0);
    if (!node_core_) return nullptr;
    // Its round trips are never asked for; only a broken connection matters.
    static const pw_core_events events = [] {
        pw_core_events e = kCoreEvents;
        e.error = &Connection::on_node_core_error;
        return e;
    }();
    pw_core_add_listener(node_core_, &node_core_listener_, &events, this);
    return node_core_;
}

bool Connection::daemon_accepts() const {
    pw_core* probe = pw_context_connect(context_, nullptr, 0);
    if (!probe) return false;
    pw_core_disconnect(probe);
    return true;
}

pw_loop* Connection::data_loop() const {
    return pw_data_loop_get_loop(pw_context_get_data_loop(context_));
}

void Connection::run_on_data_thread(void (*fn)(void*), void* arg) {
    struct Call {
        void (*fn)(void*);
        void* arg;
    } call{fn, arg};
    pw_loop_invoke(
        data_loop(),
        [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) -> int {
            auto* c = static_cast<Call*>(user);
            c->fn(c->arg);
            return 0;
        },
        0, nullptr, 0, true, &call);
}

uint64_t Connection::add_listener(CoreErrorHandler on_error, DoneHandler on_done) {
    const uint64_t id = next_listener_++;
    listeners_.emplace(id, Listener{std::move(on_error), std::move(on_done)});
    return id;
}

template <class Call>
void Connection::dispatch(Call call) {
    std::vector<uint64_t> ids;
    ids.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) ids.push_back(id);
    for (uint64_t id : ids) {
        const auto it = listeners_.find(id);
        if (it == listeners_.end()) continue;
        // A copy: the handler may remove its own listener while it runs.
        const Listener listener = it->second;
        call(listener);
    }
}

void Connection::on_core_done(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Connection*>(data);
    if (id != PW_ID_CORE) return;
    if (seq > self->last_done_seq_) self->last_done_seq_ = seq;
    self->dispatch([seq](const Listener& l) {
        if (l.on_done) l.on_done(seq);
    });
    self->signal();
}

void Connection::on_core_error(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    if (id == PW_ID_CORE) static_cast<Connection*>(data)->handle_core_error(res, message);
}

// The node core's own errors concern its streams, which hear them; only its
// connection breaking concerns the users.
void Connection::on_node_core_error(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    if (id == PW_ID_CORE && res == -EPIPE) static_cast<Connection*>(data)->handle_core_error(res, message);
}

void Connection::handle_core_error(int res, const char* message) {
    std::string text = message ? message : "";
    if (res == -EPIPE) {
        // Both cores break with the daemon: the users hear it once.
        if (broken()) return;
        broken_.store(true, std::memory_order_release);
    }
    dispatch([res, &text](const Listener& l) {
        if (l.on_error) l.on_error(res, text);
    });
    signal();
}

bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, int64_t(timeout.count()) * 1000000);
    while (!done()) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return done();
    }
    return true;
}

Result<void> Connection::sync(std::chrono::milliseconds timeout) {
    if (broken()) return fail(Error::backend("PipeWire daemon connection lost"));
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq < 0) return fail(Error::backend("PipeWire round trip failed: " + std::string(std::strerror(-seq))));
    const bool done = wait_until([&] { return broken() || last_done_seq_ >= seq; }, timeout);
    if (broken()) return fail(Error::backend("PipeWire daemon connection lost"));
    if (!done) return fail(Error::backend("PipeWire daemon did not answer within " +
                                          std::to_string(timeout.count()) + " ms"));
    return {};
}

}  // namespace tonvik::pipewire
