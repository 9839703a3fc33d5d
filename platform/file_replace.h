#pragma once

#include <cstdint>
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

// Writes the bytes into a new file named `previous` and swaps it in for path at once, without a sync:
// ReplaceFileContent's rename over the old file makes ext4 write the new one out first, which waits
// behind every other writer of the disk (a second beside one syncing gigabytes), and a stop cannot
// spare that. What path held stays at `previous` (replaced), as does a new file where path did not
// exist yet. A kill leaves path old or new, whole; a power cut within a minute may leave it empty or
// cut, and `previous` then holds what it held before, whole if that was synced. errno on failure.
FileReplace SwapInFileContent(const std::filesystem::path& path, std::string_view bytes,
                              const std::filesystem::path& previous);

// Creates path with the bytes only when no file of that name exists (WriteFailed with errno
// EEXIST otherwise); the file appears whole or not at all, and nothing else is left on failure.
// OpenFailed where the file system has no unnamed files.
FileReplace CreateFileWithContent(const std::filesystem::path& path, std::string_view bytes);

// What a sync of files came to.
struct SyncOutcome {
    // On disk now, data and name, or gone before they could be opened (nothing of them to keep).
    size_t synced = 0;
    // Not known to be on disk: they could not be opened or a flush of theirs failed.
    std::vector<std::filesystem::path> left;
    // errno of the first failure; 0 when none.
    int error = 0;
    explicit operator bool() const { return left.empty() && error == 0; }
};

// Flushes to disk the files' data, sizes and names in their folders, written without a sync each:
// each file's data and size by a sync of its own (fdatasync; a few side by side, which share the
// disk's flushes), then each folder once. Only then is a file counted synced, on every file system
// (ext4 with a journal or without, XFS, tmpfs): a folder's sync alone commits the file's name, but
// not the data and size written after an earlier commit already held that name. Waits for these
// writes only, never for other writers' data (except where the file system's own commit waits for
// it, as ext4's data=ordered journal does). Holds at any number of files under any limit of open
// files: files are opened in groups of at most 64, closed before the next group, and one at a time
// once an open fails for want of descriptors, so the rest of the process keeps its descriptors. A
// file no longer there is passed over.
SyncOutcome SyncFiles(const std::vector<std::filesystem::path>& files);

// SyncFiles made by a process of its own, forked for it, while the calling thread waits for its
// outcome: a flush in flight holds the end of the process that makes it until the disk answers
// (hundreds of milliseconds beside another writer's sync, for ever on a frozen file system), and a
// wait for another process holds nothing. So a process may end with such a sync under way, which
// goes on without it. The sync's process holds none of this one's descriptors (its standard ones
// are /dev/null) and has the default signal actions, but ignores TERM, INT and HUP: a service
// manager that stops what is left of the service sends those, and the sync is waited for until
// it ends or the manager's bound passes (KILL). Where no process can be had, synced here; a
// sync's process that ends before its walk is whole leaves every file not known to be on disk
// (error ECHILD).
SyncOutcome SyncFilesApart(const std::vector<std::filesystem::path>& files);

// The syncs this process asked for: one for each ReplaceFileContent that wrote its file, one for each
// SyncFiles or SyncFilesApart call of one file or more, whatever their number. What writing by group saves
// shows in it (benchmarks, tests).
uint64_t SyncsAsked();

// Whether a small file can be written into the folder now (a full disk has room again): written
// unnamed and dropped, so no reader of the folder ever sees it. False, with errno, when it cannot.
bool CanWriteInto(const std::filesystem::path& folder);

enum class FileRename { Ok, TargetExists, Failed };

// Renames `from` to `to` only when nothing is at `to` (TargetExists then, and both stay as they
// were); errno tells why on failure. Where the file system cannot rename without replacing, the
// target is looked for first: callers there keep each other out by a lock of their own.
FileRename RenameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zelko::platform
