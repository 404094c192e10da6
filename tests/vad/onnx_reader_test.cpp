// The protobuf/ONNX reader: what it decodes, and that malformed bytes of any
// kind end in an error, never a crash.
#include <gtest/gtest.h>

#include <random>

#include "onnx_builder.hpp"
#include "run_model.hpp"
#include "vad/embedded_model.hpp"
#include "vad/onnx/model_proto.hpp"
#include "vad/onnx/wire_reader.hpp"

using namespace tonvik;
using namespace tonvik::test;

namespace {

std::vector<uint8_t> small_model() {
    // y = Relu(Conv(x, W, b)) + 1, x [1, 2, 5]
    std::vector<float> w(3 * 2 * 3);
    for (size_t k = 0; k < w.size(); ++k) w[k] = 0.1f * static_cast<float>(k) - 0.5f;
    return model(graph(
        {constant("w", tensor({3, 2, 3}, w), "cw"), constant("b", tensor({3}, {0.1f, -0.2f, 0.3f}), "cb"),
         constant("one", tensor({}, {1.0f}), "c1"),
         node("Conv", {"x", "w", "b"}, {"c"}, "conv", {attr_ints("pads", {1, 1}), attr_ints("strides", {2})}),
         node("Relu", {"c"}, {"r"}, "relu"), node("Add", {"r", "one"}, {"y"}, "add")},
        {value_info("x", {1, 2, 5})}, {value_info("y", {1, 3, 3})}));
}

}  // namespace

TEST(WireReader, DecodesEveryWireTypeAndPackedRepeats) {
    Msg m;
    m.varint(1, 300).fixed32(2, 1.5f).bytes(3, "abc").packed_ints(4, std::vector<int64_t>{1, -2, 1 << 20});
    m.varint(4, 7);  // the same repeated field, unpacked
    const auto data = m.data();
    onnx::WireReader r(data);
    std::vector<int64_t> ints;
    auto f = r.next();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->number, 1u);
    EXPECT_EQ(f->number_value, 300u);
    f = r.next();
    EXPECT_EQ(onnx::as_float(*f), 1.5f);
    f = r.next();
    EXPECT_EQ(onnx::as_string(*f), "abc");
    f = r.next();
    ASSERT_TRUE(onnx::append_varints(*f, ints).ok());
    f = r.next();
    ASSERT_TRUE(onnx::append_varints(*f, ints).ok());
    EXPECT_EQ(ints, (std::vector<int64_t>{1, -2, 1 << 20, 7}));
    EXPECT_TRUE(r.at_end());
}

TEST(WireReader, RejectsMalformedFields) {
    const std::vector<std::vector<uint8_t>> cases = {
        {0x08},                                                                    // varint cut short
        {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // 11-byte varint
        {0x1a, 0x05, 'a', 'b'},                                                    // length past the end
        {0x15, 0x00, 0x00},                                                        // fixed32 cut short
        {0x0b},                                                                    // group wire type
        {0x00, 0x00},                                                              // field number 0
    };
    for (const auto& bytes : cases) {
        onnx::WireReader r(bytes);
        EXPECT_FALSE(r.next().ok()) << "case of " << bytes.size() << " bytes";
    }
}

TEST(ModelProto, ReadsTheEmbeddedModel) {
    auto m = onnx::proto::parse_model(embedded_silero_model());
    ASSERT_TRUE(m.ok()) << m.error().full_text();
    EXPECT_EQ(m->ir_version, 8);
    ASSERT_EQ(m->opsets.size(), 1u);
    EXPECT_EQ(m->opsets[0].version, 16);
    ASSERT_EQ(m->graph.inputs.size(), 2u);
    EXPECT_EQ(m->graph.inputs[0].name, "input");
    ASSERT_EQ(m->graph.inputs[0].dims.size(), 2u);
    EXPECT_EQ(*m->graph.inputs[0].dims[1].value, 576);
    EXPECT_EQ(m->graph.inputs[1].name, "state");
    ASSERT_EQ(m->graph.outputs.size(), 2u);
    EXPECT_EQ(m->graph.outputs[0].name, "output");
    EXPECT_EQ(m->graph.outputs[1].name, "stateN");
    EXPECT_TRUE(m->graph.initializers.empty());
}

TEST(ModelProto, RefusesTensorsWhoseDataDoesNotMatchTheirShape) {
    auto bytes = model(graph({constant("w", tensor({2, 3}, {1, 2, 3, 4, 5}), "c"), node("Add", {"x", "w"}, {"y"}, "a")},
                             {value_info("x", {2, 3})}, {value_info("y", {2, 3})}));
    auto st = load_model(bytes);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().full_text().find("holds 5 elements"), std::string::npos) << st.error().full_text();
}

// Every prefix of a model and thousands of randomly damaged copies either
// load or fail with an error; none may crash or read out of bounds (the
// sanitizer build checks the latter).
TEST(ModelProto, SurvivesTruncatedAndGarbledModels) {
    const auto small = small_model();
    ASSERT_TRUE(load_model(small).ok());
    // The operator set comes last in the file, so no proper prefix is complete.
    for (size_t n = 0; n < small.size(); ++n)
        EXPECT_FALSE(load_model(std::span(small.data(), n)).ok()) << "prefix of " << n << " bytes loaded";
    std::mt19937 rng(42);
    size_t refused = 0;
    for (int round = 0; round < 4000; ++round) {
        auto bytes = small;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
                case 1: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                default: bytes.erase(bytes.begin() + static_cast<long>(at)); break;
            }
        }
        auto st = load_model(bytes);
        if (!st.ok()) {
            ++refused;
            EXPECT_FALSE(st.error().full_text().empty());
        } else {
            (void)run_model(bytes, {});  // an accepted model must also run
        }
    }
    EXPECT_GT(refused, 1000u);

    // The real model: truncations at many points and damaged bytes.
    const auto real = embedded_silero_model();
    for (size_t n = 0; n < real.size(); n += 997) EXPECT_FALSE(load_model(real.subspan(0, n)).ok());
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> bytes(real.begin(), real.end());
        for (int k = 0; k < 8; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        (void)load_model(bytes);
    }
}
