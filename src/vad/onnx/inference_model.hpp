// The editable graph of an ONNX model as it was parsed: nodes with their ONNX
// operator names, attributes and names, graph inputs as source nodes named
// after the inputs, graph outputs as outlets labelled with their ONNX names.
// Input facts can be declared, node names changed, and the whole turned into
// a typed graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vad/onnx/model_proto.hpp"
#include "vad/onnx/typed_model.hpp"

namespace tonvik::onnx {

struct InferenceNode {
    std::string name;
    std::string op;  // the ONNX operator, "Source" for a graph input, "Const" for a constant
    std::vector<Outlet> inputs;
    std::vector<std::string> output_names;  // ONNX names of the outputs ("" when not produced)
    std::vector<proto::AttributeProto> attributes;
    std::shared_ptr<const Tensor> value;  // Const
    // Source: the element type and shape declared for the input, when fixed
    // (by the model or by set_input_fact).
    std::optional<Fact> fact;
    // Source: the input as the model declares it.
    proto::ValueInfoProto declared;
};

class InferenceModel {
public:
    static OnnxResult<InferenceModel> parse(std::span<const uint8_t> bytes);

    std::vector<InferenceNode>& nodes() { return nodes_; }
    const std::vector<InferenceNode>& nodes() const { return nodes_; }
    const std::vector<Outlet>& inputs() const { return inputs_; }
    const std::vector<Outlet>& outputs() const { return outputs_; }
    // The ONNX name of an outlet, or nullptr when it has none.
    const std::string* outlet_label(Outlet o) const;
    int64_t opset_version() const { return opset_; }

    // Declares the element type and fixed shape of input `position`; fails
    // when the model declares the input differently.
    OnnxStatus set_input_fact(size_t position, DType dtype, Shape shape);

    OnnxResult<TypedModel> into_typed() const;

private:
    std::vector<InferenceNode> nodes_;
    std::vector<Outlet> inputs_;
    std::vector<Outlet> outputs_;
    // Shapes the model declares for intermediate values and outputs, checked
    // against the computed facts.
    std::vector<proto::ValueInfoProto> declared_;
    int64_t opset_ = 0;
};

}  // namespace tonvik::onnx
