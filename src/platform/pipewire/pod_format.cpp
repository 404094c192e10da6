#include "platform/pipewire/pod_format.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/param/format.h>
#include <spa/pod/iter.h>

namespace tonvik::pipewire {

namespace {

// The first value of a property: the value itself, or a choice's default.
const spa_pod* first_value(const spa_pod_prop* prop) {
    uint32_t n = 0;
    uint32_t choice = 0;
    const spa_pod* v = spa_pod_get_values(&prop->value, &n, &choice);
    return n > 0 ? v : nullptr;
}

uint32_t read_id(const spa_pod* object, uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(object, nullptr, key);
    if (!prop) return 0;
    const spa_pod* v = first_value(prop);
    uint32_t id = 0;
    if (v && spa_pod_get_id(v, &id) == 0) return id;
    return 0;
}

uint32_t read_positive_int(const spa_pod* object, uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(object, nullptr, key);
    if (!prop) return 0;
    const spa_pod* v = first_value(prop);
    int32_t value = 0;
    if (v && spa_pod_get_int(v, &value) == 0 && value > 0) return uint32_t(value);
    return 0;
}

}  // namespace

AudioFields read_audio_fields(const spa_pod* param) {
    AudioFields f;
    if (param == nullptr || !spa_pod_is_object(param)) return f;
    if (read_id(param, SPA_FORMAT_mediaType) != SPA_MEDIA_TYPE_audio) return f;
    f.media_subtype = read_id(param, SPA_FORMAT_mediaSubtype);
    f.sample_format = read_id(param, SPA_FORMAT_AUDIO_format);
    f.rate = read_positive_int(param, SPA_FORMAT_AUDIO_rate);
    f.channels = read_positive_int(param, SPA_FORMAT_AUDIO_channels);
    return f;
}

const spa_pod* build_f32_format(spa_pod_builder& builder, uint32_t rate, uint16_t channels) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = channels;
    if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

Result<void> check_negotiated_format(NativeFormat advertised, const AudioFields& negotiated) {
    if (negotiated.media_subtype != SPA_MEDIA_SUBTYPE_raw || negotiated.sample_format != SPA_AUDIO_FORMAT_F32) {
        return fail(Error::unsupported_format("PipeWire negotiated a sample format other than interleaved f32"));
    }
    if (negotiated.channels > 2) {
        return fail(Error::unsupported_format("native input above two channels is unsupported"));
    }
    const NativeFormat actual{negotiated.rate, uint16_t(negotiated.channels)};
    if (actual != advertised) return fail(Error::native_format_changed(advertised, actual));
    return {};
}

}  // namespace tonvik::pipewire
