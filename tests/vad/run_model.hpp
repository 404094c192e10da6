// Runs a serialized ONNX model through the whole evaluator (parse, type,
// simplify, optionally optimise, plan) on float inputs given by position
// (zeros of the declared sizes when `inputs` is empty).
#pragma once

#include <vector>

#include "vad/onnx/inference_model.hpp"
#include "vad/onnx/plan.hpp"

namespace tonvik::test {

struct RunResult {
    std::vector<std::vector<float>> outputs;
    std::vector<onnx::Shape> shapes;
};

inline onnx::OnnxResult<RunResult> run_model(std::span<const uint8_t> bytes, const std::vector<std::vector<float>>& inputs,
                                             bool optimize = true) {
    auto model = onnx::InferenceModel::parse(bytes);
    if (!model) return fail(std::move(model).error());
    auto typed = model->into_typed();
    if (!typed) return fail(std::move(typed).error());
    if (auto st = typed->simplify(); !st) return fail(std::move(st).error());
    if (optimize)
        if (auto st = typed->optimize(); !st) return fail(std::move(st).error());
    auto plan = onnx::Plan::build(*typed);
    if (!plan) return fail(std::move(plan).error());
    std::vector<onnx::Shape> in_shapes;
    std::vector<onnx::TensorView> views;
    for (size_t k = 0; k < typed->inputs.size(); ++k) in_shapes.push_back(typed->fact(typed->inputs[k]).shape);
    std::vector<std::vector<float>> zeros;
    if (inputs.empty())
        for (const auto& s : in_shapes) zeros.emplace_back(onnx::volume(s), 0.0f);
    const auto& given = inputs.empty() ? zeros : inputs;
    for (size_t k = 0; k < given.size() && k < in_shapes.size(); ++k) {
        if (given[k].size() != onnx::volume(in_shapes[k])) return onnx::onnx_fail("test input of the wrong size");
        views.push_back(onnx::TensorView::of(given[k].data(), in_shapes[k]));
    }
    auto scratch = (*plan)->make_scratch();
    std::vector<onnx::TensorView> outs((*plan)->output_count());
    if (auto st = (*plan)->run(scratch, views, outs); !st) return fail(std::move(st).error());
    RunResult r;
    for (const auto& o : outs) {
        auto v = o.as_f32();
        r.outputs.emplace_back(v->begin(), v->end());
        r.shapes.emplace_back(o.shape.begin(), o.shape.end());
    }
    return r;
}

// Loads a model to the point where the evaluator accepts or refuses it.
inline onnx::OnnxStatus load_model(std::span<const uint8_t> bytes) {
    auto model = onnx::InferenceModel::parse(bytes);
    if (!model) return fail(std::move(model).error());
    auto typed = model->into_typed();
    if (!typed) return fail(std::move(typed).error());
    if (auto st = typed->simplify(); !st) return st;
    if (auto st = typed->optimize(); !st) return st;
    auto plan = onnx::Plan::build(*typed);
    if (!plan) return fail(std::move(plan).error());
    return {};
}

}  // namespace tonvik::test
