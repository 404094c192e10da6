// Helpers for the FLAC writer tests: an in-memory output that records its
// operations and can be told to fail, a STREAMINFO reader, and the flac CLI.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode/flac_output.hpp"

namespace tonvik::test {

struct OutputRecord {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    // One entry per call: "write <n>", "flush" or "rewind".
    std::vector<std::string> ops;
    // Makes the n-th call (1-based) of the named kind fail with ENOSPC.
    std::string fail_kind;
    int fail_nth = 0;
    int calls_of_fail_kind = 0;
};

class RecordingOutput final : public FlacOutput {
public:
    explicit RecordingOutput(std::shared_ptr<OutputRecord> r) : r_(std::move(r)) {}

    Result<void, IoError> write_all(std::span<const std::uint8_t> b) override {
        r_->ops.push_back("write " + std::to_string(b.size()));
        if (should_fail("write")) return fail(IoError::from_errno(ENOSPC));
        if (r_->bytes.size() < r_->pos + b.size()) r_->bytes.resize(r_->pos + b.size());
        std::copy(b.begin(), b.end(), r_->bytes.begin() + static_cast<std::ptrdiff_t>(r_->pos));
        r_->pos += b.size();
        return {};
    }
    Result<void, IoError> flush() override {
        r_->ops.push_back("flush");
        if (should_fail("flush")) return fail(IoError::from_errno(ENOSPC));
        return {};
    }
    Result<void, IoError> rewind() override {
        r_->ops.push_back("rewind");
        if (should_fail("rewind")) return fail(IoError::from_errno(ENOSPC));
        r_->pos = 0;
        return {};
    }

private:
    bool should_fail(const std::string& kind) {
        return kind == r_->fail_kind && ++r_->calls_of_fail_kind == r_->fail_nth;
    }
    std::shared_ptr<OutputRecord> r_;
};

struct ParsedStreamInfo {
    bool marker_ok = false;
    bool last_block = false;
    unsigned block_type = 0;
    unsigned length = 0;
    unsigned min_block = 0, max_block = 0;
    unsigned min_frame = 0, max_frame = 0;
    unsigned sample_rate = 0, channels = 0, bits = 0;
    std::uint64_t total_samples = 0;
    std::vector<std::uint8_t> md5;
};

inline ParsedStreamInfo parse_header(const std::vector<std::uint8_t>& b) {
    ParsedStreamInfo p;
    if (b.size() < 42) return p;
    auto bits = [&](std::size_t bit_offset, unsigned n) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            const std::size_t k = bit_offset + i;
            v = (v << 1) | ((b[k / 8] >> (7 - k % 8)) & 1u);
        }
        return v;
    };
    p.marker_ok = b[0] == 'f' && b[1] == 'L' && b[2] == 'a' && b[3] == 'C';
    p.last_block = bits(32, 1);
    p.block_type = unsigned(bits(33, 7));
    p.length = unsigned(bits(40, 24));
    const std::size_t si = 64;
    p.min_block = unsigned(bits(si, 16));
    p.max_block = unsigned(bits(si + 16, 16));
    p.min_frame = unsigned(bits(si + 32, 24));
    p.max_frame = unsigned(bits(si + 56, 24));
    p.sample_rate = unsigned(bits(si + 80, 20));
    p.channels = unsigned(bits(si + 100, 3)) + 1;
    p.bits = unsigned(bits(si + 103, 5)) + 1;
    p.total_samples = bits(si + 108, 36);
    p.md5.assign(b.begin() + 26, b.begin() + 42);
    return p;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
bool flac_cli_available();
// `flac -t`: decodes the file and checks its MD5 signature; warnings (such
// as an unset sample count) fail the check unless allowed.
bool flac_cli_verifies(const std::filesystem::path& path, bool allow_warnings = false);
// Decodes to raw 16-bit little-endian samples; nullopt if flac fails.
std::optional<std::vector<std::int16_t>> flac_cli_decode(const std::filesystem::path& path);
// A fresh path in the test's temporary directory.
std::filesystem::path temp_path(const std::string& name);

}  // namespace tonvik::test
