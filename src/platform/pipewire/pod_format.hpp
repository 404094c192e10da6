// Raw-audio format parameters: the f32 format tonvik asks PipeWire for, and
// reading the fields of a format PipeWire offers or negotiated.
#pragma once

#include <cstdint>

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tonvik::pipewire {

// The value of each raw-audio field a Format or EnumFormat parameter holds;
// for a choice its default. 0 when the field is absent.
struct AudioFields {
    uint32_t media_subtype = 0;
    uint32_t sample_format = 0;  // SPA_AUDIO_FORMAT_*
    uint32_t rate = 0;
    uint32_t channels = 0;
};

AudioFields read_audio_fields(const spa_pod* param);

// An EnumFormat parameter for interleaved f32 at exactly this rate and
// channel count (positions MONO, or FL FR).
const spa_pod* build_f32_format(spa_pod_builder& builder, uint32_t rate, uint16_t channels);

// Whether a negotiated format delivers what native_format() announced:
// interleaved f32 at the same rate and channel count. More than two channels
// is UnsupportedFormat, another rate or count NativeFormatChanged.
Result<void> check_negotiated_format(NativeFormat advertised, const AudioFields& negotiated);

}  // namespace tonvik::pipewire
