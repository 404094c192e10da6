#include "core/types.hpp"

#include <string>

#include "core/error.hpp"

namespace tonvik {

std::string_view source_kind_str(SourceKind kind) {
    switch (kind) {
        case SourceKind::Mic: return "mic";
        case SourceKind::System: return "system";
        case SourceKind::ProcessLoopback: return "process";
        case SourceKind::Mix: return "mix";
    }
    return "";
}

std::string_view process_mode_str(ProcessMode mode) { return mode == ProcessMode::Include ? "include" : "exclude"; }

std::string_view permission_display(Permission p) {
    return p == Permission::Microphone ? "microphone" : "system audio";
}

std::string_view permission_py_str(Permission p) {
    return p == Permission::Microphone ? "microphone" : "systemAudio";
}

std::string_view mix_lane_py_str(MixLane lane) { return lane == MixLane::Microphone ? "microphone" : "systemAudio"; }

Result<void> OutputFormat::validate() const {
    if (channels != 1 && channels != 2) {
        return fail(Error::unsupported_format("output channels must be 1 or 2, got " + std::to_string(channels)));
    }
    if (sample_rate < kMinOutputRate || sample_rate > kMaxOutputRate) {
        return fail(Error::unsupported_format("output sample_rate " + std::to_string(sample_rate) +
                                              " Hz out of supported range " + std::to_string(kMinOutputRate) +
                                              "..=" + std::to_string(kMaxOutputRate)));
    }
    return {};
}

}  // namespace tonvik
