// One self-probe per capture generation, and what its outcome publishes:
// nothing, a permission denial, or the advisory.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "macos/probe.hpp"

namespace tonvik::macos {

inline constexpr const char* kSilenceAdvisory =
    "System/process capture delivered only bit-exact zero samples for five continuous seconds while an eligible "
    "process had output I/O active. System Audio Recording permission may be missing; genuine digital silence can "
    "also cause this. Check macOS System Settings > Privacy & Security > Screen & System Audio Recording, allow "
    "System Audio Recording, then restart the app and retry.";

struct DeniedPublication {
    std::string detail;
    bool operator==(const DeniedPublication&) const = default;
};
struct AdvisoryPublication {
    std::string text;
    bool operator==(const AdvisoryPublication&) const = default;
};
using Publication = std::variant<DeniedPublication, AdvisoryPublication>;

AdvisoryPublication advisory();

class GenerationProbe {
public:
    // Runs the probe the first time only; a probe that cannot decide, or
    // that ends after its deadline, yields the advisory.
    std::optional<Publication> on_silence(Probe& probe, const ProbeControl& control);
    bool ran() const { return ran_; }

private:
    bool ran_ = false;
};

}  // namespace tonvik::macos
