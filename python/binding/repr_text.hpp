// Pieces of the __repr__ texts of the value classes.
#pragma once

#include <string>
#include <string_view>

namespace tonvik::py {

// The fewest significant digits that read back as the same float32,
// written without an exponent: 0 -> "0", 0.1f -> "0.1", 1e-7f ->
// "0.0000001", 67108872.0f -> "67108870". Non-finite values print as
// "nan", "inf" and "-inf".
std::string float_text(float value);

// `text` between double quotes, with \" \\ \n \r \t \0 escaped and other
// control characters written as \u{hex}. Invalid UTF-8 becomes U+FFFD.
std::string quoted_text(std::string_view text);

// "True" or "False".
inline const char* bool_text(bool value) { return value ? "True" : "False"; }

}  // namespace tonvik::py
