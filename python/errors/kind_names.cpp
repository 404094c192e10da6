#include "python/errors/kind_names.hpp"

#include <iterator>

namespace tonvik::py {
namespace {

struct KindNames {
    const char* kind;
    const char* exception_class;
};

// Indexed by ErrorKind.
constexpr KindNames kNames[] = {
    {"invalidArg", "InvalidArgumentError"},
    {"invalidState", "InvalidStateError"},
    {"deviceNotFound", "DeviceNotFoundError"},
    {"permissionDenied", "RecordingPermissionError"},
    {"unsupportedOsVersion", "UnsupportedOsVersionError"},
    {"deviceLost", "DeviceLostError"},
    {"backend", "BackendError"},
    {"unsupportedFormat", "UnsupportedFormatError"},
    {"nativeFormatChanged", "NativeFormatChangedError"},
    {"unsupported", "UnsupportedError"},
    {"ambiguousDeviceName", "AmbiguousDeviceNameError"},
};
static_assert(std::size(kNames) == static_cast<size_t>(ErrorKind::AmbiguousDeviceName) + 1);

}  // namespace

const char* error_kind_str(ErrorKind kind) { return kNames[static_cast<size_t>(kind)].kind; }

const char* exception_class_name(ErrorKind kind) { return kNames[static_cast<size_t>(kind)].exception_class; }

}  // namespace tonvik::py
