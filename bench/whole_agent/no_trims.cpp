// Preloaded into an agent, makes each of its memory trims a no-op: the allocator's give-back and
// every drop of pages by advice. Against an agent without it, what the trims lower shows.

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

extern "C" int malloc_trim(size_t) { return 0; }

extern "C" int madvise(void* address, size_t length, int advice) noexcept {
    if (advice == MADV_DONTNEED || advice == MADV_FREE || advice == MADV_PAGEOUT || advice == MADV_COLD)
        return 0;
    return static_cast<int>(::syscall(SYS_madvise, address, length, advice));
}
