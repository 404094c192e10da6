// The evaluator's operators against straightforward reference computations,
// its fusions against the unfused graph, and the graphs it must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "onnx_builder.hpp"
#include "run_model.hpp"
#include "vad/onnx/kernels.hpp"

using namespace tonvik;
using namespace tonvik::test;

namespace {

std::vector<float> ramp(size_t n, float scale = 1.0f, float offset = 0.0f) {
    std::vector<float> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = offset + scale * static_cast<float>(k);
    return v;
}

std::vector<float> noise(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// One-node graph y = op(x, constants...) with x of the given shape.
std::vector<uint8_t> unary_graph(const std::string& op, const std::vector<int64_t>& x_shape,
                                 const std::vector<int64_t>& y_shape, std::vector<Msg> constants = {},
                                 std::vector<std::string> extra_inputs = {}, std::vector<Msg> attrs = {}) {
    std::vector<std::string> inputs{"x"};
    inputs.insert(inputs.end(), extra_inputs.begin(), extra_inputs.end());
    constants.push_back(node(op, inputs, {"y"}, "op", attrs));
    return model(graph(constants, {value_info("x", x_shape)}, {value_info("y", y_shape)}));
}

std::vector<double> ramp_d(size_t n) {
    std::vector<double> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<double>(k);
    return v;
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " at " << k;
}

}  // namespace

TEST(OnnxOps, DataMovement) {
    const auto x = ramp(10);  // [2, 5]
    struct Case {
        const char* name;
        std::vector<uint8_t> model;
        std::vector<double> want;
    };
    const Case cases[] = {
        {"reflect pad", unary_graph("Pad", {2, 5}, {2, 8}, {constant("p", int_tensor({4}, {0, 1, 0, 2}))}, {"p"},
                                    {attr_string("mode", "reflect")}),
         {1, 0, 1, 2, 3, 4, 3, 2, 6, 5, 6, 7, 8, 9, 8, 7}},
        {"edge pad", unary_graph("Pad", {2, 5}, {3, 6}, {constant("p", int_tensor({4}, {1, 0, 0, 1}))}, {"p"},
                                 {attr_string("mode", "edge")}),
         {0, 1, 2, 3, 4, 4, 0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 9}},
        {"constant pad", unary_graph("Pad", {2, 5}, {2, 6}, {constant("p", int_tensor({4}, {0, 1, 0, 0})), constant("v", tensor({}, {-1}))},
                                     {"p", "v"}),
         {-1, 0, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9}},
        {"slice with negative bounds and step 2",
         unary_graph("Slice", {2, 5}, {2, 2},
                     {constant("s", int_tensor({1}, {-4})), constant("e", int_tensor({1}, {1000})),
                      constant("a", int_tensor({1}, {1})), constant("st", int_tensor({1}, {2}))},
                     {"s", "e", "a", "st"}),
         {1, 3, 6, 8}},
        {"slice with negative step",
         unary_graph("Slice", {2, 5}, {1, 2},
                     {constant("s", int_tensor({2}, {-1, 4})), constant("e", int_tensor({2}, {-2, 0})),
                      constant("a", int_tensor({2}, {0, 1})), constant("st", int_tensor({2}, {-1, -2}))},
                     {"s", "e", "a", "st"}),
         {9, 7}},
        {"squeeze and unsqueeze",
         unary_graph("Unsqueeze", {2, 5}, {2, 1, 5}, {constant("a", int_tensor({1}, {-2}))}, {"a"}), ramp_d(10)},
        {"reshape with -1 and 0", unary_graph("Reshape", {2, 5}, {2, 5, 1}, {constant("s", int_tensor({3}, {0, -1, 1}))}, {"s"}),
         ramp_d(10)},
        {"flatten", unary_graph("Flatten", {2, 5}, {1, 10}, {}, {}, {attr_int("axis", 0)}), ramp_d(10)},
        {"concat with a constant", unary_graph("Concat", {2, 5}, {2, 6}, {constant("c", tensor({2, 1}, {-1, -2}))}, {"c"},
                                               {attr_int("axis", 1)}),
         {0, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9, -2}},
        {"reduce mean keeping dims", unary_graph("ReduceMean", {2, 5}, {2, 1}, {}, {}, {attr_ints("axes", {-1})}), {2, 7}},
        {"broadcast add", unary_graph("Add", {2, 5}, {2, 5}, {constant("c", tensor({2, 1}, {10, 20}))}, {"c"}),
         {10, 11, 12, 13, 14, 25, 26, 27, 28, 29}},
        {"pow 2", unary_graph("Pow", {2, 5}, {2, 5}, {constant("e", tensor({}, {2}))}, {"e"}),
         {0, 1, 4, 9, 16, 25, 36, 49, 64, 81}},
    };
    for (const auto& c : cases) {
        auto r = run_model(c.model, {x});
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_text();
        expect_near_all(r->outputs[0], c.want, 0.0, c.name);
    }
}

// Conv (1-D, strides, pads, bias, fused ReLU) against a direct sum in double.
TEST(OnnxOps, ConvolutionMatchesDirectSum) {
    struct Case {
        int64_t c_in, c_out, len, k, stride, pad_b, pad_e;
        bool relu;
    };
    const Case cases[] = {
        {1, 10, 40, 8, 4, 0, 0, false},  // windows read in place
        {3, 9, 7, 3, 1, 1, 1, true},     // rows not a multiple of 8
        {5, 17, 4, 3, 2, 1, 1, true},    // a tap that only meets padding at some positions
        {4, 16, 1, 3, 1, 1, 1, false},   // a single position: only the centre tap is live
        {2, 33, 20, 5, 3, 2, 0, false},  // more than four output positions
    };
    for (const auto& c : cases) {
        const auto w = noise(static_cast<size_t>(c.c_out * c.c_in * c.k), 1, 0.5f);
        const auto b = noise(static_cast<size_t>(c.c_out), 2, 0.5f);
        const auto x = noise(static_cast<size_t>(c.c_in * c.len), 3);
        const int64_t out_len = (c.len + c.pad_b + c.pad_e - c.k) / c.stride + 1;
        std::vector<Msg> nodes = {constant("w", tensor({c.c_out, c.c_in, c.k}, w)), constant("b", tensor({c.c_out}, b)),
                                  node("Conv", {"x", "w", "b"}, {c.relu ? "c" : "y"}, "conv",
                                       {attr_ints("pads", {c.pad_b, c.pad_e}), attr_ints("strides", {c.stride}),
                                        attr_ints("kernel_shape", {c.k})})};
        if (c.relu) nodes.push_back(node("Relu", {"c"}, {"y"}, "relu"));
        const auto bytes =
            model(graph(nodes, {value_info("x", {1, c.c_in, c.len})}, {value_info("y", {1, c.c_out, out_len})}));
        std::vector<double> want;
        for (int64_t o = 0; o < c.c_out; ++o)
            for (int64_t t = 0; t < out_len; ++t) {
                double acc = b[o];
                for (int64_t i = 0; i < c.c_in; ++i)
                    for (int64_t j = 0; j < c.k; ++j) {
                        const int64_t pos = t * c.stride - c.pad_b + j;
                        if (pos >= 0 && pos < c.len) acc += double(w[(o * c.c_in + i) * c.k + j]) * x[i * c.len + pos];
                    }
                want.push_back(c.relu ? std::max(acc, 0.0) : acc);
            }
        for (bool optimize : {false, true}) {
            auto r = run_model(bytes, {x}, optimize);
            ASSERT_TRUE(r.ok()) << r.error().full_text();
            expect_near_all(r->outputs[0], want, 1e-5, "conv");
        }
    }
}

// The STFT magnitude fusion gives exactly what the unfused graph gives.
TEST(OnnxOps, StftMagnitudeFusionIsExact) {
    const int64_t bins = 9, k = 16, len = 64, stride = 8;
    const auto basis = noise(static_cast<size_t>(2 * bins * k), 4);
    const int64_t frames = (len - k) / stride + 1;
    auto bytes = model(graph(
        {constant("w", tensor({2 * bins, 1, k}, basis)), node("Conv", {"x", "w"}, {"c"}, "stft", {attr_ints("strides", {stride})}),
         constant("s0", int_tensor({1}, {0})), constant("s1", int_tensor({1}, {bins})), constant("s2", int_tensor({1}, {2 * bins})),
         constant("ax", int_tensor({1}, {1})), constant("two", tensor({}, {2})),
         node("Slice", {"c", "s0", "s1", "ax"}, {"re"}, "re"), node("Slice", {"c", "s1", "s2", "ax"}, {"im"}, "im"),
         node("Pow", {"im", "two"}, {"im2"}, "p1"), node("Pow", {"re", "two"}, {"re2"}, "p0"),
         node("Add", {"im2", "re2"}, {"sum"}, "add"), node("Sqrt", {"sum"}, {"y"}, "sqrt")},
        {value_info("x", {1, 1, len})}, {value_info("y", {1, bins, frames})}));
    const auto x = noise(static_cast<size_t>(len), 5);
    auto plain = run_model(bytes, {x}, false);
    auto fused = run_model(bytes, {x}, true);
    ASSERT_TRUE(plain.ok()) << plain.error().full_text();
    ASSERT_TRUE(fused.ok()) << fused.error().full_text();
    EXPECT_EQ(plain->outputs[0], fused->outputs[0]);

    auto m = onnx::InferenceModel::parse(bytes);
    auto typed = m->into_typed();
    ASSERT_TRUE(typed->simplify().ok());
    ASSERT_TRUE(typed->optimize().ok());
    size_t stft = 0;
    for (const auto& n : typed->nodes) stft += n.kind == onnx::OpKind::StftMagnitude;
    EXPECT_EQ(stft, 1u);
    EXPECT_EQ(typed->nodes.size(), 2u);  // the input and the fused node
}

// ONNX LSTM (gates i, o, f, c) against a direct computation in double, over
// a two-step sequence with initial states.
TEST(OnnxOps, LstmMatchesReference) {
    const int64_t in = 5, h = 8, seq = 2;
    const auto w = noise(static_cast<size_t>(4 * h * in), 6, 0.6f);
    const auto r = noise(static_cast<size_t>(4 * h * h), 7, 0.6f);
    const auto b = noise(static_cast<size_t>(8 * h), 8, 0.6f);
    const auto x = noise(static_cast<size_t>(seq * in), 9, 2.0f);
    const auto h0 = noise(static_cast<size_t>(h), 10);
    const auto c0 = noise(static_cast<size_t>(h), 11);
    auto bytes = model(graph({constant("W", tensor({1, 4 * h, in}, w)), constant("R", tensor({1, 4 * h, h}, r)),
                              constant("B", tensor({1, 8 * h}, b)),
                              node("LSTM", {"x", "W", "R", "B", "", "h0", "c0"}, {"y", "yh", "yc"}, "lstm",
                                   {attr_int("hidden_size", h)})},
                             {value_info("x", {seq, 1, in}), value_info("h0", {1, 1, h}), value_info("c0", {1, 1, h})},
                             {value_info("y", {seq, 1, 1, h}), value_info("yh", {1, 1, h}), value_info("yc", {1, 1, h})}));
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    std::vector<double> hs(h0.begin(), h0.end()), cs(c0.begin(), c0.end()), ys;
    for (int64_t t = 0; t < seq; ++t) {
        std::vector<double> g(4 * h);
        for (int64_t row = 0; row < 4 * h; ++row) {
            double acc = b[row] + b[4 * h + row];
            for (int64_t i = 0; i < in; ++i) acc += double(w[row * in + i]) * x[t * in + i];
            for (int64_t j = 0; j < h; ++j) acc += double(r[row * h + j]) * hs[j];
            g[row] = acc;
        }
        for (int64_t j = 0; j < h; ++j) {
            cs[j] = sig(g[2 * h + j]) * cs[j] + sig(g[j]) * std::tanh(g[3 * h + j]);
            hs[j] = sig(g[h + j]) * std::tanh(cs[j]);
        }
        ys.insert(ys.end(), hs.begin(), hs.end());
    }
    auto got = run_model(bytes, {x, h0, c0});
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    expect_near_all(got->outputs[0], ys, 2e-6, "Y");
    expect_near_all(got->outputs[1], hs, 2e-6, "Y_h");
    expect_near_all(got->outputs[2], cs, 2e-6, "Y_c");
}

TEST(OnnxKernels, ExpSigmoidAndTanhStayWithinAFewUlp) {
    for (float x = -87.0f; x < 88.0f; x += 0.01234f) {
        const double want = std::exp(double(x));
        EXPECT_NEAR(onnx::kernels::exp_approx(x) / want, 1.0, 3e-7) << x;
    }
    const auto x = ramp(4001, 0.01f, -20.0f);
    std::vector<float> s(x.size()), t(x.size());
    onnx::kernels::sigmoid(x.data(), x.size(), s.data());
    onnx::kernels::tanh(x.data(), x.size(), t.data());
    for (size_t k = 0; k < x.size(); ++k) {
        EXPECT_NEAR(s[k], 1.0 / (1.0 + std::exp(-double(x[k]))), 1.5e-7) << x[k];
        EXPECT_NEAR(t[k], std::tanh(double(x[k])), 2.5e-7) << x[k];
    }
    float big[] = {-1000.0f, 1000.0f};
    onnx::kernels::sigmoid(big, 2, s.data());
    EXPECT_LT(s[0], 1e-37f);
    EXPECT_EQ(s[1], 1.0f);
    // NaN passes through, so that a damaged signal shows in the results.
    const float nan = std::nanf("");
    EXPECT_TRUE(std::isnan(onnx::kernels::exp_approx(nan)));
    onnx::kernels::sigmoid(&nan, 1, s.data());
    onnx::kernels::tanh(&nan, 1, t.data());
    EXPECT_TRUE(std::isnan(s[0]));
    EXPECT_TRUE(std::isnan(t[0]));
}

// Graphs the evaluator cannot compute exactly are refused with a reason.
TEST(OnnxOps, RefusesWhatItCannotEvaluate) {
    auto conv = [&](std::vector<Msg> attrs, std::vector<int64_t> w_shape = {2, 2, 3}) {
        const auto w = noise(static_cast<size_t>(w_shape[0] * w_shape[1] * w_shape[2]), 1);
        return model(graph({constant("w", tensor(w_shape, w)), node("Conv", {"x", "w"}, {"y"}, "c", attrs)},
                           {value_info("x", {1, 2, 6})}, {value_info("y", {-1, -1, -1})}));
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> model;
        const char* message;
    };
    const Case cases[] = {
        {"unknown operator", unary_graph("Gather", {2, 5}, {5}, {constant("i", int_tensor({}, {1}))}, {"i"}),
         "unsupported operator \"Gather\""},
        {"unknown attribute", unary_graph("Relu", {2, 5}, {2, 5}, {}, {}, {attr_int("alpha", 1)}),
         "unsupported attribute \"alpha\""},
        {"grouped conv", conv({attr_int("group", 2)}, {2, 1, 3}), "grouped convolutions are not supported"},
        {"dilated conv", conv({attr_ints("dilations", {2})}), "dilated convolutions are not supported"},
        {"2-D conv", model(graph({constant("w", tensor({1, 1, 1, 1}, {1})), node("Conv", {"x", "w"}, {"y"}, "c")},
                                 {value_info("x", {1, 1, 2, 2})}, {value_info("y", {1, 1, 2, 2})})),
         "only 1-D convolutions are supported"},
        {"weights from the input", model(graph({node("Conv", {"x", "x"}, {"y"}, "c")}, {value_info("x", {1, 1, 1})},
                                               {value_info("y", {1, 1, 1})})),
         "the weights must be a constant"},
        {"symbolic input shape", unary_graph("Relu", {-1, 5}, {-1, 5}), "has no fixed shape"},
        {"int64 input", model(graph({node("Identity", {"x"}, {"y"}, "i")}, {value_info("x", {2}, 7)}, {value_info("y", {2}, 7)})),
         "must be float32"},
        {"newer operator set", model(graph({node("Relu", {"x"}, {"y"}, "r")}, {value_info("x", {2})}, {value_info("y", {2})}), 18),
         "unsupported operator set version 18"},
        {"reverse LSTM",
         model(graph({constant("W", tensor({1, 4, 1}, {1, 1, 1, 1})), constant("R", tensor({1, 4, 1}, {1, 1, 1, 1})),
                      node("LSTM", {"x", "W", "R"}, {"y"}, "l", {attr_int("hidden_size", 1), attr_string("direction", "reverse")})},
                     {value_info("x", {1, 1, 1})}, {value_info("y", {1, 1, 1, 1})})),
         "only forward LSTMs are supported"},
        {"wrong declared shape", unary_graph("Relu", {2, 5}, {5, 2}), "is declared as [5, 2] but computes to [2, 5]"},
        {"dangling input", model(graph({node("Relu", {"z"}, {"y"}, "r")}, {value_info("x", {2})}, {value_info("y", {2})})),
         "reads \"z\", which no earlier node produces"},
        {"negative pads", unary_graph("Pad", {2, 5}, {2, 4}, {constant("p", int_tensor({4}, {0, -1, 0, 0}))}, {"p"}),
         "negative pads are not supported"},
    };
    for (const auto& c : cases) {
        auto st = load_model(c.model);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.error().full_text().find(c.message), std::string::npos)
            << c.name << ": " << st.error().full_text();
    }
}

// The plan checks what it is given at run time.
TEST(OnnxOps, PlanRejectsWrongInputs) {
    auto bytes = unary_graph("Relu", {2, 5}, {2, 5});
    auto m = onnx::InferenceModel::parse(bytes);
    auto typed = m->into_typed();
    auto plan = onnx::Plan::build(*typed);
    ASSERT_TRUE(plan.ok());
    auto scratch = (*plan)->make_scratch();
    std::vector<float> data(10);
    const int64_t good[] = {2, 5}, bad[] = {5, 2};
    onnx::TensorView out[1];
    onnx::TensorView wrong_shape[] = {onnx::TensorView::of(data.data(), bad)};
    EXPECT_FALSE((*plan)->run(scratch, wrong_shape, out).ok());
    EXPECT_FALSE((*plan)->run(scratch, {}, out).ok());
    onnx::TensorView right[] = {onnx::TensorView::of(data.data(), good)};
    EXPECT_TRUE((*plan)->run(scratch, right, out).ok());
}
