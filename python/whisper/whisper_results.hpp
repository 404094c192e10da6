// Result classes of the whisper VAD API: WhisperSpeechSegment (a final
// segment in milliseconds) and FrameProbabilities (the per-frame speech
// probabilities of a detector's last call).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "python/binding/ref.hpp"
#include "whisper/whisper_speech_segment.hpp"

namespace tonvik::py {

// The classes (borrowed; made once per process), or null with an error set.
PyTypeObject* whisper_speech_segment_type();
PyTypeObject* frame_probabilities_type();

// New instances, or null with an error set.
Ref wrap_speech_segment(WhisperSpeechSegment segment);
Ref speech_segments_to_py(std::span<const WhisperSpeechSegment> segments);
Ref wrap_frame_probabilities(uint64_t first_frame_index, std::vector<float> values);

}  // namespace tonvik::py
