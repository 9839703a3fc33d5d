#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace zelko::platform {

namespace {

// Two arenas: threads rarely allocate at once here, and each arena keeps its own free memory.
constexpr int kArenas = 2;

// A "VmRSS:    1234 kB" line's bytes.
uint64_t KilobytesOf(const std::string& line) {
    const size_t colon = line.find(':');
    return colon == std::string::npos ? 0 : std::stoull(line.substr(colon + 1)) * 1024;
}

}  // namespace

void BoundAllocator() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_ARENA_MAX, kArenas);
        // Setting both fixes them: no freed block raises them again.
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeBlockBytes));
    });
}

void GiveBackFreeMemory() { ::malloc_trim(0); }

void TrimWorkingSet() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // "start-end perms offset device inode path": code mapped from a file only. Code is never
        // written, so dropping its pages loses nothing; read-only data may have been written before
        // it was made read-only (relocations), and is left alone.
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (std::string_view(perms) != "r-xp" || line.find(" /") == std::string::npos) continue;
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
}

std::optional<ResidentMemory> ReadResidentMemory(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    ResidentMemory memory;
    bool resident = false;
    bool peak = false;
    try {
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                memory.bytes = KilobytesOf(line);
                resident = true;
            } else if (line.rfind("VmHWM:", 0) == 0) {
                memory.peak_bytes = KilobytesOf(line);
                peak = true;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!resident || !peak) return std::nullopt;
    return memory;
}

bool ResetResidentPeak(int pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    refs.flush();
    return refs.good();
}

}  // namespace zelko::platform
