// Values of the evaluator: element types, fixed shapes and owned tensors.
// Only float32 flows through a running graph; int64 appears in constants
// that parameterise operators (shapes, pads, slice bounds).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vad/onnx/error.hpp"
#include "vad/onnx/model_proto.hpp"

namespace tonvik::onnx {

enum class DType : uint8_t { Float32, Int64 };

const char* dtype_name(DType t);

using Shape = std::vector<int64_t>;

// Number of elements of a shape, or an error when a dimension is negative or
// the product does not fit comfortably in memory.
OnnxResult<size_t> element_count(const Shape& shape);
// The same, for shapes already checked.
size_t volume(const Shape& shape);
std::string shape_text(const Shape& shape);

struct Tensor {
    DType dtype = DType::Float32;
    Shape shape;
    std::vector<float> f;    // elements when dtype is Float32
    std::vector<int64_t> i;  // elements when dtype is Int64

    size_t size() const { return dtype == DType::Float32 ? f.size() : i.size(); }

    static Tensor floats(Shape shape, std::vector<float> values);
    static Tensor ints(Shape shape, std::vector<int64_t> values);
};

// Decodes a TensorProto into a tensor, checking its type and that its data
// matches its dimensions.
OnnxResult<Tensor> tensor_from_proto(const proto::TensorProto& t);

// What is known of a value before running: its element type and fixed shape,
// and its contents when they do not depend on the graph's inputs.
struct Fact {
    DType dtype = DType::Float32;
    Shape shape;
    std::shared_ptr<const Tensor> konst;
};

}  // namespace tonvik::onnx
