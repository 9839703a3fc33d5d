#include "platform/shared_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace zelko::platform {

std::unique_ptr<SharedCounter> SharedCounter::Open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) return nullptr;
    struct stat info {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_size >= static_cast<off_t>(sizeof(uint64_t)) || ::ftruncate(fd, sizeof(uint64_t)) == 0)) {
        map = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    return std::unique_ptr<SharedCounter>(new SharedCounter(static_cast<uint64_t*>(map)));
}

SharedCounter::~SharedCounter() { ::munmap(value_, sizeof(uint64_t)); }

uint64_t SharedCounter::Load() const {
    return std::atomic_ref<uint64_t>(*value_).load(std::memory_order_acquire);
}

uint64_t SharedCounter::Increment() {
    return std::atomic_ref<uint64_t>(*value_).fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace zelko::platform
