/*
 * Decodes protobuf wire format one field at a time, with bounds checks against the message buffer.
 * Each call to next reads a tag, then a payload whose shape depends on the tag's wire type, and
 * moves the shared cursor past both. Integers and fixed-width values land in number_value, while
 * length-delimited payloads become a view into the input, so the buffer must outlive the fields.
 * The free functions then interpret a field, and the append helpers accept repeated values in both
 * single and packed form.
 */
#include "vad/onnx/wire_reader.hpp"

#include <bit>
#include <cstring>

namespace tonvik::onnx {

// Decodes one varint at `pos`, advancing it.
static OnnxResult<uint64_t> read_varint(std::span<const uint8_t> data, size_t& pos) {
    // Each byte carries seven bits, lowest group first, and a set high bit means more follow: AC
    // 02 gives 0x2c | (2 << 7) = 300.
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= data.size()) return onnx_fail("truncated varint");
        const uint8_t byte = data[pos++];
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return value;
    }
    return onnx_fail("varint longer than 10 bytes");
}

OnnxResult<uint64_t> WireReader::varint() { return read_varint(data_, pos_); }

// At the end of the data this fails with a truncated varint, so callers must detect the end before
// calling.
OnnxResult<WireField> WireReader::next() {
    auto tag = varint();
    if (!tag) return fail(std::move(tag).error());
    WireField f;
    // The low three bits are the wire type and the rest the field number: tag 0x0a is field 1,
    // type 2.
    const uint64_t number = *tag >> 3;
    if (number == 0 || number > 0x1fffffff) return onnx_fail("invalid field number " + std::to_string(number));
    f.number = static_cast<uint32_t>(number);
    const unsigned type = static_cast<unsigned>(*tag & 7);
    switch (type) {
        case 0: {
            auto v = varint();
            if (!v) return fail(std::move(v).error());
            f.type = WireType::Varint;
            f.number_value = *v;
            return f;
        }
        case 1:
        case 5: {
            const size_t width = type == 1 ? 8 : 4;
            if (data_.size() - pos_ < width) return onnx_fail("truncated fixed-width field");
            uint64_t v = 0;
            for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
            pos_ += width;
            f.type = type == 1 ? WireType::Fixed64 : WireType::Fixed32;
            f.number_value = v;
            return f;
        }
        case 2: {
            auto len = varint();
            if (!len) return fail(std::move(len).error());
            // Comparing with the remaining size avoids pos_ + *len, which could wrap for a huge
            // length; pos_ never exceeds the size, so the subtraction cannot.
            if (*len > data_.size() - pos_) return onnx_fail("length-delimited field runs past the end of its message");
            f.type = WireType::Bytes;
            f.bytes = data_.subspan(pos_, static_cast<size_t>(*len));
            pos_ += static_cast<size_t>(*len);
            return f;
        }
        default:
            return onnx_fail("unsupported wire type " + std::to_string(type));
    }
}

std::string_view as_string(const WireField& f) {
    return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

// Reinterprets the low 32 bits without looking at the wire type, so check it with expect first.
float as_float(const WireField& f) { return std::bit_cast<float>(static_cast<uint32_t>(f.number_value)); }

OnnxStatus expect(const WireField& f, WireType type, const char* field_name) {
    if (f.type != type) return onnx_fail(std::string("field ") + field_name + " has the wrong wire type");
    return {};
}

// If a packed run fails midway, the values decoded before the error stay in out.
OnnxStatus append_varints(const WireField& f, std::vector<int64_t>& out) {
    if (f.type == WireType::Varint) {
        out.push_back(static_cast<int64_t>(f.number_value));
        return {};
    }
    if (f.type != WireType::Bytes) return onnx_fail("repeated integer field has the wrong wire type");
    // A packed payload is a bare run of varints.
    size_t pos = 0;
    while (pos < f.bytes.size()) {
        auto value = read_varint(f.bytes, pos);
        if (!value) return fail(std::move(value).error().wrap("packed integer field"));
        out.push_back(static_cast<int64_t>(*value));
    }
    return {};
}

template <class T, WireType Fixed>
static OnnxStatus append_fixed(const WireField& f, std::vector<T>& out) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    if (f.type == Fixed) {
        out.push_back(std::bit_cast<T>(static_cast<Bits>(f.number_value)));
        return {};
    }
    if (f.type != WireType::Bytes) return onnx_fail("repeated floating-point field has the wrong wire type");
    // Both checks precede the resize, so a rejected field leaves out unchanged.
    if (f.bytes.size() % sizeof(T) != 0) return onnx_fail("packed floating-point field has a partial element");
    const size_t n = f.bytes.size() / sizeof(T);
    const size_t old = out.size();
    out.resize(old + n);
    // The wire format is little-endian, like every target we build for.
    static_assert(std::endian::native == std::endian::little);
    // An empty payload may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (n) std::memcpy(out.data() + old, f.bytes.data(), n * sizeof(T));
    return {};
}

OnnxStatus append_floats(const WireField& f, std::vector<float>& out) {
    return append_fixed<float, WireType::Fixed32>(f, out);
}

OnnxStatus append_doubles(const WireField& f, std::vector<double>& out) {
    return append_fixed<double, WireType::Fixed64>(f, out);
}

}  // namespace tonvik::onnx
