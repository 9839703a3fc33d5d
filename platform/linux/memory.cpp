#include "platform/memory.h"

#include <malloc.h>

#include <fstream>
#include <mutex>
#include <string>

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

std::optional<ResidentMemory> ReadResidentMemory(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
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
            } else if (line.rfind("RssAnon:", 0) == 0) {
                memory.anonymous_bytes = KilobytesOf(line);
            }
        }
        // Summed over every mapping by the system: one read, whatever the number of mappings.
        std::ifstream rollup(proc + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            if (line.rfind("Pss:", 0) == 0) {
                memory.proportional_bytes = KilobytesOf(line);
                break;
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
