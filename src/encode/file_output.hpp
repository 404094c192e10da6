// FlacOutput on a plain, unbuffered file descriptor.
#pragma once

#include <filesystem>
#include <memory>

#include "encode/flac_output.hpp"

namespace tonvik {

class FileOutput final : public FlacOutput {
public:
    // Creates `path`, truncating an existing file.
    static Result<std::unique_ptr<FileOutput>, IoError> create(const std::filesystem::path& path);

    ~FileOutput() override;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
    // Nothing is buffered in user space, so there is nothing to flush.
    Result<void, IoError> flush() override { return {}; }
    Result<void, IoError> rewind() override;

private:
    explicit FileOutput(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace tonvik
