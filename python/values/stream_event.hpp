// StreamEvent: a stream notification, converted from the engine's Event.
#pragma once

#include "core/event.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

PyTypeObject* stream_event_type();

// The event as a new StreamEvent, or null with an error set. The text
// payloads of permission-pending, silence and capture-error events are not
// passed on: those events get fixed messages.
Ref wrap_stream_event(const Event& event);

}  // namespace tonvik::py
