// The platform's microphone authorization: AVFoundation's status and
// consent prompt, and the main bundle's usage description. On Linux the
// provider always answers "authorized".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tonvik::mic {

class PermissionProvider {
public:
    virtual ~PermissionProvider() = default;
    // authorizationStatusForMediaType:AVMediaTypeAudio, unmapped.
    virtual int64_t authorization_status() = 0;
    // The main bundle's "NSMicrophoneUsageDescription" when it is a string.
    virtual Result<std::optional<std::string>> microphone_usage_description() = 0;
    // requestAccessForMediaType:completionHandler:; the completion may run
    // later, on any thread, or never.
    virtual Result<void> request_access(std::function<void(bool granted)> completion) = 0;
};

// Always authorized, with a usage description (Linux and other hosts
// without a consent model).
class AlwaysAuthorized final : public PermissionProvider {
public:
    int64_t authorization_status() override { return 3; }
    Result<std::optional<std::string>> microphone_usage_description() override {
        return std::optional<std::string>("audio capture");
    }
    Result<void> request_access(std::function<void(bool)> completion) override {
        completion(true);
        return {};
    }
};

}  // namespace tonvik::mic
