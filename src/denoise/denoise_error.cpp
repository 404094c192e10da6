#include "denoise/denoise_error.hpp"

#include <string>

namespace tonvik {

std::string DenoiseError::message() const {
    if (const auto* e = std::get_if<InvalidChannels>(&v_)) {
        return "invalid channel count " + std::to_string(e->channels) + " (expected 1 or 2)";
    }
    const auto& e = std::get<InvalidLength>(v_);
    return "interleaved length " + std::to_string(e.len) + " is not a multiple of channel count " +
           std::to_string(e.channels);
}

}  // namespace tonvik
