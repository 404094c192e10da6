#include "vad/onnx/kernels.hpp"

#include <algorithm>
#include <cmath>

#include "core/simd.hpp"
#include "vad/onnx/kernels_body.hpp"

// This file is also the portable variant of the hot kernels
// (kernels_body.hpp); the public entry points call the variant chosen for
// this processor.
namespace tonvik::onnx::kernels {

const HotKernels kHotKernelsPortable = kBodyKernels;

PackedMatrix pack_matrix(const float* w, size_t rows, size_t cols, const float* bias) {
    PackedMatrix p;
    p.rows = rows;
    p.cols = cols;
    p.blocks = (rows + kBlock - 1) / kBlock;
    p.data.assign(p.blocks * cols * kBlock, 0.0f);
    p.bias.assign(p.blocks * kBlock, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
        float* dst = p.data.data() + (r / kBlock) * cols * kBlock + r % kBlock;
        for (size_t n = 0; n < cols; ++n) dst[n * kBlock] = w[r * cols + n];
        if (bias) p.bias[r] = bias[r];
    }
    return p;
}

namespace {

const HotKernels& hot() {
    static const HotKernels* const chosen =
        simd_pick<const HotKernels*>(&kHotKernelsPortable, TONVIK_SIMD_VARIANT(kHotKernelsAvx2),
                                     TONVIK_SIMD_VARIANT(kHotKernelsAvx512));
    return *chosen;
}

}  // namespace

void gemm(const PackedMatrix& w, const float* x, size_t x_stride, size_t count, float* out, size_t out_row_stride,
          size_t out_col_stride, bool relu) {
    const PackedView view{w.data.data(), w.bias.data(), w.rows, w.cols, w.blocks};
    hot().gemm(view, x, x_stride, count, out, out_row_stride, out_col_stride, relu);
}

void lstm_cell(float* gates, const float* c_prev, size_t hidden, float* h, float* c) {
    hot().lstm_cell(gates, c_prev, hidden, h, c);
}

void sigmoid(const float* in, size_t n, float* out) { hot().sigmoid(in, n, out); }

void tanh(const float* in, size_t n, float* out) { hot().tanh(in, n, out); }

void relu(const float* in, size_t n, float* out) {
    for (size_t k = 0; k < n; ++k) out[k] = std::max(in[k], 0.0f);
}

void sqrt(const float* in, size_t n, float* out) {
    for (size_t k = 0; k < n; ++k) out[k] = std::sqrt(in[k]);
}

float exp_approx(float x) { return exp_inline(x); }

}  // namespace tonvik::onnx::kernels
