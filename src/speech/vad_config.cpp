#include "speech/vad_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace tonvik {

namespace {

bool within_unit_interval(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN

}  // namespace

std::string float_text(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest round-trip digits come in exponent form ("1.5e-01");
    // they are laid out again as a plain decimal.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '-' && c != '.') digits += c;
    }
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    const long point = exponent + 1L;  // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    std::string out = std::signbit(value) ? "-" : "";
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

Result<void, VadError> VadConfig::validate() const {
    if (sample_rate != 8000 && sample_rate != 16000) {
        return fail(VadError::invalid_config("sample_rate must be 8000 or 16000, got " + std::to_string(sample_rate)));
    }
    if (!within_unit_interval(threshold)) {
        return fail(VadError::invalid_config("threshold must be within [0.0, 1.0], got " + float_text(threshold)));
    }
    if (neg_threshold && !within_unit_interval(*neg_threshold)) {
        return fail(
            VadError::invalid_config("neg_threshold must be within [0.0, 1.0], got " + float_text(*neg_threshold)));
    }
    return {};
}

float VadConfig::resolved_neg_threshold() const {
    if (neg_threshold) return *neg_threshold;
    return std::max(threshold - 0.15f, 0.01f);
}

}  // namespace tonvik
