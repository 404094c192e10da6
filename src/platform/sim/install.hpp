// Registers the simulated machine with the engine: the microphone, system
// and per-process backends on its devices, and its inventories. The mix
// entry is left to the mix layer.
#pragma once

#include "platform/sim/sim_machine.hpp"

namespace tonvik::sim {

void install_simulated_platform(const SimMachine& machine);

}  // namespace tonvik::sim
