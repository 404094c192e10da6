// os/clock.h: the clock a timed address wait counts on.
#pragma once

// UNCONFIRMED: Apple's documentation names the case but not its value.
typedef enum {
    OS_CLOCK_MACH_ABSOLUTE_TIME = 32,
} os_clockid_t;
