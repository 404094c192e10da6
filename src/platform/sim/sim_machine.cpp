#include "platform/sim/sim_machine.hpp"

namespace tonvik::sim {

SimMachine::SimMachine()
    : clock(std::make_shared<SimClock>()),
      core_audio(std::make_shared<SimCoreAudio>(clock)),
      input(std::make_shared<SimAudioInput>(clock)),
      permission(std::make_shared<SimPermission>()),
      prompts(std::make_shared<mic::PromptCoordinator>()) {}

std::shared_ptr<const macos::MacEnvironment> SimMachine::mac_environment() const {
    auto env = std::make_shared<macos::MacEnvironment>();
    env->audio = core_audio;
    env->clock = clock;
    return env;
}

std::shared_ptr<const mic::MicEnvironment> SimMachine::mic_environment() const {
    auto env = std::make_shared<mic::MicEnvironment>();
    env->input = input;
    env->permission = permission;
    env->prompts = prompts;
    env->clock = clock;
    return env;
}

}  // namespace tonvik::sim
