// Turning a Core Audio status into the engine's error, with the call and the
// status attached as context.
#pragma once

#include <string>

#include "core/error.hpp"
#include "macos/core_audio.hpp"

namespace tonvik::macos {

inline constexpr const char* kSystemAudioRejectedDetail =
    "Core Audio rejected the operation; system/process recording access may have been denied";

// '!dev' → DeviceNotFound, '!obj' and 'stop' → fixed Backend texts, 'nope' →
// a system-audio permission denial, other printable four-char codes →
// "OSStatus 'abcd' (n)", anything else → "OSStatus n". `call` must be a
// static text.
Error map_os_status_at(Operation operation, const char* call, OSStatus status);

// "abcd" when all four bytes are printable ASCII, else nothing.
std::optional<std::string> four_char_text(OSStatus status);

// An error with an operation and no lane or native status.
Error with_operation(Error e, Operation operation);

}  // namespace tonvik::macos
