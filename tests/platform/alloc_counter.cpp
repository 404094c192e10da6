// Counts heap allocations and mutex locks per thread so that tests can show
// that IO blocks and input callbacks never allocate or lock while
// streaming. Sanitizer runtimes own operator new and pthread_mutex_lock
// themselves: there allocations come from their malloc hook and locks are
// not counted.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/sim/realtime_probe.hpp"

#if defined(TONVIK_SANITIZED)
#include <sanitizer/allocator_interface.h>
#endif

namespace {
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_locks = 0;

uint64_t current_thread_allocations() { return t_allocations; }
[[maybe_unused]] uint64_t current_thread_locks() { return t_locks; }

#if defined(TONVIK_SANITIZED)
void on_malloc(const volatile void*, size_t) { ++t_allocations; }
void on_free(const volatile void*) {}
#endif

struct Install {
    Install() {
#if defined(TONVIK_SANITIZED)
        __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
#endif
        tonvik::sim::set_allocation_counter(&current_thread_allocations);
#if !defined(TONVIK_SANITIZED)
        tonvik::sim::set_lock_counter(&current_thread_locks);
#endif
    }
} g_install;
}  // namespace

#if !defined(TONVIK_SANITIZED)
void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

#if !defined(TONVIK_SANITIZED)
// std::mutex and friends lock through here.
namespace {
using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> g_real_lock{nullptr};
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    LockFn real = g_real_lock.load(std::memory_order_acquire);
    if (!real) {
        real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        g_real_lock.store(real, std::memory_order_release);
    }
    ++t_locks;
    return real(mutex);
}
#endif
