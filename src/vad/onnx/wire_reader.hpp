// A bounds-checked reader of the protobuf wire format: varints, fixed-width
// numbers and length-delimited fields. It never reads past its buffer; every
// malformed byte sequence ends in an error instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vad/onnx/error.hpp"

namespace tonvik::onnx {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// One field of a message: its number, wire type and payload. A varint or
// fixed-width payload is in `number_value`; a length-delimited one in `bytes`.
struct WireField {
    uint32_t number = 0;
    WireType type = WireType::Varint;
    uint64_t number_value = 0;
    std::span<const uint8_t> bytes;
};

class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

    bool at_end() const { return pos_ >= data_.size(); }

    // Reads the next field (tag and payload).
    OnnxResult<WireField> next();

private:
    OnnxResult<uint64_t> varint();

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// Payload decoders used by the message parsers.
std::string_view as_string(const WireField& f);
float as_float(const WireField& f);
// Reads a repeated scalar field, packed (one length-delimited payload) or not.
OnnxStatus append_varints(const WireField& f, std::vector<int64_t>& out);
OnnxStatus append_floats(const WireField& f, std::vector<float>& out);
OnnxStatus append_doubles(const WireField& f, std::vector<double>& out);
// Checks that a scalar field has the wire type its schema gives it.
OnnxStatus expect(const WireField& f, WireType type, const char* field_name);

}  // namespace tonvik::onnx
