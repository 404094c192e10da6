#include "encode/file_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tonvik {

Result<std::unique_ptr<FileOutput>, IoError> FileOutput::create(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(IoError::from_errno(errno));
    return std::unique_ptr<FileOutput>(new FileOutput(fd));
}

FileOutput::~FileOutput() { ::close(fd_); }

Result<void, IoError> FileOutput::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_errno(errno));
        }
        if (n == 0) return fail(IoError::from_errno(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, IoError> FileOutput::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(IoError::from_errno(errno));
    return {};
}

}  // namespace tonvik
