#include "engine/validation.hpp"

#include <charconv>
#include <cmath>

namespace tonvik {

std::string format_f32(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buf, end);
}

Status validate_chunk_ms(uint32_t chunk_ms) {
    if (chunk_ms != kChunkMs) return fail(Error::invalid_arg("chunk_ms must be 20"));
    return {};
}

Status validate_non_negative(std::string_view field, float value) {
    if (!std::isfinite(value) || value < 0.0f) {
        return fail(Error::invalid_arg(std::string(field) + " must be finite and >= 0.0, got " + format_f32(value)));
    }
    return {};
}

Status validate_exclude_pids(const StreamConfig& config) {
    if (config.source != SourceKind::System && config.source != SourceKind::Mix) return {};
    for (uint32_t pid : config.exclude_pids) {
        if (pid == 0) return fail(Error::invalid_arg("exclude_pids: pid 0 is not a valid process id"));
    }
    return {};
}

}  // namespace tonvik
