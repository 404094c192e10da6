// Test helpers that write ONNX models in the protobuf wire format: small
// graphs built field by field, and edits of an existing model's bytes
// (reordering or dropping repeated fields).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tonvik::test {

// One protobuf message being written.
class Msg {
public:
    Msg& varint(uint32_t field, uint64_t v) {
        tag(field, 0);
        put_varint(v);
        return *this;
    }
    Msg& fixed32(uint32_t field, float f) {
        tag(field, 5);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<char>(bits >> (8 * k)));
        return *this;
    }
    Msg& bytes(uint32_t field, std::string_view s) {
        tag(field, 2);
        put_varint(s.size());
        bytes_.append(s);
        return *this;
    }
    Msg& msg(uint32_t field, const Msg& m) { return bytes(field, m.bytes_); }
    Msg& packed_floats(uint32_t field, std::span<const float> v) {
        return bytes(field, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4));
    }
    Msg& packed_ints(uint32_t field, std::span<const int64_t> v) {
        Msg inner;
        for (int64_t x : v) inner.put_varint(static_cast<uint64_t>(x));
        return bytes(field, inner.bytes_);
    }
    const std::string& str() const { return bytes_; }
    std::vector<uint8_t> data() const { return {bytes_.begin(), bytes_.end()}; }

private:
    void tag(uint32_t field, unsigned wire) { put_varint((uint64_t{field} << 3) | wire); }
    void put_varint(uint64_t v) {
        while (v >= 0x80) {
            bytes_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        bytes_.push_back(static_cast<char>(v));
    }
    std::string bytes_;
};

// --- ONNX messages ----------------------------------------------------------

inline Msg tensor(const std::vector<int64_t>& dims, const std::vector<float>& values) {
    Msg t;
    t.packed_ints(1, dims).varint(2, 1).packed_floats(4, values);
    return t;
}
inline Msg int_tensor(const std::vector<int64_t>& dims, const std::vector<int64_t>& values) {
    Msg t;
    t.packed_ints(1, dims).varint(2, 7).packed_ints(7, values);
    return t;
}

inline Msg attr_int(std::string_view name, int64_t v) { return Msg().bytes(1, name).varint(20, 2).varint(3, static_cast<uint64_t>(v)); }
inline Msg attr_ints(std::string_view name, const std::vector<int64_t>& v) {
    Msg a;
    a.bytes(1, name).varint(20, 7);
    for (int64_t x : v) a.varint(8, static_cast<uint64_t>(x));
    return a;
}
inline Msg attr_string(std::string_view name, std::string_view v) { return Msg().bytes(1, name).varint(20, 3).bytes(4, v); }
inline Msg attr_strings(std::string_view name, const std::vector<std::string>& v) {
    Msg a;
    a.bytes(1, name).varint(20, 8);
    for (const auto& s : v) a.bytes(9, s);
    return a;
}
inline Msg attr_tensor(std::string_view name, const Msg& t) { return Msg().bytes(1, name).varint(20, 4).msg(5, t); }

inline Msg node(std::string_view op, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                std::string_view name = "", const std::vector<Msg>& attrs = {}) {
    Msg n;
    for (const auto& i : inputs) n.bytes(1, i);
    for (const auto& o : outputs) n.bytes(2, o);
    n.bytes(3, name).bytes(4, op);
    for (const auto& a : attrs) n.msg(5, a);
    return n;
}
inline Msg constant(std::string_view output, const Msg& t, std::string_view name = "") {
    return node("Constant", {}, {std::string(output)}, name, {attr_tensor("value", t)});
}

// A value info; a negative dimension is written as a symbolic one.
inline Msg value_info(std::string_view name, const std::vector<int64_t>& dims, int elem_type = 1) {
    Msg shape;
    for (int64_t d : dims) {
        Msg dim;
        if (d >= 0) dim.varint(1, static_cast<uint64_t>(d));
        else dim.bytes(2, "n");
        shape.msg(1, dim);
    }
    Msg tensor_type;
    tensor_type.varint(1, static_cast<uint64_t>(elem_type)).msg(2, shape);
    Msg type;
    type.msg(1, tensor_type);
    return Msg().bytes(1, name).msg(2, type);
}

inline Msg graph(const std::vector<Msg>& nodes, const std::vector<Msg>& inputs, const std::vector<Msg>& outputs,
                 const std::vector<Msg>& initializers = {}) {
    Msg g;
    for (const auto& n : nodes) g.msg(1, n);
    g.bytes(2, "test");
    for (const auto& t : initializers) g.msg(5, t);
    for (const auto& i : inputs) g.msg(11, i);
    for (const auto& o : outputs) g.msg(12, o);
    return g;
}

inline std::vector<uint8_t> model(const Msg& g, int64_t opset = 16) {
    Msg m;
    m.varint(1, 8).bytes(2, "tonvik-test");
    m.msg(7, g);
    m.msg(8, Msg().bytes(1, "").varint(2, static_cast<uint64_t>(opset)));
    return m.data();
}

// --- editing serialized messages -------------------------------------------

// The top-level fields of a message, each with its complete encoding (tag
// and payload), so that fields can be reordered, dropped or replaced.
struct RawField {
    uint32_t number;
    std::string encoded;
    std::string payload;  // length-delimited fields only
};

inline std::vector<RawField> split_fields(std::string_view bytes) {
    std::vector<RawField> out;
    size_t pos = 0;
    auto varint = [&]() {
        uint64_t v = 0;
        for (int shift = 0; pos < bytes.size(); shift += 7) {
            const auto b = static_cast<uint8_t>(bytes[pos++]);
            v |= uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) break;
        }
        return v;
    };
    while (pos < bytes.size()) {
        const size_t start = pos;
        const uint64_t tag = varint();
        RawField f{static_cast<uint32_t>(tag >> 3), {}, {}};
        switch (tag & 7) {
            case 0: varint(); break;
            case 1: pos += 8; break;
            case 5: pos += 4; break;
            case 2: {
                const uint64_t len = varint();
                f.payload = std::string(bytes.substr(pos, len));
                pos += len;
                break;
            }
        }
        f.encoded = std::string(bytes.substr(start, pos - start));
        out.push_back(std::move(f));
    }
    return out;
}

inline std::string join_fields(const std::vector<RawField>& fields) {
    std::string out;
    for (const auto& f : fields) out += f.encoded;
    return out;
}

// Replaces a length-delimited field's payload, re-encoding its length.
inline void set_payload(RawField& f, std::string payload) {
    Msg m;
    m.bytes(f.number, payload);
    f.encoded = m.str();
    f.payload = std::move(payload);
}

// Applies `edit` to the graph's fields of a serialized model.
template <class F>
std::vector<uint8_t> edit_graph(std::span<const uint8_t> model_bytes, F&& edit) {
    auto fields = split_fields(std::string_view(reinterpret_cast<const char*>(model_bytes.data()), model_bytes.size()));
    for (auto& f : fields) {
        if (f.number != 7) continue;
        auto g = split_fields(f.payload);
        edit(g);
        set_payload(f, join_fields(g));
    }
    const std::string out = join_fields(fields);
    return {out.begin(), out.end()};
}

}  // namespace tonvik::test
