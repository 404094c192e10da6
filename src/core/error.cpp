#include "core/error.hpp"

#include <cstdio>

namespace tonvik {

namespace {

struct WhisperCodeText {
    std::string_view name;
    std::string_view description;
};

constexpr WhisperCodeText kWhisperCodes[] = {
    {"InvalidParameter", "a segmentation parameter is outside the supported domain"},
    {"InvalidProbability", "an inference probability is not finite or normalized"},
    {"InvalidPcm", "PCM contains a nonfinite or out-of-range sample"},
    {"Overflow", "checked arithmetic or storage exceeds the supported domain"},
    {"SessionFinished", "the completed session requires a successful reset before processing"},
    {"Inference", "model inference or reset could not complete"},
    {"ModelLoad", "the embedded model could not be constructed"},
    {"FailedSession", "a previous processor failure requires a successful reset"},
    {"InvalidStereoLength", "capture input does not contain complete stereo frames"},
    {"CaptureSampleOverflow", "the capture sample count exceeds the supported domain"},
    {"PtsOutOfRange", "the capture timestamp exceeds the supported domain"},
    {"UnsupportedConversionClock", "conversion cannot establish an exact sample-aligned clock"},
    {"Conversion", "capture conversion could not preserve the valid sample timeline"},
    {"Stopped", "capture intake has already stopped"},
};

constexpr std::string_view kMicrophoneGuidance =
    "Allow access in macOS System Settings > Privacy & Security > Microphone. "
    "Restart the app and retry with a new stream";
constexpr std::string_view kSystemAudioGuidance =
    "Check macOS System Settings > Privacy & Security > Screen & System Audio Recording "
    "and allow System Audio Recording. Restart the app and retry with a new stream";

}  // namespace

std::string_view whisper_code_name(WhisperCode code) {
    return kWhisperCodes[static_cast<size_t>(code)].name;
}

std::string_view whisper_code_description(WhisperCode code) {
    return kWhisperCodes[static_cast<size_t>(code)].description;
}

std::string_view operation_str(Operation op) {
    switch (op) {
        case Operation::Enumerate: return "enumerate";
        case Operation::Start: return "start";
        case Operation::Normalize: return "normalize";
        case Operation::Flush: return "flush";
        case Operation::Reopen: return "reopen";
        case Operation::Rollback: return "rollback";
        case Operation::Stop: return "stop";
        case Operation::Join: return "join";
        case Operation::Link: return "link";
    }
    return "";
}

bool NativeStatus::operator==(const NativeStatus& o) const {
    // The call text names where the status came from; it takes part in
    // equality by content.
    return kind == o.kind && bits == o.bits && value == o.value &&
           std::string_view(call ? call : "") == std::string_view(o.call ? o.call : "");
}

std::string ErrorContext::to_string() const {
    std::string out = "during ";
    out += operation_str(operation);
    if (lane) out += *lane == MixLane::Microphone ? " (microphone)" : " (system audio)";
    if (native_status) {
        char buf[48];
        if (native_status->kind == NativeStatus::Kind::HResult) {
            std::snprintf(buf, sizeof buf, " (HRESULT 0x%08X)", native_status->bits);
        } else {
            std::snprintf(buf, sizeof buf, " (OSStatus %d)", native_status->value);
        }
        out += buf;
    }
    return out;
}

Error Error::invalid_arg(std::string message) { Error e(ErrorTag::InvalidArg); e.text_ = std::move(message); return e; }
Error Error::invalid_state(std::string message) { Error e(ErrorTag::InvalidState); e.text_ = std::move(message); return e; }
Error Error::device_not_found() { return Error(ErrorTag::DeviceNotFound); }
Error Error::permission_denied(Permission permission, std::string detail) {
    Error e(ErrorTag::PermissionDenied);
    e.permission_ = permission;
    e.text_ = std::move(detail);
    return e;
}
Error Error::unsupported_os_version() { return Error(ErrorTag::UnsupportedOsVersion); }
Error Error::device_lost() { return Error(ErrorTag::DeviceLost); }
Error Error::backend(std::string message) { Error e(ErrorTag::Backend); e.text_ = std::move(message); return e; }
Error Error::whisper_vad(WhisperCode code) { Error e(ErrorTag::WhisperVad); e.whisper_code_ = code; return e; }
Error Error::unsupported_format(std::string message) { Error e(ErrorTag::UnsupportedFormat); e.text_ = std::move(message); return e; }
Error Error::native_format_changed(NativeFormat advertised, NativeFormat actual) {
    Error e(ErrorTag::NativeFormatChanged);
    e.advertised_ = advertised;
    e.actual_ = actual;
    return e;
}
Error Error::unsupported() { return Error(ErrorTag::Unsupported); }
Error Error::ambiguous_device_name() { return Error(ErrorTag::AmbiguousDeviceName); }
Error Error::multiple(ErrorGroup group) {
    Error e(ErrorTag::Multiple);
    e.group_ = std::make_unique<ErrorGroup>(std::move(group));
    return e;
}

Error::Error(const Error& o)
    : tag_(o.tag_),
      text_(o.text_),
      permission_(o.permission_),
      whisper_code_(o.whisper_code_),
      advertised_(o.advertised_),
      actual_(o.actual_),
      source_(o.source_ ? std::make_unique<Error>(*o.source_) : nullptr),
      context_(o.context_),
      group_(o.group_ ? std::make_unique<ErrorGroup>(*o.group_) : nullptr) {}

Error& Error::operator=(const Error& o) {
    if (this != &o) *this = Error(o);
    return *this;
}

Error::~Error() = default;

Error Error::with_context(ErrorContext context) const& { return Error(*this).with_context(std::move(context)); }

Error Error::with_context(ErrorContext context) && {
    Error e(ErrorTag::Context);
    e.source_ = std::make_unique<Error>(std::move(*this));
    e.context_ = std::move(context);
    return e;
}

const Error& Error::root() const {
    const Error* e = this;
    for (;;) {
        if (e->tag_ == ErrorTag::Context) e = e->source_.get();
        else if (e->tag_ == ErrorTag::Multiple) e = &e->group_->primary();
        else return *e;
    }
}

ErrorKind Error::kind() const {
    switch (root().tag_) {
        case ErrorTag::InvalidArg: return ErrorKind::InvalidArg;
        case ErrorTag::InvalidState: return ErrorKind::InvalidState;
        case ErrorTag::DeviceNotFound: return ErrorKind::DeviceNotFound;
        case ErrorTag::PermissionDenied: return ErrorKind::PermissionDenied;
        case ErrorTag::UnsupportedOsVersion: return ErrorKind::UnsupportedOsVersion;
        case ErrorTag::DeviceLost: return ErrorKind::DeviceLost;
        case ErrorTag::Backend:
        case ErrorTag::WhisperVad: return ErrorKind::Backend;
        case ErrorTag::UnsupportedFormat: return ErrorKind::UnsupportedFormat;
        case ErrorTag::NativeFormatChanged: return ErrorKind::NativeFormatChanged;
        case ErrorTag::Unsupported: return ErrorKind::Unsupported;
        case ErrorTag::AmbiguousDeviceName: return ErrorKind::AmbiguousDeviceName;
        case ErrorTag::Context:
        case ErrorTag::Multiple: break;  // root() never stops at these
    }
    return ErrorKind::Backend;
}

std::optional<Permission> Error::permission() const {
    const Error& r = root();
    if (r.tag_ == ErrorTag::PermissionDenied) return r.permission_;
    return std::nullopt;
}

std::optional<WhisperCode> Error::whisper_code() const {
    const Error& r = root();
    if (r.tag_ == ErrorTag::WhisperVad) return r.whisper_code_;
    return std::nullopt;
}

std::string Error::to_string() const {
    switch (tag_) {
        case ErrorTag::InvalidArg: return "invalid argument: " + text_;
        case ErrorTag::InvalidState: return "invalid state: " + text_;
        case ErrorTag::DeviceNotFound: return "device not found";
        case ErrorTag::PermissionDenied: {
            std::string out(permission_display(permission_));
            out += " recording permission denied or not granted. ";
            out += permission_ == Permission::Microphone ? kMicrophoneGuidance : kSystemAudioGuidance;
            return out;
        }
        case ErrorTag::UnsupportedOsVersion: return "unsupported OS version";
        case ErrorTag::DeviceLost: return "device lost";
        case ErrorTag::Backend: return "backend error: " + text_;
        case ErrorTag::WhisperVad: {
            std::string out = "whisper VAD failed (";
            out += whisper_code_name(whisper_code_);
            out += "): ";
            out += whisper_code_description(whisper_code_);
            return out;
        }
        case ErrorTag::UnsupportedFormat: return "unsupported output format: " + text_;
        case ErrorTag::NativeFormatChanged:
            return "native input format changed from " + std::to_string(advertised_.sample_rate) + " Hz/" +
                   std::to_string(advertised_.channels) + " channels to " + std::to_string(actual_.sample_rate) +
                   " Hz/" + std::to_string(actual_.channels) + " channels; recreate the stream";
        case ErrorTag::Unsupported: return "unsupported";
        case ErrorTag::AmbiguousDeviceName: return "device selection is ambiguous; select a unique device";
        case ErrorTag::Context: return source_->to_string() + " " + context_.to_string();
        case ErrorTag::Multiple: {
            std::string out = group_->primary().to_string();
            for (const Error* s : group_->secondary()) {
                // Whisper-VAD failures stay in the group but are not shown.
                if (s->root().tag_ == ErrorTag::WhisperVad) continue;
                out += "; related failure: ";
                out += s->to_string();
            }
            return out;
        }
    }
    return {};
}

bool Error::operator==(const Error& o) const {
    if (tag_ != o.tag_) return false;
    switch (tag_) {
        case ErrorTag::InvalidArg:
        case ErrorTag::InvalidState:
        case ErrorTag::Backend:
        case ErrorTag::UnsupportedFormat: return text_ == o.text_;
        case ErrorTag::PermissionDenied: return permission_ == o.permission_ && text_ == o.text_;
        case ErrorTag::WhisperVad: return whisper_code_ == o.whisper_code_;
        case ErrorTag::NativeFormatChanged: return advertised_ == o.advertised_ && actual_ == o.actual_;
        case ErrorTag::Context: return context_ == o.context_ && *source_ == *o.source_;
        case ErrorTag::Multiple: return *group_ == *o.group_;
        default: return true;
    }
}

ErrorGroup::ErrorGroup(Error primary, Error first_secondary, std::vector<Error> remaining_secondary)
    : primary_(std::move(primary)),
      first_secondary_(std::move(first_secondary)),
      remaining_secondary_(std::move(remaining_secondary)) {}

std::vector<const Error*> ErrorGroup::secondary() const {
    std::vector<const Error*> out;
    out.reserve(1 + remaining_secondary_.size());
    out.push_back(&first_secondary_);
    for (const Error& e : remaining_secondary_) out.push_back(&e);
    return out;
}

std::optional<Error> combine_failures(std::vector<Error> errors) {
    if (errors.empty()) return std::nullopt;
    if (errors.size() == 1) return std::move(errors.front());
    Error first = std::move(errors[0]);
    Error second = std::move(errors[1]);
    errors.erase(errors.begin(), errors.begin() + 2);
    return Error::multiple(ErrorGroup(std::move(first), std::move(second), std::move(errors)));
}

Result<void> ShutdownReport::result() const {
    std::optional<size_t> chosen;  // index into cleanup_errors when no primary
    if (!primary) {
        for (size_t i = 0; i < cleanup_errors.size(); ++i) {
            if (cleanup_errors[i].root().tag() != ErrorTag::WhisperVad) {
                chosen = i;
                break;
            }
        }
        if (!chosen) return {};
    }
    std::vector<Error> all;
    all.reserve(cleanup_errors.size() + 1);
    all.push_back(primary ? *primary : cleanup_errors[*chosen]);
    for (size_t i = 0; i < cleanup_errors.size(); ++i) {
        if (chosen && i == *chosen) continue;
        all.push_back(cleanup_errors[i]);
    }
    return fail(*combine_failures(std::move(all)));
}

}  // namespace tonvik
