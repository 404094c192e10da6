// Reading and checking the native format of a process tap.
#pragma once

#include "core/error.hpp"
#include "core/types.hpp"
#include "macos/core_audio.hpp"

namespace tonvik::macos {

// The tap's 'tfmt' as (rate, channels); only complete native-endian f32 PCM
// frames at an integer rate with one or two channels are accepted.
Result<NativeFormat> tap_native_format(CoreAudioServices& audio, AudioObjectID tap);

// The checks of tap_native_format on an already-read description.
Result<NativeFormat> check_tap_format(const AudioStreamBasicDescription& d, uint32_t size);

}  // namespace tonvik::macos
