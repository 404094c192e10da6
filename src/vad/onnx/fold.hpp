// Evaluation of operators whose inputs are all constant, at load time.
#pragma once

#include <optional>
#include <vector>

#include "vad/onnx/typed_model.hpp"

namespace tonvik::onnx {

// The outputs of `node` for constant inputs, or nullopt for the operators
// that are never folded (convolutions, LSTM: a graph computing them from
// constants runs them with the rest).
OnnxResult<std::optional<std::vector<Tensor>>> fold_node(const TypedNode& node,
                                                         const std::vector<const Tensor*>& inputs);

// Elementwise functions shared by folding and the running plan.
float apply_binary(BinaryFn fn, float a, float b);
void apply_pow(float exponent, const float* in, size_t n, float* out);
void apply_unary(UnaryFn fn, const float* in, size_t n, float* out);

}  // namespace tonvik::onnx
