// The kernel calls a plan is made of. Each step reads and writes buffers of
// the plan's arena at offsets fixed when the plan is built.
#pragma once

#include <cstring>
#include <vector>

#include "vad/onnx/fold.hpp"
#include "vad/onnx/kernels.hpp"
#include "vad/onnx/layout.hpp"
#include "vad/onnx/plan.hpp"

namespace tonvik::onnx::steps {

using Step = Plan::Step;

// Pad and Slice: out[k] = in[table[k]] or the fill value.
class Gather final : public Step {
public:
    Gather(size_t in, size_t out, IndexTable table, float fill)
        : in_(in), out_(out), table_(std::move(table)), fill_(fill) {}
    void run(float* a) const override { gather(a + in_, table_, fill_, a + out_); }

private:
    size_t in_, out_;
    IndexTable table_;
    float fill_;
};

class ConcatStep final : public Step {
public:
    ConcatStep(std::vector<size_t> ins, std::vector<Shape> shapes, size_t axis, size_t out)
        : ins_(std::move(ins)), shapes_(std::move(shapes)), axis_(axis), out_(out) {}
    void run(float* a) const override;

private:
    std::vector<size_t> ins_;
    std::vector<Shape> shapes_;
    size_t axis_, out_;
};

class UnaryStep final : public Step {
public:
    UnaryStep(UnaryFn fn, size_t in, size_t out, size_t n) : fn_(fn), in_(in), out_(out), n_(n) {}
    void run(float* a) const override { apply_unary(fn_, a + in_, n_, a + out_); }

private:
    UnaryFn fn_;
    size_t in_, out_, n_;
};

class PowStep final : public Step {
public:
    PowStep(float exponent, size_t in, size_t out, size_t n) : exponent_(exponent), in_(in), out_(out), n_(n) {}
    void run(float* a) const override { apply_pow(exponent_, a + in_, n_, a + out_); }

private:
    float exponent_;
    size_t in_, out_, n_;
};

// Elementwise arithmetic with broadcasting through index tables (empty when
// the operand already has the output's shape).
class BinaryStep final : public Step {
public:
    BinaryStep(BinaryFn fn, size_t lhs, IndexTable lt, size_t rhs, IndexTable rt, size_t out, size_t n)
        : fn_(fn), lhs_(lhs), rhs_(rhs), out_(out), n_(n), lt_(std::move(lt)), rt_(std::move(rt)) {}
    void run(float* a) const override;

private:
    BinaryFn fn_;
    size_t lhs_, rhs_, out_, n_;
    IndexTable lt_, rt_;
};

class ReduceMeanStep final : public Step {
public:
    ReduceMeanStep(size_t in, size_t out, IndexTable table, size_t out_count)
        : in_(in), out_(out), table_(std::move(table)), out_count_(out_count) {}
    void run(float* a) const override;

private:
    size_t in_, out_;
    IndexTable table_;
    size_t out_count_;
};

// 1-D convolution as a matrix product: the weights of the taps that can
// touch the input are packed once; each output position's input window is
// gathered into a column (or read in place when it is a plain stride).
struct ConvCore {
    kernels::PackedMatrix weights;
    size_t batch = 1, in_size = 0, out_channels = 0, positions = 0;
    size_t cols = 0;       // values per input window
    bool in_place = false;  // windows are x + t * stride, no gathering
    size_t stride = 1;
    IndexTable im2col;      // positions * cols entries, -1 for padding
    size_t col_buffer = 0;  // arena offset of the gathered windows

    static ConvCore make(const ConvParams& p, const Shape& x, const Shape& y);
    // Computes one batch item into out ([out_channels][positions]).
    void run_item(float* arena, const float* x, float* out, bool relu) const;
};

class ConvStep final : public Step {
public:
    ConvStep(ConvCore core, size_t in, size_t out, bool relu) : core_(std::move(core)), in_(in), out_(out), relu_(relu) {}
    void run(float* a) const override;

private:
    ConvCore core_;
    size_t in_, out_;
    bool relu_;
};

// Convolution with 2 * bins channels, then sqrt(re^2 + im^2) per bin.
class StftStep final : public Step {
public:
    StftStep(ConvCore core, size_t bins, size_t in, size_t temp, size_t out)
        : core_(std::move(core)), bins_(bins), in_(in), temp_(temp), out_(out) {}
    void run(float* a) const override;

private:
    ConvCore core_;
    size_t bins_, in_, temp_, out_;
};

// ONNX LSTM, forward, default activations. W and R are packed side by side so
// that each step is one matrix product over [x; h].
class LstmStep final : public Step {
public:
    struct Buffers {
        size_t x, h0, c0;  // h0/c0: kNone when absent (zeros)
        size_t y, yh, yc;
        size_t column, gates;
    };
    static constexpr size_t kNone = static_cast<size_t>(-1);

    LstmStep(const LstmParams& p, const Shape& x, Buffers b);
    void run(float* a) const override;

private:
    kernels::PackedMatrix weights_;
    size_t seq_, batch_, input_, hidden_;
    Buffers b_;
};

}  // namespace tonvik::onnx::steps
