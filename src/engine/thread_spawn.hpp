// Starting the engine's named worker threads. Spawning goes through a
// replaceable function so that a spawn failure can be exercised.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace tonvik {

// Names the calling thread (truncated to the platform's limit: 15 bytes on
// Linux). Failure is ignored: a name is a diagnostic aid only.
void set_current_thread_name(const char* name);

// Starts `body` on a new thread named `name`; on failure returns the
// operating system's error text.
using ThreadSpawner = std::function<Result<std::thread, std::string>(const char* name, std::function<void()> body)>;

// The spawner over std::thread.
Result<std::thread, std::string> spawn_named_thread(const char* name, std::function<void()> body);

}  // namespace tonvik
