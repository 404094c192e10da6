// The keyword arguments shared by open() and Stream.switch_source(): their
// conversion from Python values, the stream configuration they describe and
// the integrated addons (speech detection) they request.
// Every function returns nothing with a Python error set on failure.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "python/binding/args.hpp"
#include "python/binding/python.hpp"
#include "speech/vad.hpp"

namespace tonvik::py {

// The parameters of switch_source, in order; open() adds whisper_vad.
inline constexpr Param kCaptureParams[] = {
    {"kind", true},
    {"device_id", false, true},
    {"process_id", false, true},
    {"mode", false, true},
    {"exclude_self", false, true},
    {"exclude_pids", false, true},
    {"output_rate", false, true},
    {"output_channels", false, true},
    {"chunk_ms", false, true},
    {"gain", false, true},
    {"mic_device_id", false, true},
    {"system_device_id", false, true},
    {"mic_gain", false, true},
    {"system_gain", false, true},
    {"vad", false, true},
    {"denoise", false, true},
};
inline constexpr size_t kCaptureParamCount = std::size(kCaptureParams);

// The arguments after conversion; `kind`, `mode` and `exclude_pids` are
// parsed later, in the documented validation order.
struct CaptureArgs {
    std::string kind;
    std::optional<std::string> device_id;
    std::optional<uint32_t> process_id;
    std::string mode = "include";
    bool exclude_self = false;
    PyObject* exclude_pids = nullptr;  // borrowed; null or None: none
    uint32_t output_rate = 48000;
    uint16_t output_channels = 2;
    uint32_t chunk_ms = 20;
    float gain = 1.0f;
    std::optional<std::string> mic_device_id;
    std::optional<std::string> system_device_id;
    float mic_gain = 1.0f;
    float system_gain = 1.0f;
    PyObject* vad = nullptr;  // borrowed dict, or null when not given / None
    bool denoise = false;
};

// Converts the bound arguments (`bound` as filled by bind_args for
// kCaptureParams; null where not given).
std::optional<CaptureArgs> convert_capture_args(std::span<PyObject* const> bound);

// The excluded process ids, in the given order.
std::optional<std::vector<uint32_t>> parse_exclude_pids(PyObject* obj);

// The stream configuration: chunk_ms, then kind, then mode are checked.
std::optional<StreamConfig> build_stream_config(const CaptureArgs& args, std::vector<uint32_t> exclude_pids);

// The integrated addons run on the polling thread for a stream with the
// given output format. Noise suppression is not among them: the engine's
// intake thread denoises (Stream::set_denoise); `denoise` only has the
// output format checked here.
struct Addons {
    std::optional<Vad> vad;
};
std::optional<Addons> build_addons(const CaptureArgs& args, uint32_t output_rate, uint16_t output_channels);

}  // namespace tonvik::py
