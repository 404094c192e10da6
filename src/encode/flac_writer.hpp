// Streams interleaved float samples into one 16-bit FLAC file. The header
// goes out first, frames follow as soon as their block is complete, and
// finishing rewrites the header in place with the final sample count,
// frame sizes and MD5 signature.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"
#include "encode/encode_error.hpp"
#include "encode/flac_output.hpp"

namespace tonvik {

class FlacWriter {
public:
    static constexpr std::uint32_t kBlockSize = 4096;

    // Verifies the encoder settings and writes the provisional header to
    // `output`. On failure the output is dropped.
    static Result<FlacWriter, EncodeError> with_output(std::uint32_t sample_rate, std::uint16_t channels,
                                                       std::unique_ptr<FlacOutput> output);

    FlacWriter(FlacWriter&&) noexcept;
    FlacWriter& operator=(FlacWriter&&) noexcept;
    // Finishes the file as finalize() would if still open; a failure is discarded.
    ~FlacWriter();

    // Appends interleaved samples. A length that is not a multiple of the
    // channel count is refused without changing the writer; any other
    // failure is kept and returned again by every later call.
    Result<void, EncodeError> write_chunk(std::span<const float> samples);

    // Encodes what is left, rewrites the header and releases the output.
    Result<void, EncodeError> finalize();

private:
    struct State;
    explicit FlacWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace tonvik
