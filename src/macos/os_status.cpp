#include "macos/os_status.hpp"

namespace tonvik::macos {

std::optional<std::string> four_char_text(OSStatus status) {
    const uint32_t bits = static_cast<uint32_t>(status);
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = (bits >> (24 - 8 * i)) & 0xFF;
        if (byte < 32 || byte > 126) return std::nullopt;
        text[i] = char(byte);
    }
    return text;
}

Error map_os_status_at(Operation operation, const char* call, OSStatus status) {
    Error e = [&] {
        switch (status) {
            case status::kBadDevice: return Error::device_not_found();
            case status::kBadObject: return Error::backend("bad audio object (OSStatus '!obj')");
            case status::kPermissions:
                return Error::permission_denied(Permission::SystemAudio, kSystemAudioRejectedDetail);
            case status::kNotRunning: return Error::backend("Core Audio is not running (OSStatus 'stop')");
            default: break;
        }
        if (auto text = four_char_text(status)) {
            return Error::backend("OSStatus '" + *text + "' (" + std::to_string(status) + ")");
        }
        return Error::backend("OSStatus " + std::to_string(status));
    }();
    return std::move(e).with_context(ErrorContext{operation, std::nullopt, NativeStatus::os_status(call, status)});
}

Error with_operation(Error e, Operation operation) {
    return std::move(e).with_context(ErrorContext{operation, std::nullopt, std::nullopt});
}

}  // namespace tonvik::macos
