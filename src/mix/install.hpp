// Makes the composite backend the engine's "mix" source. Platform installers
// call this next to registering their microphone and system backends.
#pragma once

namespace tonvik {

void install_mix_backend();

}  // namespace tonvik
