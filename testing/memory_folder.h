#pragma once

#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zelko::testing {

// A fresh folder in memory (a tmpfs), removed with this object; empty where the system has none. A
// sync of its file system is instant whatever the disk's load, and a file rewritten through a
// mapping of it keeps its numbers: no page is ever written back, and such a write stamps no time.
class MemoryFolder {
  public:
    MemoryFolder() {
        struct statfs info {};
        constexpr long kTmpfsMagic = 0x01021994;
        if (::statfs("/dev/shm", &info) != 0 || static_cast<long>(info.f_type) != kTmpfsMagic) return;
        std::string pattern = "/dev/shm/zelko-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~MemoryFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // `folder` made a link to a folder of the same name in memory, where there is memory; else made
    // as a plain folder.
    void Hold(const std::filesystem::path& folder) const {
        std::filesystem::create_directories(folder.parent_path());
        if (path_.empty()) {
            std::filesystem::create_directories(folder);
            return;
        }
        std::filesystem::create_directories(path_ / folder.filename());
        std::filesystem::create_directory_symlink(path_ / folder.filename(), folder);
    }

  private:
    std::filesystem::path path_;
};

}  // namespace zelko::testing
