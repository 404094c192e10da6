// Everything a macOS backend needs from its surroundings: Core Audio, the
// clock its waits run on, the spawner of its owner threads and the
// self-probe it runs when a tap delivers nothing but zeros.
#pragma once

#include <functional>
#include <memory>

#include "macos/core_audio.hpp"
#include "macos/probe.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/thread_spawn.hpp"

namespace tonvik::macos {

struct MacEnvironment {
    std::shared_ptr<CoreAudioServices> audio;
    std::shared_ptr<platform::Clock> clock = platform::system_clock();
    platform::ThreadSpawner spawn = platform::spawn_named_thread;
    // Nothing: the native self-probe over `audio`.
    std::function<std::unique_ptr<Probe>(const MacEnvironment&)> make_probe;

    std::unique_ptr<Probe> probe() const;
};

}  // namespace tonvik::macos
