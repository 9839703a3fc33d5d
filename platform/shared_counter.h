#pragma once

// A number kept in a small file that every process opening it shares: the writers of one log tell
// at each line whether another has rolled it since. Read and written through a descriptor, not a
// mapping, so a file cut short or removed under it reads as another number (the writers look again),
// never as a fault.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace zelko::platform {

class SharedCounter {
  public:
    // The counter in the file (made when missing); null when it cannot be opened as a regular file.
    static std::unique_ptr<SharedCounter> Open(const std::filesystem::path& path);
    ~SharedCounter();
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;

    // Zero for a file shorter than the number (cut, or never counted in).
    uint64_t Load() const;
    // The number after this one's step. Not atomic across processes: the steps are taken under the
    // lock beside the log, which the rolls hold anyway.
    uint64_t Increment();

  private:
    explicit SharedCounter(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace zelko::platform
