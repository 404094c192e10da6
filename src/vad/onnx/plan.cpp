#include "vad/onnx/plan.hpp"

#include <cstring>

#include "vad/onnx/plan_steps.hpp"

namespace tonvik::onnx {

size_t TensorView::element_count() const {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
}

OnnxResult<std::span<const float>> TensorView::as_f32() const {
    if (dtype != DType::Float32) return onnx_fail(std::string("tensor is ") + dtype_name(dtype) + ", not float32");
    if (!data) return onnx_fail("tensor has no data");
    return std::span<const float>(static_cast<const float*>(data), element_count());
}

// Lays out the arena and turns each node into steps.
class PlanBuilder {
public:
    explicit PlanBuilder(const TypedModel& m) : m_(m), offsets_(m.nodes.size()) {}

    OnnxResult<std::shared_ptr<const Plan>> build() {
        for (size_t k = 0; k < m_.nodes.size(); ++k) {
            auto st = add_node(k);
            if (!st) return fail(std::move(st).error().wrap("node " + quoted(m_.nodes[k].name)));
        }
        for (const auto& o : m_.inputs) plan_->inputs_.push_back(slot(o));
        for (const auto& o : m_.outputs) plan_->outputs_.push_back(slot(o));
        plan_->arena_size_ = arena_;
        return std::shared_ptr<const Plan>(std::move(plan_));
    }

private:
    // Reserves n floats, 64-byte aligned.
    size_t reserve(size_t n) {
        const size_t at = arena_;
        arena_ += (n + 15) / 16 * 16;
        return at;
    }
    size_t buffer(Outlet o) const { return offsets_[o.node][o.slot]; }
    Plan::Slot slot(Outlet o) const {
        const Fact& f = m_.fact(o);
        return Plan::Slot{buffer(o), volume(f.shape), f.shape};
    }

    OnnxStatus add_node(size_t k) {
        const TypedNode& n = m_.nodes[k];
        auto& out = offsets_[k];
        // A reshape shares its input's buffer.
        if (n.kind == OpKind::Reshape) {
            out = {buffer(n.inputs[0])};
            return {};
        }
        for (const auto& f : n.outputs) out.push_back(reserve(volume(f.shape)));
        for (const auto& in : n.inputs)
            if (in.node != kAbsentNode && m_.fact(in).dtype != DType::Float32)
                return onnx_fail("reads int64 values at run time");
        auto in_shape = [&](size_t i) -> const Shape& { return m_.fact(n.inputs[i]).shape; };
        const size_t count = volume(n.outputs[0].shape);
        auto& steps = plan_->steps_;
        switch (n.kind) {
            case OpKind::Source:
                return {};
            case OpKind::Const:
                if (n.outputs[0].dtype == DType::Float32) plan_->constants_.push_back({out[0], n.outputs[0].konst});
                return {};
            case OpKind::Pad: {
                const auto& p = std::get<PadParams>(n.params);
                steps.push_back(std::make_unique<steps::Gather>(buffer(n.inputs[0]), out[0],
                                                                pad_table(in_shape(0), p, n.outputs[0].shape), p.value));
                return {};
            }
            case OpKind::Slice:
                steps.push_back(std::make_unique<steps::Gather>(
                    buffer(n.inputs[0]), out[0],
                    slice_table(in_shape(0), std::get<SliceParams>(n.params), n.outputs[0].shape), 0.0f));
                return {};
            case OpKind::Concat: {
                std::vector<size_t> ins;
                std::vector<Shape> shapes;
                for (size_t i = 0; i < n.inputs.size(); ++i) {
                    ins.push_back(buffer(n.inputs[i]));
                    shapes.push_back(in_shape(i));
                }
                steps.push_back(std::make_unique<steps::ConcatStep>(std::move(ins), std::move(shapes),
                                                                    std::get<ConcatParams>(n.params).axis, out[0]));
                return {};
            }
            case OpKind::Unary:
                steps.push_back(std::make_unique<steps::UnaryStep>(std::get<UnaryFn>(n.params), buffer(n.inputs[0]),
                                                                   out[0], count));
                return {};
            case OpKind::Pow:
                steps.push_back(std::make_unique<steps::PowStep>(std::get<PowParams>(n.params).exponent,
                                                                 buffer(n.inputs[0]), out[0], count));
                return {};
            case OpKind::Binary: {
                const Shape& os = n.outputs[0].shape;
                auto table = [&](size_t i) { return in_shape(i) == os ? IndexTable{} : broadcast_table(in_shape(i), os); };
                steps.push_back(std::make_unique<steps::BinaryStep>(std::get<BinaryFn>(n.params), buffer(n.inputs[0]),
                                                                    table(0), buffer(n.inputs[1]), table(1), out[0],
                                                                    count));
                return {};
            }
            case OpKind::ReduceMean:
                steps.push_back(std::make_unique<steps::ReduceMeanStep>(
                    buffer(n.inputs[0]), out[0], reduce_table(in_shape(0), std::get<ReduceParams>(n.params)), count));
                return {};
            case OpKind::Conv: {
                const auto& p = std::get<ConvParams>(n.params);
                auto core = steps::ConvCore::make(p, in_shape(0), n.outputs[0].shape);
                core.col_buffer = reserve(core.im2col.size());
                steps.push_back(std::make_unique<steps::ConvStep>(std::move(core), buffer(n.inputs[0]), out[0], p.relu));
                return {};
            }
            case OpKind::StftMagnitude: {
                const auto& p = std::get<StftParams>(n.params);
                const Shape& x = in_shape(0);
                Shape conv_shape{x[0], 2 * p.bins, n.outputs[0].shape[2]};
                auto core = steps::ConvCore::make(p.conv, x, conv_shape);
                core.col_buffer = reserve(core.im2col.size());
                const size_t temp = reserve(volume(conv_shape) / static_cast<size_t>(x[0]));
                steps.push_back(std::make_unique<steps::StftStep>(std::move(core), static_cast<size_t>(p.bins),
                                                                  buffer(n.inputs[0]), temp, out[0]));
                return {};
            }
            case OpKind::Lstm: {
                const auto& p = std::get<LstmParams>(n.params);
                const Shape& x = in_shape(0);
                auto optional = [&](size_t i) {
                    return n.inputs[i].node == kAbsentNode ? steps::LstmStep::kNone : buffer(n.inputs[i]);
                };
                steps::LstmStep::Buffers b{buffer(n.inputs[0]), optional(1), optional(2), out[0], out[1], out[2],
                                           reserve(static_cast<size_t>(x[2] + p.hidden)),
                                           reserve(static_cast<size_t>(4 * p.hidden))};
                steps.push_back(std::make_unique<steps::LstmStep>(p, x, b));
                return {};
            }
            case OpKind::Reshape:
                return {};
        }
        return onnx_fail("unsupported node kind");
    }

