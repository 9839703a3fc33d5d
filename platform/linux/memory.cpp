#include "platform/memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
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

// Whether the loader wrote relocations into the object's code: its code pages are then its own.
bool HasTextRelocations(const dl_phdr_info& info) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL) return true;
            if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
        }
    }
    return false;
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
    // The read-only segments (code, constants) of each loaded program and library: pages the
    // process never writes, so dropping them loses nothing; they come back from their file when
    // used again. Written read-only data (relocations) lies in the writable segments, left alone.
    // The loader's lock, held through the walk, keeps each segment mapped while it is dropped.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "vdso") != nullptr) return 0;
            if (HasTextRelocations(*info)) return 0;
            const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
                // Whole pages only: none shared with a writable segment.
                const uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
                const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
                if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
            }
            return 0;
        },
        nullptr);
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
