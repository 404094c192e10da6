// The hot kernels' bodies, compiled once per instruction-set level: the
// portable variant in kernels.cpp, the x86-64-v3 and -v4 variants in
// kernels_avx2.cpp and kernels_avx512.cpp (see core/simd.hpp). Everything
// here has internal linkage and calls no inline library function, so that
// no out-of-line copy built for one level can be linked into another's
// callers; the matrix comes in as raw pointers for the same reason.
#pragma once

#include <cstdint>
#include <cstring>

#include "vad/onnx/kernels.hpp"
#include "vad/onnx/kernels_variants.hpp"

#define TONVIK_INLINE inline __attribute__((always_inline))

namespace tonvik::onnx::kernels {
namespace {

TONVIK_INLINE float relu_of(float v) { return v < 0.0f ? 0.0f : v; }

// Tile heights (blocks of 8 rows) for 1 to 4 input vectors: 8 to 12
// accumulators, which fit the 16 vector registers of AVX2 with room for the
// weights.
constexpr int kTileT1 = 8, kTileT2 = 4, kTileT3 = 3, kTileT4 = 3;

// Eight floats, the width of one AVX register; on narrower machines the
// compiler splits each operation.
typedef float v8f __attribute__((vector_size(32)));

// Accumulates a tile of R blocks (8 rows each) against T input vectors.
template <int R, int T>
TONVIK_INLINE void gemm_tile(const PackedView& w, size_t block, const float* x, size_t x_stride, float* out,
                             size_t out_row_stride, size_t out_col_stride, bool relu) {
    const size_t cols = w.cols;
    const float* wb = w.data + block * cols * kBlock;
    // The bias is added after the products: starting from it would round
    // every small product against its magnitude.
    v8f acc[R][T];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) acc[r][t] = v8f{};
    for (size_t n = 0; n < cols; ++n) {
        v8f wv[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) std::memcpy(&wv[r], wb + (r * cols + n) * kBlock, sizeof(v8f));
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
            const float xv = x[t * x_stride + n];
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) acc[r][t] += wv[r] * xv;
        }
    }
    for (int r = 0; r < R; ++r) {
        const size_t row0 = (block + r) * kBlock;
        const size_t lanes = kBlock < w.rows - row0 ? kBlock : w.rows - row0;
        const float* bias = w.bias + row0;
        for (int t = 0; t < T; ++t) {
            float* o = out + row0 * out_row_stride + t * out_col_stride;
            for (size_t l = 0; l < lanes; ++l) {
                const float v = acc[r][t][l] + bias[l];
                o[l * out_row_stride] = relu ? relu_of(v) : v;
            }
        }
    }
}

// Runs the tiles over every block for a fixed number of input vectors. A
// tile of R blocks keeps R * T accumulators live: enough independent
// multiply-adds to hide their latency, few enough to stay in registers. The
// last tile takes whatever blocks remain, so that it too has several chains.
template <int T, int R>
TONVIK_INLINE void gemm_tail(const PackedView& w, size_t block, size_t left, const float* x, size_t x_stride,
                             float* out, size_t out_row_stride, size_t out_col_stride, bool relu) {
    if constexpr (R > 0) {
        if (left == R) gemm_tile<R, T>(w, block, x, x_stride, out, out_row_stride, out_col_stride, relu);
        else gemm_tail<T, R - 1>(w, block, left, x, x_stride, out, out_row_stride, out_col_stride, relu);
    }
}

template <int T>
TONVIK_INLINE void gemm_columns(const PackedView& w, const float* x, size_t x_stride, float* out,
                                size_t out_row_stride, size_t out_col_stride, bool relu) {
    constexpr int R = T == 1 ? kTileT1 : T == 2 ? kTileT2 : T == 3 ? kTileT3 : kTileT4;
    size_t block = 0;
    for (; block + R <= w.blocks; block += R)
        gemm_tile<R, T>(w, block, x, x_stride, out, out_row_stride, out_col_stride, relu);
    if (block < w.blocks)
        gemm_tail<T, R - 1>(w, block, w.blocks - block, x, x_stride, out, out_row_stride, out_col_stride, relu);
}

TONVIK_INLINE float exp_inline(float x) {
    // exp(x) = 2^n * exp(r), n = round(x / ln 2), |r| <= ln(2) / 2; exp(r)
    // by a degree-6 polynomial (Cephes' expf coefficients).
    // Clamped so that 2^n stays a normal float; NaN clamps too (every
    // comparison with it is false) and is given back at the end.
    const float input = x;
    x = x > -87.0f ? (x < 88.0f ? x : 88.0f) : -87.0f;
    const float shifter = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    const float n = (x * 1.44269504088896341f + shifter) - shifter;
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float e = p * r * r + r + 1.0f;
    const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const float result = e * scale;
    return input == input ? result : input;
}

TONVIK_INLINE float sigmoid_inline(float x) { return 1.0f / (1.0f + exp_inline(-x)); }
TONVIK_INLINE float tanh_inline(float x) { return 2.0f / (1.0f + exp_inline(-2.0f * x)) - 1.0f; }

void gemm_body(const PackedView& w, const float* x, size_t x_stride, size_t count, float* out, size_t out_row_stride,
               size_t out_col_stride, bool relu) {
    while (count > 0) {
        const size_t t = count < 4 ? count : 4;
        switch (t) {
            case 1: gemm_columns<1>(w, x, x_stride, out, out_row_stride, out_col_stride, relu); break;
            case 2: gemm_columns<2>(w, x, x_stride, out, out_row_stride, out_col_stride, relu); break;
            case 3: gemm_columns<3>(w, x, x_stride, out, out_row_stride, out_col_stride, relu); break;
            default: gemm_columns<4>(w, x, x_stride, out, out_row_stride, out_col_stride, relu); break;
        }
        x += t * x_stride;
        out += t * out_col_stride;
        count -= t;
    }
}

void lstm_cell_body(float* gates, const float* c_prev, size_t hidden, float* h, float* c) {
    // Separate simple passes: each one vectorises on its own.
    for (size_t k = 0; k < 3 * hidden; ++k) gates[k] = sigmoid_inline(gates[k]);
    for (size_t k = 3 * hidden; k < 4 * hidden; ++k) gates[k] = tanh_inline(gates[k]);
    const float* i = gates;
    const float* o = gates + hidden;
    const float* f = gates + 2 * hidden;
    const float* g = gates + 3 * hidden;
    for (size_t j = 0; j < hidden; ++j) c[j] = f[j] * c_prev[j] + i[j] * g[j];
    for (size_t j = 0; j < hidden; ++j) h[j] = o[j] * tanh_inline(c[j]);
}

void sigmoid_body(const float* in, size_t n, float* out) {
    for (size_t k = 0; k < n; ++k) out[k] = sigmoid_inline(in[k]);
}

void tanh_body(const float* in, size_t n, float* out) {
    for (size_t k = 0; k < n; ++k) out[k] = tanh_inline(in[k]);
}

// This translation unit's variant.
constexpr HotKernels kBodyKernels{&gemm_body, &lstm_cell_body, &sigmoid_body, &tanh_body};

}  // namespace
}  // namespace tonvik::onnx::kernels
