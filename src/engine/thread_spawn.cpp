#include "engine/thread_spawn.hpp"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace tonvik {

void set_current_thread_name(const char* name) {
#if defined(__APPLE__)
    pthread_setname_np(name);
#else
    char truncated[16];
    std::strncpy(truncated, name, sizeof truncated - 1);
    truncated[sizeof truncated - 1] = '\0';
    pthread_setname_np(pthread_self(), truncated);
#endif
}

Result<std::thread, std::string> spawn_named_thread(const char* name, std::function<void()> body) {
    try {
        return std::thread([name, body = std::move(body)]() mutable {
            set_current_thread_name(name);
            body();
        });
    } catch (const std::system_error& e) {
        return fail(std::string(e.code().message()));
    }
}

}  // namespace tonvik
