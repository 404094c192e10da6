// Value types exchanged by every layer: stream configuration, formats,
// chunks, events, device and process descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tonvik {

class Error;

inline constexpr uint32_t kCanonicalRate = 48000;
inline constexpr uint16_t kCanonicalChannels = 2;
inline constexpr uint32_t kChunkMs = 20;
inline constexpr uint32_t kMinOutputRate = 4000;
inline constexpr uint32_t kMaxOutputRate = 384000;
inline constexpr uint64_t kDefaultRingCapacityChunks = 50;
inline constexpr uint32_t kCanonicalChunkFrames = kCanonicalRate / 50;

// Frames in one 20 ms chunk of a format (integer division: 882 at 44100 Hz).
constexpr uint64_t chunk_frames_for(uint32_t sample_rate) { return sample_rate / 50; }

enum class SourceKind : uint8_t { Mic = 0, System = 1, ProcessLoopback = 2, Mix = 3 };
enum class ProcessMode : uint8_t { Include = 0, Exclude = 1 };
enum class Permission : uint8_t { Microphone = 0, SystemAudio = 1 };
// The two lanes of a mixed capture.
enum class MixLane : uint8_t { Microphone = 0, SystemAudio = 1 };

std::string_view source_kind_str(SourceKind kind);       // "mic", "system", "process", "mix"
std::string_view process_mode_str(ProcessMode mode);     // "include", "exclude"
std::string_view permission_display(Permission p);       // "microphone", "system audio"
std::string_view permission_py_str(Permission p);        // "microphone", "systemAudio"
std::string_view mix_lane_py_str(MixLane lane);          // "microphone", "systemAudio"

struct OutputFormat {
    uint32_t sample_rate = kCanonicalRate;
    uint16_t channels = kCanonicalChannels;

    // Channel count first, then the rate; both fail as UnsupportedFormat.
    Result<void> validate() const;
    bool operator==(const OutputFormat&) const = default;
};

struct NativeFormat {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;

    bool valid() const { return sample_rate > 0 && (channels == 1 || channels == 2); }
    bool operator==(const NativeFormat&) const = default;
};

struct StreamConfig {
    SourceKind source = SourceKind::System;
    std::optional<std::string> device_id;
    std::optional<uint32_t> target_pid;
    ProcessMode mode = ProcessMode::Include;
    bool exclude_self = false;
    std::vector<uint32_t> exclude_pids;
    OutputFormat output;
    std::optional<OutputFormat> secondary;
    uint32_t chunk_ms = kChunkMs;
    uint64_t ring_capacity_chunks = kDefaultRingCapacityChunks;
    float gain = 1.0f;
    std::optional<std::string> mic_device_id;
    std::optional<std::string> system_device_id;
    float mix_mic_gain = 1.0f;
    float mix_system_gain = 1.0f;
};

namespace chunk_flags {
inline constexpr uint32_t DISCONTINUITY = 1;
inline constexpr uint32_t RECOVERED = 2;
inline constexpr uint32_t PADDING_ONLY = 4;
inline constexpr uint32_t PADDED = 8;
inline constexpr uint32_t CLIPPED = 16;
}  // namespace chunk_flags

inline constexpr uint32_t kDroppedBeforeMax = 4294967295u;

// One normalized 20 ms chunk of an output. Moved through rings, never cloned
// by the engine; its rate and channel count are those of its output.
struct AudioChunk {
    std::vector<float> data;
    uint64_t frames = 0;
    uint64_t frame_index = 0;
    int64_t pts_ns = 0;
    uint64_t seq = 0;
    uint32_t flags = 0;
    uint32_t dropped_before = 0;
    float peak = 0.0f;
    float rms = 0.0f;
    // The last chunk of a denoised output: the audio the denoiser still
    // held when the stream ended (its delay), not newly captured audio.
    bool denoiser_tail = false;
};

// A chunk of the secondary output: the same fields in the secondary format.
struct SecondaryChunk : AudioChunk {};

struct DeviceInfo {
    std::string id;
    std::string name;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    bool is_loopback = false;
    bool is_default = false;
    SourceKind source_kind = SourceKind::Mic;
    bool operator==(const DeviceInfo&) const = default;
};

struct ProcessInfo {
    std::string name;
    std::optional<std::string> executable;
    std::optional<std::string> bundle_id;
    uint32_t pid = 0;
    std::optional<bool> is_output_active;
    // Titles of the process's output streams where the platform names them
    // (PipeWire's media.name), in the order seen, without duplicates.
    std::vector<std::string> stream_titles;
    bool operator==(const ProcessInfo&) const = default;
};

}  // namespace tonvik
