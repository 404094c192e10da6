#include "macos/tap_format.hpp"

#include <cmath>

#include "macos/os_status.hpp"
#include "macos/properties.hpp"

namespace tonvik::macos {

Result<NativeFormat> check_tap_format(const AudioStreamBasicDescription& d, uint32_t size) {
    if (size != sizeof(AudioStreamBasicDescription)) {
        return fail(Error::unsupported_format("native format description has an invalid size"));
    }
    if (!std::isfinite(d.sample_rate) || d.sample_rate <= 0 || d.channels_per_frame == 0) {
        return fail(Error::invalid_arg("native rate and channels must be positive"));
    }
    if (std::floor(d.sample_rate) != d.sample_rate || d.sample_rate > 4294967295.0 || d.channels_per_frame > 2) {
        return fail(Error::unsupported_format("native input must use an integer rate and at most two channels"));
    }
    const bool non_interleaved = (d.format_flags & format_flags::kIsNonInterleaved) != 0;
    const uint32_t frame_bytes = non_interleaved ? 4 : 4 * d.channels_per_frame;
    const bool f32 = d.format_id == kFormatLinearPcm &&
                     (d.format_flags & (format_flags::kIsFloat | format_flags::kIsBigEndian)) ==
                         format_flags::kIsFloat &&
                     d.bits_per_channel == 32 && d.frames_per_packet == 1 && d.bytes_per_frame == frame_bytes &&
                     d.bytes_per_packet == frame_bytes;
    if (!f32) {
        return fail(Error::unsupported_format("native input must contain complete native-endian f32 PCM frames"));
    }
    return NativeFormat{static_cast<uint32_t>(d.sample_rate), static_cast<uint16_t>(d.channels_per_frame)};
}

Result<NativeFormat> tap_native_format(CoreAudioServices& audio, AudioObjectID tap) {
    auto r = read_property<AudioStreamBasicDescription>(audio, tap, {selector::kTapFormat});
    if (r.status != 0) {
        return fail(map_os_status_at(Operation::Start, "AudioObjectGetPropertyData(TapFormat)", r.status));
    }
    return check_tap_format(r.value, r.size);
}

}  // namespace tonvik::macos
