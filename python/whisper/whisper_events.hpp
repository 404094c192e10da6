// The whisper VAD event classes (SegmentEvent, ProvisionalSpeechStartEvent,
// ProvisionalSpeechEndEvent, ProvisionalCutEvent, EpochEndEvent,
// EpochStartEvent) and the conversions that build them. The objects are
// read-only and have no constructor, comparison or custom representation;
// EpochStartEvent only comes from a capture attachment.
#pragma once

#include <span>

#include "python/binding/ref.hpp"
#include "whisper/attached_whisper_vad_event.hpp"
#include "whisper/whisper_vad_event.hpp"

namespace tonvik::py {

// The classes (borrowed; made once per process), or null with an error set.
PyTypeObject* segment_event_type();
PyTypeObject* provisional_speech_start_event_type();
PyTypeObject* provisional_speech_end_event_type();
PyTypeObject* provisional_cut_event_type();
PyTypeObject* epoch_end_event_type();
PyTypeObject* epoch_start_event_type();

// The object of the event's kind (new), or null with an error set.
Ref event_to_py(const WhisperVadEvent& event);
Ref attached_event_to_py(const AttachedWhisperVadEvent& event);

// A new list of converted events, in order.
Ref events_to_py(std::span<const WhisperVadEvent> events);
Ref attached_events_to_py(std::span<const AttachedWhisperVadEvent> events);

}  // namespace tonvik::py
