#include "python/whisper/sample_buffer.hpp"

#include <cstring>
#include <string_view>

#include "python/binding/samples.hpp"
#include "python/processing/raise_built.hpp"
#include "python/whisper/whisper_exceptions.hpp"

namespace tonvik::py {
namespace {

// "f", "=f" and "@f" all mean native float32.
bool is_native_float32(const char* format) {
    const std::string_view f = format != nullptr ? format : "B";
    return f == "f" || f == "=f" || f == "@f";
}

struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

std::nullopt_t raise_invalid(const char* message) {
    raise_built(boundary_error("InvalidPcm", message));
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<float>> whisper_samples(PyObject* obj, const char* name) {
    BufferView buffer;
    if (PyObject_GetBuffer(obj, &buffer.view, PyBUF_RECORDS_RO) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
        // No buffer protocol: the sequence path.
        PyErr_Clear();
        return to_samples(obj, name);
    }
    buffer.held = true;
    const Py_buffer& view = buffer.view;
    if (view.ndim != 1 || !PyBuffer_IsContiguous(&view, 'C') || view.itemsize != sizeof(float) ||
        !is_native_float32(view.format)) {
        return raise_invalid("input must be a contiguous one-dimensional native float32 buffer");
    }
    if (view.len % static_cast<Py_ssize_t>(sizeof(float)) != 0) {
        return raise_invalid("invalid buffer length: expected a whole number of float32 samples");
    }
    std::vector<float> samples(static_cast<size_t>(view.len) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), view.buf, static_cast<size_t>(view.len));
    return samples;
}

}  // namespace tonvik::py
