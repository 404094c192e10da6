#include "mix/install.hpp"

#include "engine/platform_registry.hpp"
#include "mix/composite_backend.hpp"

namespace tonvik {

void install_mix_backend() { register_mix_backend(&make_mix_backend); }

}  // namespace tonvik
