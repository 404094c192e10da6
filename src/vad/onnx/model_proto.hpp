// The parts of ONNX's ModelProto that the evaluator reads, decoded from the
// protobuf wire format. Fields the evaluator has no use for are skipped;
// fields whose presence would change the meaning of the model (external
// tensor data, sparse initializers, subgraphs) are recorded so that later
// stages can refuse them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vad/onnx/error.hpp"

namespace tonvik::onnx::proto {

// TensorProto.DataType values the evaluator knows by name.
enum DataType : int32_t { kUndefined = 0, kFloat = 1, kInt32 = 6, kInt64 = 7, kBool = 9, kDouble = 11 };

struct TensorProto {
    std::string name;
    int32_t data_type = kUndefined;
    std::vector<int64_t> dims;
    std::vector<float> float_data;
    std::vector<int64_t> int_data;  // int32_data and int64_data
    std::vector<double> double_data;
    std::vector<uint8_t> raw_data;
    bool has_raw_data = false;
    bool external = false;  // data_location EXTERNAL or external_data entries
};

// AttributeProto.AttributeType values.
enum AttributeType : int32_t {
    kAttrUndefined = 0, kAttrFloat = 1, kAttrInt = 2, kAttrString = 3, kAttrTensor = 4, kAttrGraph = 5,
    kAttrFloats = 6, kAttrInts = 7, kAttrStrings = 8, kAttrTensors = 9, kAttrGraphs = 10,
    kAttrSparseTensor = 11, kAttrSparseTensors = 12, kAttrTypeProto = 13, kAttrTypeProtos = 14,
};

struct AttributeProto {
    std::string name;
    int32_t type = kAttrUndefined;
    float f = 0;
    int64_t i = 0;
    std::string s;
    std::optional<TensorProto> t;
    std::vector<float> floats;
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
    bool has_graph = false;  // g, graphs, tensors, sparse tensors, type protos
    bool ref_attr = false;   // a reference to a function attribute
};

struct NodeProto {
    std::string name;
    std::string op_type;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<AttributeProto> attributes;
};

struct Dimension {
    std::optional<int64_t> value;  // absent: a symbolic or unknown dimension
    std::string param;
};

struct ValueInfoProto {
    std::string name;
    bool is_tensor = false;  // TypeProto holds a tensor_type
    int32_t elem_type = kUndefined;
    bool has_shape = false;
    std::vector<Dimension> dims;
};

struct GraphProto {
    std::string name;
    std::vector<NodeProto> nodes;
    std::vector<TensorProto> initializers;
    bool has_sparse_initializers = false;
    std::vector<ValueInfoProto> inputs;
    std::vector<ValueInfoProto> outputs;
    std::vector<ValueInfoProto> value_infos;
};

struct OperatorSetId {
    std::string domain;
    int64_t version = 0;
};

struct ModelProto {
    int64_t ir_version = 0;
    std::vector<OperatorSetId> opsets;
    std::string producer_name;
    std::string producer_version;
    std::string doc_string;
    bool has_graph = false;
    bool has_functions = false;
    GraphProto graph;
};

// Decodes a serialized ModelProto. Any malformed input gives an error.
OnnxResult<ModelProto> parse_model(std::span<const uint8_t> bytes);

}  // namespace tonvik::onnx::proto
