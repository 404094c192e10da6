// AudioChunk (one polled chunk) and VadEvent (a speech boundary). A chunk
// keeps its samples as float32 and its events as plain values; Python
// objects are made only when an attribute is read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/types.hpp"
#include "python/binding/ref.hpp"

namespace tonvik::py {

// A speech boundary of the integrated VAD at its internal sample rate.
struct VadBoundary {
    bool is_start = false;
    uint64_t at_sample = 0;
};

// The whisper events attached to a chunk. The whisper API supplies the
// concrete events and their conversion to Python objects.
class ChunkWhisperEvents {
public:
    virtual ~ChunkWhisperEvents() = default;
    // A new list of new event objects, or null with an error set.
    virtual Ref to_list() const = 0;
};

struct ChunkValue {
    std::vector<float> data;  // interleaved, frames x channels
    uint64_t frames = 0;
    uint64_t frame_index = 0;
    int64_t pts_ns = 0;
    uint64_t seq = 0;
    uint32_t flags = 0;
    uint32_t dropped_before = 0;
    float peak = 0.0f;
    float rms = 0.0f;
    std::vector<VadBoundary> vad_events;
    // Null when the stream has no whisper attachment (whisper_vad_events is None).
    std::unique_ptr<const ChunkWhisperEvents> whisper_events;

    // The engine chunk's samples and fields; no VAD or whisper events.
    static ChunkValue from_engine(AudioChunk chunk);
};

PyTypeObject* audio_chunk_type();
PyTypeObject* vad_event_type();

// New instances, or null with an error set.
Ref wrap_audio_chunk(ChunkValue chunk);
Ref wrap_vad_event(VadBoundary event);

}  // namespace tonvik::py
