#include "encode/stream_info.hpp"

#include <algorithm>

namespace tonvik {
namespace {

// Appends bit fields most significant bit first.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}
    void put(std::uint64_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            const unsigned bit = (value >> i) & 1u;
            out_[pos_ / 8] = static_cast<std::uint8_t>(out_[pos_ / 8] | (bit << (7 - pos_ % 8)));
            ++pos_;
        }
    }

private:
    std::uint8_t* out_;
    std::size_t pos_ = 0;
};

constexpr std::uint32_t kStreamInfoLength = 34;
constexpr std::uint64_t kMaxTotalSamples = (std::uint64_t{1} << 36) - 1;

}  // namespace

std::array<std::uint8_t, kFlacHeaderSize> flac_header(const StreamInfo& info) {
    std::array<std::uint8_t, kFlacHeaderSize> h{'f', 'L', 'a', 'C'};
    BitWriter w(h.data() + 4);
    w.put(1, 1);  // last metadata block
    w.put(0, 7);  // STREAMINFO
    w.put(kStreamInfoLength, 24);
    w.put(info.min_block_size, 16);
    w.put(info.max_block_size, 16);
    w.put(info.min_frame_size, 24);
    w.put(info.max_frame_size, 24);
    w.put(info.sample_rate, 20);
    w.put(info.channels - 1u, 3);
    w.put(info.bits_per_sample - 1u, 5);
    // A count that does not fit is written as unknown.
    w.put(info.total_samples <= kMaxTotalSamples ? info.total_samples : 0, 36);
    std::copy(info.md5.begin(), info.md5.end(), h.begin() + 26);
    return h;
}

}  // namespace tonvik
