#include "macos/core_audio.hpp"

namespace tonvik::macos {

AudioStreamBasicDescription float_pcm_format(double rate, uint32_t channels, bool non_interleaved) {
    AudioStreamBasicDescription d;
    d.sample_rate = rate;
    d.format_id = kFormatLinearPcm;
    d.format_flags = format_flags::kIsFloat | format_flags::kIsPacked |
                     (non_interleaved ? format_flags::kIsNonInterleaved : 0u);
    d.bytes_per_frame = non_interleaved ? 4 : 4 * channels;
    d.bytes_per_packet = d.bytes_per_frame;
    d.frames_per_packet = 1;
    d.channels_per_frame = channels;
    d.bits_per_channel = 32;
    return d;
}

}  // namespace tonvik::macos
