#include "macos/mac_environment.hpp"

#include "macos/native_probe.hpp"

namespace tonvik::macos {

std::unique_ptr<Probe> MacEnvironment::probe() const {
    if (make_probe) return make_probe(*this);
    return std::make_unique<NativeProbe>(audio);
}

}  // namespace tonvik::macos