    const TypedModel& m_;
    std::unique_ptr<Plan> plan_{new Plan};
    std::vector<std::vector<size_t>> offsets_;
    size_t arena_ = 0;
};

OnnxResult<std::shared_ptr<const Plan>> Plan::build(const TypedModel& model) { return PlanBuilder(model).build(); }

PlanScratch Plan::make_scratch() const {
    kernels::AlignedFloats arena(arena_size_, 0.0f);
    for (const auto& c : constants_) std::memcpy(arena.data() + c.offset, c.value->f.data(), c.value->f.size() * sizeof(float));
    return PlanScratch(std::move(arena));
}

OnnxStatus Plan::run(PlanScratch& scratch, std::span<const TensorView> inputs, std::span<TensorView> outputs) const {
    if (inputs.size() != inputs_.size())
        return onnx_fail("expected " + std::to_string(inputs_.size()) + " inputs, got " + std::to_string(inputs.size()));
    if (outputs.size() != outputs_.size())
        return onnx_fail("expected room for " + std::to_string(outputs_.size()) + " outputs, got " +
                         std::to_string(outputs.size()));
    if (scratch.size() != arena_size_) return onnx_fail("the scratch buffers belong to another plan");
    float* arena = scratch.data();
    for (size_t k = 0; k < inputs.size(); ++k) {
        const TensorView& v = inputs[k];
        const Slot& s = inputs_[k];
        if (v.dtype != DType::Float32 || !std::equal(v.shape.begin(), v.shape.end(), s.shape.begin(), s.shape.end()))
            return onnx_fail("input " + std::to_string(k) + " must be float32 " + shape_text(s.shape) + ", got " +
                             dtype_name(v.dtype) + " " + shape_text(Shape(v.shape.begin(), v.shape.end())));
        if (!v.data) return onnx_fail("input " + std::to_string(k) + " has no data");
        std::memcpy(arena + s.offset, v.data, s.count * sizeof(float));
    }
    for (const auto& step : steps_) step->run(arena);
    for (size_t k = 0; k < outputs.size(); ++k)
        outputs[k] = TensorView{DType::Float32, outputs_[k].shape, arena + outputs_[k].offset};
    return {};
}

}  // namespace tonvik::onnx
