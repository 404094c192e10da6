// os/os_sync_wait_on_address.h (macOS 14.4): compare-and-wait on a 4- or
// 8-byte word and the wakes that end such a wait.
#pragma once
#include <os/clock.h>
#include <stddef.h>
#include <stdint.h>

// Option sets over uint32_t, as the SDK's OS_OPTIONS spells them in C++.
typedef uint32_t os_sync_wait_on_address_flags_t;
enum : os_sync_wait_on_address_flags_t {
    OS_SYNC_WAIT_ON_ADDRESS_NONE = 0x00000000,
    OS_SYNC_WAIT_ON_ADDRESS_SHARED = 0x00000001,
};

typedef uint32_t os_sync_wake_by_address_flags_t;
enum : os_sync_wake_by_address_flags_t {
    OS_SYNC_WAKE_BY_ADDRESS_NONE = 0x00000000,
    OS_SYNC_WAKE_BY_ADDRESS_SHARED = 0x00000001,
};

#ifdef __cplusplus
extern "C" {
#endif
// Each returns -1 with errno set on failure; a wait that ends (woken, or the
// word no longer holds `value`) returns the number of waiters still blocked,
// a timed one that times out fails with ETIMEDOUT.
int os_sync_wait_on_address(void* addr, uint64_t value, size_t size, os_sync_wait_on_address_flags_t flags);
int os_sync_wait_on_address_with_deadline(void* addr, uint64_t value, size_t size,
                                          os_sync_wait_on_address_flags_t flags, os_clockid_t clockid,
                                          uint64_t deadline);
int os_sync_wait_on_address_with_timeout(void* addr, uint64_t value, size_t size,
                                         os_sync_wait_on_address_flags_t flags, os_clockid_t clockid,
                                         uint64_t timeout_ns);
int os_sync_wake_by_address_any(void* addr, size_t size, os_sync_wake_by_address_flags_t flags);
int os_sync_wake_by_address_all(void* addr, size_t size, os_sync_wake_by_address_flags_t flags);
#ifdef __cplusplus
}
#endif
