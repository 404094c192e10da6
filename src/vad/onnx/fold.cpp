#include "vad/onnx/fold.hpp"

#include <cmath>

#include "vad/onnx/kernels.hpp"
#include "vad/onnx/layout.hpp"

namespace tonvik::onnx {

float apply_binary(BinaryFn fn, float a, float b) {
    switch (fn) {
        case BinaryFn::Add: return a + b;
        case BinaryFn::Sub: return a - b;
        case BinaryFn::Mul: return a * b;
        case BinaryFn::Div: return a / b;
    }
    return 0;
}

void apply_pow(float exponent, const float* in, size_t n, float* out) {
    // Small integer exponents as products, like other runtimes, so that the
    // common square matches them exactly.
    if (exponent == 2.0f) {
        for (size_t k = 0; k < n; ++k) out[k] = in[k] * in[k];
    } else if (exponent == 1.0f) {
        for (size_t k = 0; k < n; ++k) out[k] = in[k];
    } else if (exponent == 0.5f) {
        kernels::sqrt(in, n, out);
    } else {
        for (size_t k = 0; k < n; ++k) out[k] = std::pow(in[k], exponent);
    }
}

void apply_unary(UnaryFn fn, const float* in, size_t n, float* out) {
    switch (fn) {
        case UnaryFn::Sqrt: kernels::sqrt(in, n, out); break;
        case UnaryFn::Relu: kernels::relu(in, n, out); break;
        case UnaryFn::Sigmoid: kernels::sigmoid(in, n, out); break;
        case UnaryFn::Tanh: kernels::tanh(in, n, out); break;
    }
}

namespace {

template <class T>
const T* data_of(const Tensor& t);
template <>
const float* data_of<float>(const Tensor& t) { return t.f.data(); }
template <>
const int64_t* data_of<int64_t>(const Tensor& t) { return t.i.data(); }

template <class T>
Tensor make(const Shape& shape, std::vector<T> values) {
    if constexpr (std::is_same_v<T, float>) return Tensor::floats(shape, std::move(values));
    else return Tensor::ints(shape, std::move(values));
}

template <class T>
Tensor fold_layout(const TypedNode& node, const std::vector<const Tensor*>& in) {
    const Shape& out_shape = node.outputs[0].shape;
    std::vector<T> out(volume(out_shape));
    const T* src = data_of<T>(*in[0]);
    switch (node.kind) {
        case OpKind::Reshape:
            std::copy(src, src + out.size(), out.begin());
            break;
        case OpKind::Slice:
            gather(src, slice_table(in[0]->shape, std::get<SliceParams>(node.params), out_shape), T{}, out.data());
            break;
        case OpKind::Pad: {
            const auto& p = std::get<PadParams>(node.params);
            gather(src, pad_table(in[0]->shape, p, out_shape), static_cast<T>(p.value), out.data());
            break;
        }
        default: {  // Concat
            std::vector<const T*> ptrs;
            std::vector<Shape> shapes;
            for (const Tensor* t : in) {
                ptrs.push_back(data_of<T>(*t));
                shapes.push_back(t->shape);
            }
            concat(ptrs, shapes, std::get<ConcatParams>(node.params).axis, out.data());
        }
    }
    return make<T>(out_shape, std::move(out));
}

}  // namespace

OnnxResult<std::optional<std::vector<Tensor>>> fold_node(const TypedNode& node,
                                                         const std::vector<const Tensor*>& in) {
    const Shape& out_shape = node.outputs.empty() ? Shape{} : node.outputs[0].shape;
    const size_t n = volume(out_shape);
    std::vector<Tensor> result;
    switch (node.kind) {
        case OpKind::Reshape:
        case OpKind::Slice:
        case OpKind::Pad:
        case OpKind::Concat:
            if (in[0]->dtype == DType::Int64) result.push_back(fold_layout<int64_t>(node, in));
            else result.push_back(fold_layout<float>(node, in));
            break;
        case OpKind::Unary: {
            std::vector<float> out(n);
            apply_unary(std::get<UnaryFn>(node.params), in[0]->f.data(), n, out.data());
            result.push_back(Tensor::floats(out_shape, std::move(out)));
            break;
        }
        case OpKind::Pow: {
            std::vector<float> out(n);
            apply_pow(std::get<PowParams>(node.params).exponent, in[0]->f.data(), n, out.data());
            result.push_back(Tensor::floats(out_shape, std::move(out)));
            break;
        }
        case OpKind::Binary: {
            const auto ta = broadcast_table(in[0]->shape, out_shape);
            const auto tb = broadcast_table(in[1]->shape, out_shape);
            std::vector<float> out(n);
            const auto fn = std::get<BinaryFn>(node.params);
            for (size_t k = 0; k < n; ++k) out[k] = apply_binary(fn, in[0]->f[ta[k]], in[1]->f[tb[k]]);
            result.push_back(Tensor::floats(out_shape, std::move(out)));
            break;
        }
        case OpKind::ReduceMean: {
            const auto table = reduce_table(in[0]->shape, std::get<ReduceParams>(node.params));
            std::vector<float> out(n, 0.0f);
            for (size_t k = 0; k < table.size(); ++k) out[table[k]] += in[0]->f[k];
            const float count = n ? static_cast<float>(table.size() / n) : 1.0f;
            for (auto& v : out) v /= count;
            result.push_back(Tensor::floats(out_shape, std::move(out)));
            break;
        }
        default:
            return std::optional<std::vector<Tensor>>{};
    }
    return std::optional<std::vector<Tensor>>{std::move(result)};
}

}  // namespace tonvik::onnx
