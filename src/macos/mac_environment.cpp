#include "macos/mac_environment.hpp"

namespace tonvik::macos {

namespace {
// Stands in until the native probe is available: it cannot decide, so the
// owner publishes the advisory.
class UndecidedProbe final : public Probe {
public:
    ProbeOutcome run(const ProbeControl&) override { return ProbeOutcome::inconclusive("self-probe unavailable"); }
};
}  // namespace

std::unique_ptr<Probe> MacEnvironment::probe() const {
    if (make_probe) return make_probe(*this);
    return std::make_unique<UndecidedProbe>();
}

}  // namespace tonvik::macos
