// Data movement of the shape operators, as index tables computed once from
// fixed shapes: out[k] = in[table[k]], or a fill value where table[k] < 0.
// The same tables serve constant folding (any element type) and the
// running plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vad/onnx/typed_model.hpp"

namespace tonvik::onnx {

using IndexTable = std::vector<int32_t>;

std::vector<size_t> strides_of(const Shape& shape);

IndexTable pad_table(const Shape& in, const PadParams& p, const Shape& out);
IndexTable slice_table(const Shape& in, const SliceParams& p, const Shape& out);
// Numpy broadcasting of `in` to `out` (shapes already checked compatible).
IndexTable broadcast_table(const Shape& in, const Shape& out);
// For every input element, the output element it is averaged into.
IndexTable reduce_table(const Shape& in, const ReduceParams& p);

template <class T>
void gather(const T* in, const IndexTable& table, T fill, T* out) {
    for (size_t k = 0; k < table.size(); ++k) out[k] = table[k] < 0 ? fill : in[table[k]];
}

// Concatenation along `axis`: copies one contiguous run of each input per
// position of the axes before `axis`.
template <class T>
void concat(const std::vector<const T*>& ins, const std::vector<Shape>& shapes, size_t axis, T* out) {
    size_t outer = 1;
    for (size_t a = 0; a < axis; ++a) outer *= static_cast<size_t>(shapes[0][a]);
    for (size_t o = 0; o < outer; ++o) {
        for (size_t k = 0; k < ins.size(); ++k) {
            size_t run = 1;
            for (size_t a = axis; a < shapes[k].size(); ++a) run *= static_cast<size_t>(shapes[k][a]);
            const T* src = ins[k] + o * run;
            for (size_t e = 0; e < run; ++e) *out++ = src[e];
        }
    }
}

}  // namespace tonvik::onnx
