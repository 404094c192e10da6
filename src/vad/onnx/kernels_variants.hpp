// The hot kernels of the evaluator as one table per instruction-set level;
// kernels.cpp calls the variant simd_pick chooses for this processor.
#pragma once

#include <cstddef>

namespace tonvik::onnx::kernels {

// A PackedMatrix's storage (kernels.hpp), as the kernels read it.
struct PackedView {
    const float* data = nullptr;
    const float* bias = nullptr;
    size_t rows = 0, cols = 0, blocks = 0;
};

struct HotKernels {
    void (*gemm)(const PackedView& w, const float* x, size_t x_stride, size_t count, float* out,
                 size_t out_row_stride, size_t out_col_stride, bool relu);
    void (*lstm_cell)(float* gates, const float* c_prev, size_t hidden, float* h, float* c);
    void (*sigmoid)(const float* in, size_t n, float* out);
    void (*tanh)(const float* in, size_t n, float* out);
};

extern const HotKernels kHotKernelsPortable;
extern const HotKernels kHotKernelsAvx2;    // x86-64 builds only
extern const HotKernels kHotKernelsAvx512;  // x86-64 builds only

}  // namespace tonvik::onnx::kernels
