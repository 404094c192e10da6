// Failures of the Denoiser: both are input validation errors that leave the
// denoiser unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace tonvik {

class DenoiseError {
public:
    struct InvalidChannels {
        std::uint16_t channels;
    };
    struct InvalidLength {
        std::size_t len;
        std::uint16_t channels;
    };
    using Variant = std::variant<InvalidChannels, InvalidLength>;

    DenoiseError(InvalidChannels e) : v_(e) {}
    DenoiseError(InvalidLength e) : v_(e) {}

    const Variant& variant() const { return v_; }
    // The display text, e.g. "invalid channel count 3 (expected 1 or 2)".
    std::string message() const;

private:
    Variant v_;
};

}  // namespace tonvik
