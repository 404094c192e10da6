#include "vad/onnx/layout.hpp"

namespace tonvik::onnx {
namespace {

// Calls f(index of each output element as a multi-index) in row-major order.
template <class F>
void for_each_index(const Shape& shape, F&& f) {
    const size_t n = volume(shape);
    std::vector<int64_t> idx(shape.size(), 0);
    for (size_t k = 0; k < n; ++k) {
        f(k, idx);
        for (size_t a = shape.size(); a-- > 0;) {
            if (++idx[a] < shape[a]) break;
            idx[a] = 0;
        }
    }
}

}  // namespace

std::vector<size_t> strides_of(const Shape& shape) {
    std::vector<size_t> s(shape.size(), 1);
    for (size_t a = shape.size(); a-- > 1;) s[a - 1] = s[a] * static_cast<size_t>(shape[a]);
    return s;
}

IndexTable pad_table(const Shape& in, const PadParams& p, const Shape& out) {
    const auto st = strides_of(in);
    IndexTable table(volume(out));
    for_each_index(out, [&](size_t k, const std::vector<int64_t>& idx) {
        int64_t src = 0;
        for (size_t a = 0; a < in.size(); ++a) {
            int64_t i = idx[a] - p.begin[a];
            const int64_t n = in[a];
            if (i < 0 || i >= n) {
                if (p.mode == PadMode::Constant) {
                    src = -1;
                    break;
                }
                if (p.mode == PadMode::Edge) {
                    i = i < 0 ? 0 : n - 1;
                } else {  // reflect, without repeating the edge; pads are < n
                    i = i < 0 ? -i : 2 * (n - 1) - i;
                }
            }
            src += i * static_cast<int64_t>(st[a]);
        }
        table[k] = static_cast<int32_t>(src);
    });
    return table;
}

IndexTable slice_table(const Shape& in, const SliceParams& p, const Shape& out) {
    const auto st = strides_of(in);
    IndexTable table(volume(out));
    for_each_index(out, [&](size_t k, const std::vector<int64_t>& idx) {
        int64_t src = 0;
        for (size_t a = 0; a < in.size(); ++a) src += (p.start[a] + idx[a] * p.step[a]) * static_cast<int64_t>(st[a]);
        table[k] = static_cast<int32_t>(src);
    });
    return table;
}

IndexTable broadcast_table(const Shape& in, const Shape& out) {
    const auto st = strides_of(in);
    const size_t lead = out.size() - in.size();
    IndexTable table(volume(out));
    for_each_index(out, [&](size_t k, const std::vector<int64_t>& idx) {
        int64_t src = 0;
        for (size_t a = 0; a < in.size(); ++a)
            if (in[a] != 1) src += idx[lead + a] * static_cast<int64_t>(st[a]);
        table[k] = static_cast<int32_t>(src);
    });
    return table;
}

IndexTable reduce_table(const Shape& in, const ReduceParams& p) {
    // The output index of an element drops (or zeroes) the reduced axes.
    Shape kept = in;
    for (size_t a : p.axes) kept[a] = 1;
    const auto st = strides_of(kept);
    IndexTable table(volume(in));
    for_each_index(in, [&](size_t k, const std::vector<int64_t>& idx) {
        int64_t dst = 0;
        for (size_t a = 0; a < in.size(); ++a)
            if (kept[a] != 1) dst += idx[a] * static_cast<int64_t>(st[a]);
        table[k] = static_cast<int32_t>(dst);
    });
    return table;
}

}  // namespace tonvik::onnx
