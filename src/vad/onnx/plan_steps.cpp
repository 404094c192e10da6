#include "vad/onnx/plan_steps.hpp"

#include <algorithm>

namespace tonvik::onnx::steps {

void ConcatStep::run(float* a) const {
    size_t outer = 1;
    for (size_t ax = 0; ax < axis_; ++ax) outer *= static_cast<size_t>(shapes_[0][ax]);
    float* out = a + out_;
    for (size_t o = 0; o < outer; ++o) {
        for (size_t k = 0; k < ins_.size(); ++k) {
            size_t run = 1;
            for (size_t ax = axis_; ax < shapes_[k].size(); ++ax) run *= static_cast<size_t>(shapes_[k][ax]);
            std::memcpy(out, a + ins_[k] + o * run, run * sizeof(float));
            out += run;
        }
    }
}

void BinaryStep::run(float* a) const {
    const float* l = a + lhs_;
    const float* r = a + rhs_;
    float* o = a + out_;
    for (size_t k = 0; k < n_; ++k)
        o[k] = apply_binary(fn_, l[lt_.empty() ? k : lt_[k]], r[rt_.empty() ? k : rt_[k]]);
}

void ReduceMeanStep::run(float* a) const {
    float* o = a + out_;
    const float* in = a + in_;
    std::fill(o, o + out_count_, 0.0f);
    for (size_t k = 0; k < table_.size(); ++k) o[table_[k]] += in[k];
    const float count = static_cast<float>(table_.size() / out_count_);
    for (size_t k = 0; k < out_count_; ++k) o[k] /= count;
}

ConvCore ConvCore::make(const ConvParams& p, const Shape& x, const Shape& y) {
    ConvCore c;
    const auto& w = *p.weight;
    const size_t m = static_cast<size_t>(w.shape[0]), ch = static_cast<size_t>(w.shape[1]);
    const size_t k = static_cast<size_t>(w.shape[2]);
    const int64_t len = x[2];
    c.batch = static_cast<size_t>(x[0]);
    c.in_size = ch * static_cast<size_t>(len);
    c.out_channels = m;
    c.positions = static_cast<size_t>(y[2]);
    c.stride = static_cast<size_t>(p.stride);
    // Taps that only ever meet padding contribute nothing: leave them out.
    std::vector<size_t> taps;
    bool touches_padding = false;
    for (size_t tap = 0; tap < k; ++tap) {
        bool used = false;
        for (size_t t = 0; t < c.positions; ++t) {
            const int64_t pos = static_cast<int64_t>(t) * p.stride - p.pad_begin + static_cast<int64_t>(tap);
            if (pos >= 0 && pos < len) used = true;
            else touches_padding = true;
        }
        if (used) taps.push_back(tap);
    }
    c.cols = ch * taps.size();
    c.in_place = ch == 1 && !touches_padding && p.pad_begin == 0;
    std::vector<float> packed(m * c.cols);
    for (size_t row = 0; row < m; ++row)
        for (size_t ci = 0; ci < ch; ++ci)
            for (size_t j = 0; j < taps.size(); ++j)
                packed[row * c.cols + ci * taps.size() + j] = w.f[(row * ch + ci) * k + taps[j]];
    c.weights = kernels::pack_matrix(packed.data(), m, c.cols, p.bias ? p.bias->f.data() : nullptr);
    if (!c.in_place) {
        c.im2col.resize(c.positions * c.cols);
        for (size_t t = 0; t < c.positions; ++t)
            for (size_t ci = 0; ci < ch; ++ci)
                for (size_t j = 0; j < taps.size(); ++j) {
                    const int64_t pos = static_cast<int64_t>(t) * p.stride - p.pad_begin + static_cast<int64_t>(taps[j]);
                    c.im2col[t * c.cols + ci * taps.size() + j] =
                        pos >= 0 && pos < len ? static_cast<int32_t>(ci * static_cast<size_t>(len) + static_cast<size_t>(pos)) : -1;
                }
    }
    return c;
}

void ConvCore::run_item(float* arena, const float* x, float* out, bool relu) const {
    if (in_place) {
        kernels::gemm(weights, x, stride, positions, out, positions, 1, relu);
    } else {
        float* cols_buf = arena + col_buffer;
        gather(x, im2col, 0.0f, cols_buf);
        kernels::gemm(weights, cols_buf, cols, positions, out, positions, 1, relu);
    }
}

void ConvStep::run(float* a) const {
    for (size_t b = 0; b < core_.batch; ++b)
        core_.run_item(a, a + in_ + b * core_.in_size, a + out_ + b * core_.out_channels * core_.positions, relu_);
}

void StftStep::run(float* a) const {
    const size_t n = bins_ * core_.positions;
    for (size_t b = 0; b < core_.batch; ++b) {
        float* temp = a + temp_;
        core_.run_item(a, a + in_ + b * core_.in_size, temp, false);
        kernels::magnitude(temp, temp + n, n, a + out_ + b * n);
    }
}

LstmStep::LstmStep(const LstmParams& p, const Shape& x, Buffers b)
    : seq_(static_cast<size_t>(x[0])),
      batch_(static_cast<size_t>(x[1])),
      input_(static_cast<size_t>(x[2])),
      hidden_(static_cast<size_t>(p.hidden)),
      b_(b) {
    const size_t rows = 4 * hidden_, cols = input_ + hidden_;
    std::vector<float> w(rows * cols);
    std::vector<float> bias(rows, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
        std::copy_n(p.w->f.data() + r * input_, input_, w.data() + r * cols);
        std::copy_n(p.r->f.data() + r * hidden_, hidden_, w.data() + r * cols + input_);
        if (p.b) bias[r] = p.b->f[r] + p.b->f[rows + r];
    }
    weights_ = kernels::pack_matrix(w.data(), rows, cols, bias.data());
}

void LstmStep::run(float* a) const {
    float* h = a + b_.yh;
    float* c = a + b_.yc;
    const size_t state = batch_ * hidden_;
    if (b_.h0 == kNone) std::fill(h, h + state, 0.0f);
    else std::memcpy(h, a + b_.h0, state * sizeof(float));
    if (b_.c0 == kNone) std::fill(c, c + state, 0.0f);
    else std::memcpy(c, a + b_.c0, state * sizeof(float));
    float* column = a + b_.column;
    float* gates = a + b_.gates;
    for (size_t t = 0; t < seq_; ++t) {
        for (size_t n = 0; n < batch_; ++n) {
            float* hn = h + n * hidden_;
            float* cn = c + n * hidden_;
            std::memcpy(column, a + b_.x + (t * batch_ + n) * input_, input_ * sizeof(float));
            std::memcpy(column + input_, hn, hidden_ * sizeof(float));
            kernels::gemm(weights_, column, 0, 1, gates, 1, 0, false);
            kernels::lstm_cell(gates, cn, hidden_, hn, cn);
            std::memcpy(a + b_.y + (t * batch_ + n) * hidden_, hn, hidden_ * sizeof(float));
        }
    }
}

}  // namespace tonvik::onnx::steps
