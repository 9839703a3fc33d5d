#pragma once

// The engine's "file" check. Check paths are ones local users can write, so the path is opened
// once, without waiting on it, and only a regular file is read; it is searched window by window,
// never whole, and no further than a cap.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/opened_file.h"

namespace zelko::shared::vorlix {

// A file larger than this fails a "contains" check unread.
inline constexpr uint64_t kMaxSearchedFileBytes = 16 * 1024 * 1024;
inline constexpr size_t kSearchWindowBytes = 64 * 1024;

struct FileCheckResult {
    std::string status;  // "SUCCESS", "FAILURE" or "ERROR"
    std::string detail;
};

// `stopped` is asked between windows: a stop never waits for a search to end.
FileCheckResult CheckFile(const std::filesystem::path& path, bool want_exists,
                          const std::optional<std::string>& contains, const std::function<bool()>& stopped);

// Searches the file held open (not whatever is at its path now) for the text.
FileCheckResult SearchFile(const platform::OpenedFile& file, const std::string& text,
                           const std::function<bool()>& stopped);

}  // namespace zelko::shared::vorlix
