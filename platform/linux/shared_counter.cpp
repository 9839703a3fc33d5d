/*
 * Keeps a 64-bit counter in a regular file's first eight bytes, read and written at offset 0
 * through the descriptor Open makes and the destructor closes.
 */
#include "platform/shared_counter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zelko::platform {

std::unique_ptr<SharedCounter> SharedCounter::Open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from hanging on a FIFO, which the regular-file check then rejects.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SharedCounter>(new SharedCounter(fd));
}

SharedCounter::~SharedCounter() { ::close(fd_); }

uint64_t SharedCounter::Load() const {
    uint64_t value = 0;
    ssize_t n;
    do {
        n = ::pread(fd_, &value, sizeof value, 0);
    } while (n < 0 && errno == EINTR);
    // A short read, as from a new empty file, counts as 0, so the first Increment writes 1.
    return n == static_cast<ssize_t>(sizeof value) ? value : 0;
}

uint64_t SharedCounter::Increment() {
    const uint64_t value = Load() + 1;
    ssize_t n;
    do {
        n = ::pwrite(fd_, &value, sizeof value, 0);
    } while (n < 0 && errno == EINTR);
    return value;
}

}  // namespace zelko::platform
