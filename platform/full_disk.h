#pragma once

#include <filesystem>

namespace zelko::platform {

// Test seam: while alive, ReplaceFileContent and CreateFileWithContent fail for a file directly in
// the folder as on a full disk (WriteFailed, errno ENOSPC), leaving nothing and the old file as it
// was. Other folders are written as usual.
class ScopedFullDisk {
  public:
    explicit ScopedFullDisk(std::filesystem::path folder);
    ~ScopedFullDisk();
    ScopedFullDisk(const ScopedFullDisk&) = delete;
    ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;

  private:
    std::filesystem::path folder_;
};

// Whether a ScopedFullDisk alive now holds the folder of path.
bool IsFullForTests(const std::filesystem::path& path);

}  // namespace zelko::platform
