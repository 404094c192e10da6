#include "macos/generation_probe.hpp"

namespace tonvik::macos {

AdvisoryPublication advisory() { return {kSilenceAdvisory}; }

std::optional<Publication> GenerationProbe::on_silence(Probe& probe, const ProbeControl& control) {
    if (ran_) return std::nullopt;
    ran_ = true;
    if (control.stopped()) return std::nullopt;
    const ProbeOutcome outcome = control.before_deadline() ? probe.run(control) : ProbeOutcome::timed_out();
    if (control.stopped() || outcome.kind == ProbeOutcome::Kind::Cancelled) return std::nullopt;
    if (!control.before_deadline()) return advisory();
    switch (outcome.kind) {
        case ProbeOutcome::Kind::Verified: return std::nullopt;
        case ProbeOutcome::Kind::Denied: return DeniedPublication{outcome.detail};
        default: return advisory();
    }
}

}  // namespace tonvik::macos
