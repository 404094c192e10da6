// Integer microphone samples to f32: signed 16-bit x·2^-15, unsigned 16-bit
// (x − 32768)·2^-15, signed 32-bit x·2^-31.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonvik::mic {

inline float i16_to_f32(int16_t x) { return float(x) * 0x1p-15f; }
inline float u16_to_f32(uint16_t x) { return float(int32_t(x) - 32768) * 0x1p-15f; }
inline float i32_to_f32(int32_t x) { return static_cast<float>(double(x) * 0x1p-31); }

template <class T, float (*Convert)(T)>
void convert_samples(const T* in, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Convert(in[i]);
}

}  // namespace tonvik::mic
