/*
 * Keeps a process-wide list of folders that tests mark as full: each ScopedFullDisk adds its
 * normalized folder and removes it on destruction, and IsFullForTests checks a path's parent
 * folder against the list.
 */
#include "platform/full_disk.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace zelko::platform {

namespace {

// No lock on a write while no seam is alive.
std::atomic<int> g_full_count{0};

std::mutex& FullLock() {
    // Never freed, so it stays usable during static destruction.
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<std::filesystem::path>& FullFolders() {
    static auto* folders = new std::vector<std::filesystem::path>;
    return *folders;
}

}  // namespace

ScopedFullDisk::ScopedFullDisk(std::filesystem::path folder) : folder_(std::move(folder).lexically_normal()) {
    std::lock_guard lock(FullLock());
    FullFolders().push_back(folder_);
    ++g_full_count;
}

ScopedFullDisk::~ScopedFullDisk() {
    std::lock_guard lock(FullLock());
    auto& folders = FullFolders();
    // Erases one match, so nested scopes on one folder keep it full until each ends.
    folders.erase(std::find(folders.begin(), folders.end(), folder_));
    --g_full_count;
}

bool IsFullForTests(const std::filesystem::path& path) {
    if (g_full_count.load() == 0) return false;
    // Only the parent folder counts: "/a/b/../c/f.txt" checks "/a/c".
    const std::filesystem::path folder = path.parent_path().lexically_normal();
    std::lock_guard lock(FullLock());
    const auto& folders = FullFolders();
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

}  // namespace zelko::platform
