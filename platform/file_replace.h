#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zelko::platform {

enum class FileReplace { Ok, OpenFailed, WriteFailed };

// Writes the bytes to a temporary file in the same folder and renames it over path, so no reader
// (in this process or another) and no crash ever sees half a file; on failure the old file stays
// as it was, no temporary file is left and errno tells why. The temporary file has no name while
// it is written, so a process killed meanwhile leaves none either; one killed between naming it and
// the rename leaves "<name>.tmp-replace", which the next write of the path removes. A write's cost
// does not depend on what else its folder holds.
FileReplace ReplaceFileContent(const std::filesystem::path& path, std::string_view bytes);

// Test seam: while alive, each write calls `step` once its whole file has its temporary name and
// before the rename, where a writer killed or stopped would leave that name.
class ScopedBeforeRename {
  public:
    explicit ScopedBeforeRename(void (*step)());
    ~ScopedBeforeRename();
    ScopedBeforeRename(const ScopedBeforeRename&) = delete;
    ScopedBeforeRename& operator=(const ScopedBeforeRename&) = delete;
};

// Creates path with the bytes only when no file of that name exists (WriteFailed with errno
// EEXIST otherwise); the file appears whole or not at all, and nothing else is left on failure.
// OpenFailed where the file system has no unnamed files.
FileReplace CreateFileWithContent(const std::filesystem::path& path, std::string_view bytes);

// Flushes to disk the files' data and their names in their folders, written without a sync each:
// it waits for these writes only, never for other writers of the disk, and costs one journal commit
// for them all where the file system commits in order. A file no longer there is passed over.
// False, with errno, on failure.
bool SyncFiles(const std::vector<std::filesystem::path>& files);

enum class FileRename { Ok, TargetExists, Failed };

// Renames `from` to `to` only when nothing is at `to` (TargetExists then, and both stay as they
// were); errno tells why on failure. Where the file system cannot rename without replacing, the
// target is looked for first: callers there keep each other out by a lock of their own.
FileRename RenameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zelko::platform
