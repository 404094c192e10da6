// Helpers of SileroEngine's loading and inference, exposed for tests.
#pragma once

#include <span>
#include <string>
#include <unordered_set>

#include "core/result.hpp"
#include "vad/onnx/error.hpp"
#include "vad/onnx/plan.hpp"
#include "vad/onnx/typed_model.hpp"

namespace tonvik::silero_internal {

// Makes node names unique: walking the nodes in order, a node whose name was
// already seen is renamed "{name}#{index}" (and that name is seen too).
template <class Node>
void uniquify_typed_names(std::vector<Node>& nodes) {
    std::unordered_set<std::string> seen;
    for (size_t k = 0; k < nodes.size(); ++k) {
        if (seen.count(nodes[k].name)) nodes[k].name = nodes[k].name + "#" + std::to_string(k);
        seen.insert(nodes[k].name);
    }
}

// A graph pass may complain about duplicate node names; that alone is not a
// reason to give up on the model.
Result<void, std::string> accept_debug_duplicate_names(const onnx::OnnxStatus& outcome);

Result<std::shared_ptr<const onnx::Plan>, std::string> load_plan(const onnx::TypedModel& model);

Result<float, std::string> read_probability_output(const onnx::TensorView& output);
// A view of the 256 state values inside the output tensor.
Result<std::span<const float>, std::string> read_state_output(const onnx::TensorView& output);

}  // namespace tonvik::silero_internal
