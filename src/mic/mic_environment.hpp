// Everything the microphone backend needs from its surroundings.
#pragma once

#include <chrono>
#include <memory>

#include "mic/audio_input.hpp"
#include "mic/permission.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/thread_spawn.hpp"

namespace tonvik::mic {

struct MicEnvironment {
    std::shared_ptr<AudioInputLayer> input;
    std::shared_ptr<PermissionProvider> permission;
    std::shared_ptr<PromptCoordinator> prompts = PromptCoordinator::process_wide();
    std::shared_ptr<platform::Clock> clock = platform::system_clock();
    platform::ThreadSpawner spawn = platform::spawn_named_thread;
    // How long a start waits for the consent prompt.
    platform::Duration prompt_timeout = std::chrono::seconds(30);
};

}  // namespace tonvik::mic
