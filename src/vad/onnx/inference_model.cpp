#include "vad/onnx/inference_model.hpp"

#include <unordered_map>

namespace tonvik::onnx {
namespace {

constexpr int64_t kMinOpset = 13;
constexpr int64_t kMaxOpset = 17;

std::string declared_type_text(const proto::ValueInfoProto& v) {
    if (!v.is_tensor) return "a non-tensor type";
    std::string out = v.elem_type == proto::kFloat   ? "float32"
                      : v.elem_type == proto::kInt64 ? "int64"
                                                     : "element type " + std::to_string(v.elem_type);
    if (!v.has_shape) return out + " of unknown shape";
    out += " [";
    for (size_t k = 0; k < v.dims.size(); ++k) {
        if (k) out += ", ";
        out += v.dims[k].value ? std::to_string(*v.dims[k].value) : v.dims[k].param.empty() ? "?" : v.dims[k].param;
    }
    return out + "]";
}

// The fact of a declared input when its type and every dimension are fixed.
std::optional<Fact> fixed_fact(const proto::ValueInfoProto& v) {
    if (!v.is_tensor || !v.has_shape) return std::nullopt;
    Fact f;
    if (v.elem_type == proto::kFloat) f.dtype = DType::Float32;
    else if (v.elem_type == proto::kInt64) f.dtype = DType::Int64;
    else return std::nullopt;
    for (const auto& d : v.dims) {
        if (!d.value || *d.value < 0) return std::nullopt;
        f.shape.push_back(*d.value);
    }
    return f;
}

// Decodes the value of an ONNX Constant node.
OnnxResult<Tensor> constant_value(const proto::NodeProto& n) {
    if (n.attributes.size() != 1) return onnx_fail("Constant node needs exactly one value attribute");
    const auto& a = n.attributes[0];
    if (a.name == "value" && a.t) return tensor_from_proto(*a.t);
    if (a.name == "value_float") return Tensor::floats({}, {a.f});
    if (a.name == "value_floats") return Tensor::floats({static_cast<int64_t>(a.floats.size())}, a.floats);
    if (a.name == "value_int") return Tensor::ints({}, {a.i});
    if (a.name == "value_ints") return Tensor::ints({static_cast<int64_t>(a.ints.size())}, a.ints);
    return onnx_fail("unsupported Constant attribute " + quoted(a.name));
}

}  // namespace

OnnxResult<InferenceModel> InferenceModel::parse(std::span<const uint8_t> bytes) {
    auto parsed = proto::parse_model(bytes);
    if (!parsed) return fail(std::move(parsed).error());
    proto::ModelProto& m = *parsed;
    InferenceModel model;

    bool found = false;
    for (const auto& id : m.opsets) {
        if (id.domain.empty() || id.domain == "ai.onnx") {
            model.opset_ = id.version;
            found = true;
        }
    }
    if (!found) return onnx_fail("the model imports no operator set of the default domain");
    if (model.opset_ < kMinOpset || model.opset_ > kMaxOpset)
        return onnx_fail("unsupported operator set version " + std::to_string(model.opset_) + " (supported: " +
                         std::to_string(kMinOpset) + " to " + std::to_string(kMaxOpset) + ")");
    proto::GraphProto& g = m.graph;
    if (g.has_sparse_initializers) return onnx_fail("sparse initializers are not supported");

    std::unordered_map<std::string, Outlet> values;
    auto define = [&](const std::string& name, Outlet o) -> OnnxStatus {
        if (name.empty()) return {};
        if (!values.emplace(name, o).second) return onnx_fail("value " + quoted(name) + " is defined twice");
        return {};
    };

    for (const auto& init : g.initializers) {
        auto t = tensor_from_proto(init);
        if (!t) return fail(std::move(t).error().wrap("initializer " + quoted(init.name)));
        InferenceNode n;
        n.name = init.name;
        n.op = "Const";
        n.output_names = {init.name};
        n.value = std::make_shared<const Tensor>(std::move(*t));
        auto st = define(init.name, {model.nodes_.size(), 0});
        if (!st) return fail(std::move(st).error());
        model.nodes_.push_back(std::move(n));
    }
    for (const auto& in : g.inputs) {
        if (values.count(in.name)) continue;  // an initializer listed as an input (IR < 4)
        if (in.name.empty()) return onnx_fail("a graph input has no name");
        InferenceNode n;
        n.name = in.name;
        n.op = "Source";
        n.output_names = {in.name};
        n.fact = fixed_fact(in);
        n.declared = in;
        auto st = define(in.name, {model.nodes_.size(), 0});
        if (!st) return fail(std::move(st).error());
        model.inputs_.push_back({model.nodes_.size(), 0});
        model.nodes_.push_back(std::move(n));
    }
    for (auto& pn : g.nodes) {
        InferenceNode n;
        n.name = pn.name;
        auto where = [&] { return pn.op_type + " node " + quoted(pn.name); };
        if (pn.op_type == "Constant" && (pn.domain.empty() || pn.domain == "ai.onnx")) {
            if (pn.outputs.size() != 1) return onnx_fail(where() + " must have one output");
            auto t = constant_value(pn);
            if (!t) return fail(std::move(t).error().wrap(where()));
            n.op = "Const";
            n.value = std::make_shared<const Tensor>(std::move(*t));
        } else {
            if (!pn.domain.empty() && pn.domain != "ai.onnx")
                return onnx_fail(where() + " is in the unsupported domain " + quoted(pn.domain));
            n.op = pn.op_type;
            for (const auto& input : pn.inputs) {
                if (input.empty()) {
                    n.inputs.push_back(kAbsent);
                    continue;
                }
                auto it = values.find(input);
                if (it == values.end())
                    return onnx_fail(where() + " reads " + quoted(input) + ", which no earlier node produces");
                n.inputs.push_back(it->second);
            }
            n.attributes = std::move(pn.attributes);
        }
        n.output_names = pn.outputs;
        for (size_t slot = 0; slot < pn.outputs.size(); ++slot) {
            auto st = define(pn.outputs[slot], {model.nodes_.size(), slot});
            if (!st) return fail(std::move(st).error());
        }
        model.nodes_.push_back(std::move(n));
    }
    for (const auto& out : g.outputs) {
        auto it = values.find(out.name);
        if (it == values.end()) return onnx_fail("graph output " + quoted(out.name) + " is not produced by the graph");
        model.outputs_.push_back(it->second);
    }
    model.declared_ = std::move(g.outputs);
    for (auto& v : g.value_infos) model.declared_.push_back(std::move(v));
    return model;
}

const std::string* InferenceModel::outlet_label(Outlet o) const {
    if (o.node >= nodes_.size()) return nullptr;
    const auto& names = nodes_[o.node].output_names;
    if (o.slot >= names.size() || names[o.slot].empty()) return nullptr;
    return &names[o.slot];
}

OnnxStatus InferenceModel::set_input_fact(size_t position, DType dtype, Shape shape) {
    if (position >= inputs_.size())
        return onnx_fail("no input at position " + std::to_string(position) + " (the model has " +
                         std::to_string(inputs_.size()) + ")");
    auto& node = nodes_[inputs_[position].node];
    auto count = element_count(shape);
    if (!count) return fail(std::move(count).error());
    // The declaration in the model must admit the new fact: same element
    // type, same rank, and every fixed dimension equal.
    const auto& d = node.declared;
    bool fits = d.is_tensor && d.elem_type == (dtype == DType::Float32 ? proto::kFloat : proto::kInt64);
    if (fits && d.has_shape) {
        fits = d.dims.size() == shape.size();
        for (size_t k = 0; fits && k < shape.size(); ++k)
            fits = !d.dims[k].value || *d.dims[k].value == shape[k];
    }
    if (!fits)
        return onnx_fail("input " + quoted(node.name) + " is declared as " + declared_type_text(d) +
                         ", which does not admit " + dtype_name(dtype) + " " + shape_text(shape));
    node.fact = Fact{dtype, std::move(shape), nullptr};
    return {};
}

}  // namespace tonvik::onnx
