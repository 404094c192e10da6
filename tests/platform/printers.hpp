// Readable failure messages for the engine's value types in GoogleTest.
#pragma once

#include <ostream>

#include "core/error.hpp"
#include "core/event.hpp"

namespace tonvik {

inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.to_string() << '"'; }

inline void PrintTo(const Event& e, std::ostream* os) {
    *os << event_type_str(e.tag());
    switch (e.tag()) {
        case EventTag::TerminalError:
        case EventTag::RecoverableError:
        case EventTag::ShutdownError: *os << "(" << e.error_payload().to_string() << ")"; break;
        case EventTag::PermissionDenied:
        case EventTag::PermissionPending:
        case EventTag::SilenceWhileSourceActive: *os << "(" << e.detail() << ")"; break;
        default: break;
    }
}

}  // namespace tonvik
