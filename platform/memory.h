#pragma once

// The process's memory: how the allocator holds it, giving back what it holds free, and how much
// of a process is resident (with its peak), as a task manager shows it.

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

// Lets the system take back the pages of the program's and its libraries' code that this process
// holds: what its start ran is not run again, and what runs again comes back from the file. The
// system's own working-set trim; nothing of the process's data is touched.
void TrimWorkingSet();

struct ResidentMemory {
    uint64_t bytes = 0;       // resident now
    uint64_t peak_bytes = 0;  // the most resident since the process started or its peak was reset
};

// Nothing when the process does not run or cannot be read.
std::optional<ResidentMemory> ReadResidentMemory(int pid);

// Makes the process's peak its present resident size; false where the system refuses.
bool ResetResidentPeak(int pid);

}  // namespace zelko::platform
