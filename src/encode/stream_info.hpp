// The FLAC file header: the "fLaC" marker followed by a STREAMINFO block
// flagged as the last metadata block, 42 bytes in all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tonvik {

inline constexpr std::size_t kFlacHeaderSize = 42;

struct StreamInfo {
    std::uint16_t min_block_size = 0;
    std::uint16_t max_block_size = 0;
    std::uint32_t min_frame_size = 0;  // 24 bits; 0 = unknown
    std::uint32_t max_frame_size = 0;  // 24 bits; 0 = unknown
    std::uint32_t sample_rate = 0;     // 20 bits
    std::uint16_t channels = 0;        // 1..8
    std::uint16_t bits_per_sample = 0; // 4..32
    std::uint64_t total_samples = 0;   // per channel, 36 bits; 0 = unknown
    std::array<std::uint8_t, 16> md5{};
};

std::array<std::uint8_t, kFlacHeaderSize> flac_header(const StreamInfo& info);

}  // namespace tonvik
