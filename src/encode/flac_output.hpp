// Where a FlacWriter puts its bytes: written front to back, then rewound
// once to rewrite the header. Any byte sink that can do that (a file, a
// Python file object) plugs in here.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "encode/encode_error.hpp"

namespace tonvik {

class FlacOutput {
public:
    virtual ~FlacOutput() = default;
    // Writes all of `bytes` at the current position.
    virtual Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual Result<void, IoError> flush() = 0;
    // Moves the position back to offset 0.
    virtual Result<void, IoError> rewind() = 0;
};

}  // namespace tonvik
