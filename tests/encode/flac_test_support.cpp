/*
 * Backs the FLAC tests with whole-file byte I/O and shell calls to the `flac` command, judged by
 * exit status alone because its error output is discarded. Decoding goes through a temporary raw
 * file that is read back and then removed.
 */
#include "flac_test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tonvik::test {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
}  // namespace

bool flac_cli_available() { return std::system("flac --version >/dev/null 2>&1") == 0; }

bool flac_cli_verifies(const std::filesystem::path& path, bool allow_warnings) {
    // `-w` turns warnings into a failing exit status.
    const std::string flags = allow_warnings ? "-t -s " : "-t -s -w ";
    return std::system(("flac " + flags + quoted(path) + " 2>/dev/null").c_str()) == 0;
}

std::optional<std::vector<std::int16_t>> flac_cli_decode(const std::filesystem::path& path) {
    // The raw file sits beside the input and differs only in extension, so inputs sharing a stem
    // would share it; `-f` overwrites an existing one.
    const auto raw = std::filesystem::path(path).replace_extension(".raw");
    const std::string cmd = "flac -d -s -f --force-raw-format --endian=little --sign=signed -o " + quoted(raw) +
                            " " + quoted(path) + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    const auto bytes = read_file(raw);
    std::filesystem::remove(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Low byte first: FE FF gives 0xFFFE, 65534, which the cast turns into -2.
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

std::filesystem::path temp_path(const std::string& name) {
    static int counter = 0;
    // Null outside a running test, so call this only from a test body or fixture.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::filesystem::path(testing::TempDir()) /
           ("tonvik_" + std::to_string(::getpid()) + "_" + info->name() + "_" + std::to_string(counter++) + "_" + name);
}

}  // namespace tonvik::test
