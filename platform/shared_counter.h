#pragma once

// A number kept in a small file that every process mapping it shares, read and moved on without a
// system call: the writers of one log tell at each line whether another has rolled it since.
// The file must not be cut shorter than the number while it is mapped (nothing of ours does so).

#include <cstdint>
#include <filesystem>
#include <memory>

namespace zelko::platform {

class SharedCounter {
  public:
    // The counter in the file (made when missing, grown to hold the number); null when it cannot be
    // opened or mapped.
    static std::unique_ptr<SharedCounter> Open(const std::filesystem::path& path);
    ~SharedCounter();
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;

    uint64_t Load() const;
    // The number after this one's step.
    uint64_t Increment();

  private:
    explicit SharedCounter(uint64_t* value) : value_(value) {}
    uint64_t* value_;
};

}  // namespace zelko::platform
