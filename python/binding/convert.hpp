// C++ values to new Python objects. Each returns a null Ref with the
// Python error set on failure; dict_set passes such a failure on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/binding/ref.hpp"

namespace tonvik::py {

// UTF-8 text; invalid byte sequences become U+FFFD.
Ref to_py(std::string_view text);
inline Ref to_py(const char* text) { return to_py(std::string_view(text)); }
Ref to_py_u64(uint64_t value);
Ref to_py_i64(int64_t value);
Ref to_py_float(double value);
Ref to_py_bool(bool value);
Ref none();

// Text or None.
Ref to_py_optional(const std::optional<std::string_view>& text);

// A new empty dict.
Ref new_dict();
// Sets d[key] = value; false (error set) when `value` is null or the
// insertion fails.
bool dict_set(PyObject* dict, const char* key, const Ref& value);

}  // namespace tonvik::py
