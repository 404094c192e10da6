#include "python/binding/samples.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "python/binding/ref.hpp"

namespace tonvik::py {
namespace {

enum class BufferFormat { Float32, Float64, Other };

// Native-order float formats only ("f", "=f", "@f"; "<f" on a
// little-endian machine); anything else takes the element path.
BufferFormat buffer_format(const char* format) {
    std::string_view f = format != nullptr ? format : "B";
    if (f.size() == 2 && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little))) {
        f.remove_prefix(1);
    }
    if (f == "f") return BufferFormat::Float32;
    if (f == "d") return BufferFormat::Float64;
    return BufferFormat::Other;
}

// Reads a 1-D contiguous float buffer. Returns nothing (without an error)
// when `obj` has no such buffer.
std::optional<std::vector<float>> read_float_buffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return std::nullopt;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<std::vector<float>> samples;
    const BufferFormat format = buffer_format(view.format);
    if (view.ndim == 1 && format != BufferFormat::Other) {
        const auto count = static_cast<size_t>(view.len / view.itemsize);
        samples.emplace(count);
        if (format == BufferFormat::Float32) {
            std::memcpy(samples->data(), view.buf, count * sizeof(float));
        } else {
            const auto* src = static_cast<const double*>(view.buf);
            for (size_t i = 0; i < count; ++i) (*samples)[i] = static_cast<float>(src[i]);
        }
    }
    PyBuffer_Release(&view);
    return samples;
}

void raise_not_samples(PyObject* obj, const char* name) {
    Ref got = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (!got) return;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of numbers, got '%U'", name, got.get());
}

}  // namespace

std::optional<std::vector<float>> to_samples(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        raise_not_samples(obj, name);
        return std::nullopt;
    }
    if (auto direct = read_float_buffer(obj)) return direct;

    const Py_ssize_t count = PySequence_Size(obj);
    if (count < 0) return std::nullopt;
    std::vector<float> samples(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(obj, i));
        if (!item) return std::nullopt;
        const double value = PyFloat_AsDouble(item.get());
        if (value == -1.0 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                Ref got = Ref::steal(PyType_GetName(Py_TYPE(item.get())));
                if (got) {
                    PyErr_Format(PyExc_TypeError, "argument '%s': element %zd is not a real number (got '%U')", name,
                                 i, got.get());
                }
            }
            return std::nullopt;
        }
        samples[static_cast<size_t>(i)] = static_cast<float>(value);
    }
    return samples;
}

}  // namespace tonvik::py
