// Counts heap allocations per thread so that tests can show that IO blocks
// and input callbacks never allocate while streaming. Sanitizer runtimes
// own operator new themselves; there the count comes from their malloc hook.
#include <cstdlib>
#include <new>

#include "platform/sim/realtime_probe.hpp"

#if defined(TONVIK_SANITIZED)
#include <sanitizer/allocator_interface.h>
#endif

namespace {
thread_local uint64_t t_allocations = 0;

uint64_t current_thread_allocations() { return t_allocations; }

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
