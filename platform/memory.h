#pragma once

// The process's memory: how the allocator holds it, giving back what it holds free, and how much
// of a process is resident (with its peak, its own part and its share), as the system counts it.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelko::platform {

// Blocks of this size and more are taken from the system for themselves and go back to it when
// freed, whatever was freed before (the allocator would otherwise raise this bound as large blocks
// are freed, and keep the next ones after their use).
inline constexpr size_t kLargeBlockBytes = size_t{128} << 10;

// Few arenas, whatever the number of threads, and large blocks as above. Called once at the start,
// before threads are made; later calls change nothing.
void BoundAllocator();

// Gives back to the system the free memory the allocator still holds (after a large run).
void GiveBackFreeMemory();

struct ResidentMemory {
    uint64_t bytes = 0;       // resident now
    uint64_t peak_bytes = 0;  // the most resident since the process started or its peak was reset
    uint64_t anonymous_bytes = 0;     // of `bytes`, the process's own (heap, stacks), not its files'
    uint64_t proportional_bytes = 0;  // resident, each page shared with others counted in its share
};

// Nothing when the process does not run or cannot be read.
std::optional<ResidentMemory> ReadResidentMemory(int pid);

// Makes the process's peak its present resident size; false where the system refuses.
bool ResetResidentPeak(int pid);

}  // namespace zelko::platform
