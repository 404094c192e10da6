// UTF-8 decoding with replacement: every malformed sequence (a bad lead or
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF,
// a truncated end) becomes U+FFFD and consumes one byte.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace tonvik::py {

// Decodes the code point at text[i] and advances i past it.
char32_t next_code_point(std::string_view text, size_t& i);

using tonvik::append_utf8;

// `text` with its malformed sequences replaced.
std::string utf8_lossy(std::string_view text);

}  // namespace tonvik::py
