// The arithmetic of the evaluator: a packed matrix product for convolutions
// and LSTM gates, the LSTM cell, elementwise functions. These loops carry
// nearly all of the per-frame cost; they are written for the compiler's
// vectoriser (fixed-size register tiles, unit-stride inner loops) and built
// with -O3, with x86-64-v3 (AVX2, FMA) and -v4 (AVX-512) variants chosen at
// run time where the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tonvik::onnx::kernels {

// std::allocator with cache-line alignment, for weights and scratch buffers.
template <class T>
struct AlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const { return true; }
};
using AlignedFloats = std::vector<float, AlignedAllocator<float>>;

// Rows per block of a packed matrix: one 8-lane vector of outputs.
inline constexpr size_t kBlock = 8;

// A rows x cols matrix (plus a bias per row) stored block by block: each
// block of 8 consecutive rows is laid out column by column, so the kernel
// streams through it with unit stride and produces 8 outputs per vector.
struct PackedMatrix {
    size_t rows = 0, cols = 0, blocks = 0;
    AlignedFloats data;  // blocks * cols * kBlock
    AlignedFloats bias;  // blocks * kBlock, zero padded
};

// Packs a row-major matrix; `bias` may be null (zeros).
PackedMatrix pack_matrix(const float* w, size_t rows, size_t cols, const float* bias);

// For each of `count` input vectors x_t = x + t * x_stride (cols values each):
//   out[r * out_row_stride + t * out_col_stride] = f(bias[r] + sum_n W[r][n] * x_t[n])
// with f the identity or ReLU.
void gemm(const PackedMatrix& w, const float* x, size_t x_stride, size_t count, float* out,
          size_t out_row_stride, size_t out_col_stride, bool relu);

// One LSTM step from the pre-activation gates (i, o, f, c blocks of `hidden`):
//   c = sigmoid(f) * c_prev + sigmoid(i) * tanh(c~);  h = sigmoid(o) * tanh(c)
// The gates are overwritten by their activations. c may be c_prev.
void lstm_cell(float* gates, const float* c_prev, size_t hidden, float* h, float* c);

// out[k] = sqrt(re[k]^2 + im[k]^2), rounding each step like the separate
// Pow, Add and Sqrt operators it replaces (kernels_exact.cpp).
void magnitude(const float* re, const float* im, size_t n, float* out);

void sigmoid(const float* in, size_t n, float* out);
void tanh(const float* in, size_t n, float* out);
void relu(const float* in, size_t n, float* out);
void sqrt(const float* in, size_t n, float* out);

// exp(x) to within 2 ulp for x in [-87, 88] (saturating outside; NaN gives
// NaN), the building block of sigmoid and tanh above.
float exp_approx(float x);

}  // namespace tonvik::onnx::kernels
