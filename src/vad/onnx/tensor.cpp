#include "vad/onnx/tensor.hpp"

#include <cstring>
#include <limits>

namespace tonvik::onnx {

namespace {
// No tensor of this evaluator comes near this many elements; the bound keeps
// hostile dimensions from turning into huge allocations.
constexpr uint64_t kMaxElements = uint64_t{1} << 24;
}  // namespace

const char* dtype_name(DType t) { return t == DType::Float32 ? "float32" : "int64"; }

OnnxResult<size_t> element_count(const Shape& shape) {
    uint64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) return onnx_fail("negative dimension in shape " + shape_text(shape));
        if (d != 0 && n > kMaxElements / static_cast<uint64_t>(d))
            return onnx_fail("shape " + shape_text(shape) + " is too large");
        n *= static_cast<uint64_t>(d);
    }
    return static_cast<size_t>(n);
}

size_t volume(const Shape& shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
}

std::string shape_text(const Shape& shape) {
    std::string out = "[";
    for (size_t k = 0; k < shape.size(); ++k) {
        if (k) out += ", ";
        out += std::to_string(shape[k]);
    }
    return out + "]";
}

Tensor Tensor::floats(Shape shape, std::vector<float> values) {
    Tensor t;
    t.dtype = DType::Float32;
    t.shape = std::move(shape);
    t.f = std::move(values);
    return t;
}

Tensor Tensor::ints(Shape shape, std::vector<int64_t> values) {
    Tensor t;
    t.dtype = DType::Int64;
    t.shape = std::move(shape);
    t.i = std::move(values);
    return t;
}

OnnxResult<Tensor> tensor_from_proto(const proto::TensorProto& p) {
    if (p.external) return onnx_fail("tensor " + quoted(p.name) + " keeps its data outside the model");
    auto count = element_count(p.dims);
    if (!count) return fail(std::move(count).error().wrap("tensor " + quoted(p.name)));
    const size_t n = *count;
    auto size_error = [&](size_t got) {
        return onnx_fail("tensor " + quoted(p.name) + " of shape " + shape_text(p.dims) + " holds " +
                         std::to_string(got) + " elements");
    };
    switch (p.data_type) {
        case proto::kFloat: {
            std::vector<float> v;
            if (p.has_raw_data) {
                if (p.raw_data.size() != n * sizeof(float)) return size_error(p.raw_data.size() / sizeof(float));
                v.resize(n);
                if (n) std::memcpy(v.data(), p.raw_data.data(), n * sizeof(float));
            } else {
                if (p.float_data.size() != n) return size_error(p.float_data.size());
                v = p.float_data;
            }
            return Tensor::floats(p.dims, std::move(v));
        }
        case proto::kInt64:
        case proto::kInt32: {
            std::vector<int64_t> v;
            if (p.has_raw_data) {
                const size_t width = p.data_type == proto::kInt64 ? 8 : 4;
                if (p.raw_data.size() != n * width) return size_error(p.raw_data.size() / width);
                v.resize(n);
                for (size_t k = 0; k < n; ++k) {
                    if (width == 8) {
                        std::memcpy(&v[k], p.raw_data.data() + 8 * k, 8);
                    } else {
                        int32_t x;
                        std::memcpy(&x, p.raw_data.data() + 4 * k, 4);
                        v[k] = x;
                    }
                }
            } else {
                if (p.int_data.size() != n) return size_error(p.int_data.size());
                v = p.int_data;
                if (p.data_type == proto::kInt32)
                    for (auto& x : v) x = static_cast<int32_t>(x);
            }
            return Tensor::ints(p.dims, std::move(v));
        }
        default:
            return onnx_fail("tensor " + quoted(p.name) + " has unsupported element type " +
                             std::to_string(p.data_type));
    }
}

}  // namespace tonvik::onnx
