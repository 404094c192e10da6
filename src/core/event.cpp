#include "core/event.hpp"

namespace tonvik {

std::string_view event_type_str(EventTag tag) {
    switch (tag) {
        case EventTag::ChunkDropped: return "chunkDropped";
        case EventTag::Stalled: return "stalled";
        case EventTag::Recovered: return "recovered";
        case EventTag::PermissionDenied: return "permissionDenied";
        case EventTag::PermissionPending: return "permissionPending";
        case EventTag::SilenceWhileSourceActive: return "silenceWhileSourceActive";
        case EventTag::DeviceLost: return "deviceLost";
        case EventTag::Error: return "error";
        case EventTag::TerminalError: return "terminalError";
        case EventTag::RecoverableError: return "recoverableError";
        case EventTag::ShutdownError: return "shutdownError";
        case EventTag::AudioLoss: return "audioLoss";
        case EventTag::Clipped: return "clipped";
        case EventTag::PermissionGranted: return "permissionGranted";
    }
    return "";
}

}  // namespace tonvik
