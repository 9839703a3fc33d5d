#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace zelko::platform {

// An advisory lock on a file of its own, held while the object lives. It keeps out other
// processes and other holders in this one alike; a holder that ends lets it go.
class FileLock {
  public:
    // Waits at most `wait` for the lock on path (the file is made when missing); empty when it was
    // not taken in time or the file cannot be opened.
    static std::optional<FileLock> Acquire(const std::filesystem::path& path, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace zelko::platform
