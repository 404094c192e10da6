// The simulated machine as a whole: one virtual clock shared by its
// simulated Core Audio, audio-input layer and permission provider, and the
// environments the backends are built with.
#pragma once

#include <memory>

#include "macos/mac_environment.hpp"
#include "mic/mic_environment.hpp"
#include "platform/sim/sim_audio_input.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_core_audio.hpp"
#include "platform/sim/sim_permission.hpp"

namespace tonvik::sim {

class SimMachine {
public:
    SimMachine();

    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimCoreAudio> core_audio;
    std::shared_ptr<SimAudioInput> input;
    std::shared_ptr<SimPermission> permission;
    // This machine's own prompt coordinator (the real one is process-wide).
    std::shared_ptr<mic::PromptCoordinator> prompts;

    std::shared_ptr<const macos::MacEnvironment> mac_environment() const;
    std::shared_ptr<const mic::MicEnvironment> mic_environment() const;
};

}  // namespace tonvik::sim
