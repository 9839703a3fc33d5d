#include "platform/file_replace.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/full_disk.h"

namespace zelko::platform {

namespace {
std::atomic<unsigned> g_link_counter{0};
std::atomic<void (*)()> g_before_rename{nullptr};

// How long a writer waits for another live writer of the same path to rename its file.
constexpr std::chrono::milliseconds kLiveNameWait{100};

bool WriteWhole(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Gives the unnamed file its name; a name left by a process that died at this step is taken over.
bool LinkUnnamed(int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
        ::unlink(name.c_str());
    }
    return false;
}

enum class Holder { None, Alive, Unknown };

// Who holds the name a whole file waits under until its rename. Its writer keeps the file locked
// from before naming it until it is renamed, so a file found there unlocked was left by a writer
// that died meanwhile: it is removed (None then).
Holder RemoveIfStale(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Holder::None : Holder::Unknown;
    Holder holder = Holder::Alive;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Ours now, and still under that name unless its writer renamed it just before.
        struct stat held {};
        struct stat named {};
        const bool same = ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 &&
                          named.st_dev == held.st_dev && named.st_ino == held.st_ino;
        holder = !same || ::unlink(name.c_str()) == 0 || errno == ENOENT ? Holder::None : Holder::Unknown;
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
        holder = Holder::Unknown;
    }
    ::close(fd);
    return holder;
}

// Names the whole unnamed file for its rename over path: "<name>.tmp-replace", one name per path,
// so a name left by a writer killed before its rename is found by the next write of the path
// without listing the folder. Empty, with errno, when it could not be named.
std::string NameUnnamed(int fd, const std::filesystem::path& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const std::string shared = path.string() + ".tmp-replace";
    const auto deadline = std::chrono::steady_clock::now() + kLiveNameWait;
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    for (int look = 0; locked == 0; ++look) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, shared.c_str(), AT_SYMLINK_FOLLOW) == 0) return shared;
        if (errno != EEXIST) return {};
        const Holder holder = RemoveIfStale(shared);
        if (holder == Holder::Unknown || std::chrono::steady_clock::now() >= deadline) break;
        // Another writer of the path renames its file in a moment.
        if (holder == Holder::Alive)
            std::this_thread::sleep_for(std::chrono::microseconds(look < 10 ? 20 : 500));
    }
    // A writer stalled while it holds the name, or a name that cannot be looked into: a name of
    // this writer's own, which a kill just before the rename leaves behind.
    const std::string own = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(g_link_counter.fetch_add(1));
    return LinkUnnamed(fd, own) ? own : std::string{};
}
// Whether one commit of the file system's journal holds every change made before it (ext4's and
// XFS's do); elsewhere, where a file may be logged on its own, each file is synced.
bool CommitsInOrder(int folder) {
    struct statfs info {};
    if (::fstatfs(folder, &info) != 0) return false;
    return info.f_type == EXT4_SUPER_MAGIC || info.f_type == XFS_SUPER_MAGIC;
}
}  // namespace

int OpenUnnamedFile(const std::filesystem::path& folder) {
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    return ::open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

FileReplace ReplaceFileContent(const std::filesystem::path& path, std::string_view bytes) {
    if (IsFullForTests(path)) {
        errno = ENOSPC;
        return FileReplace::WriteFailed;
    }
    // The content is written into a file without a name, so a process killed while writing leaves
    // nothing behind; the file is named only once whole and renamed over the old one at once (a
    // name left by a kill just then is removed by the next write of the path).
    std::string temp;
    int fd = OpenUnnamedFile(path.parent_path());
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        // File systems without unnamed files get a named temporary file.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return FileReplace::OpenFailed;
        temp = path.string() + ".XXXXXX";
        fd = ::mkstemp(temp.data());
        if (fd < 0) return FileReplace::OpenFailed;
    }
    auto fail = [&] {
        const int error = errno != 0 ? errno : EIO;
        // The name goes while the file is still locked, so no other writer takes it for stale.
        if (!temp.empty()) ::unlink(temp.c_str());
        if (fd >= 0) ::close(fd);
        errno = error;
        return FileReplace::WriteFailed;
    };
    // Created for their owner only; these files are read by other processes too.
    if (::fchmod(fd, 0644) != 0) return fail();
    if (!WriteWhole(fd, bytes)) return fail();
    if (::fsync(fd) != 0) return fail();
    if (unnamed) {
        temp = NameUnnamed(fd, path);
        if (temp.empty()) return fail();
    } else {
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) return fail();
    }
    if (auto step = g_before_rename.load()) step();
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail();
    // Closed only now: the lock on the named file goes once the name is gone. Synced above, the
    // content cannot be lost by the close.
    if (fd >= 0) ::close(fd);
    return FileReplace::Ok;
}

FileReplace CreateFileWithContent(const std::filesystem::path& path, std::string_view bytes) {
    if (IsFullForTests(path)) {
        errno = ENOSPC;
        return FileReplace::WriteFailed;
    }
    int fd = OpenUnnamedFile(path.parent_path());
    if (fd < 0) return FileReplace::OpenFailed;
    auto fail = [&] {
        const int error = errno != 0 ? errno : EIO;
        ::close(fd);
        errno = error;
        return FileReplace::WriteFailed;
    };
    if (::fchmod(fd, 0644) != 0 || !WriteWhole(fd, bytes)) return fail();
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail();
    ::close(fd);
    return FileReplace::Ok;
}

bool SyncFiles(const std::vector<std::filesystem::path>& files) {
    std::vector<int> opened;
    std::vector<int> folders;
    std::vector<std::filesystem::path> folderPaths;
    int error = 0;
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            // Taken up and removed meanwhile: nothing of it is left to keep.
            if (errno == ENOENT) continue;
            error = errno;
            break;
        }
        opened.push_back(fd);
        const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
        if (std::find(folderPaths.begin(), folderPaths.end(), folder) != folderPaths.end()) continue;
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) {
            error = errno;
            break;
        }
        folderPaths.push_back(folder);
        folders.push_back(folderFd);
    }
    const bool inOrder = error == 0 && std::all_of(folders.begin(), folders.end(), CommitsInOrder);
    if (error == 0 && inOrder) {
        // All written out at once and waited for; then a change of each folder, whose commit comes
        // after every change the writes made (sizes, blocks) and so holds them all.
        for (const int fd : opened) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        for (const int fd : opened) {
            if (::sync_file_range(fd, 0, 0,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
                error = errno;
                break;
            }
        }
        for (const int fd : folders) {
            if (error == 0 && (::futimens(fd, nullptr) != 0 || ::fsync(fd) != 0)) error = errno;
        }
    } else if (error == 0) {
        for (const int fd : opened) {
            if (::fdatasync(fd) != 0) {
                error = errno;
                break;
            }
        }
        for (const int fd : folders) {
            if (error == 0 && ::fsync(fd) != 0) error = errno;
        }
    }
    for (const int fd : opened) ::close(fd);
    for (const int fd : folders) ::close(fd);
    errno = error;
    return error == 0;
}

FileRename RenameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return FileRename::Ok;
    if (errno == EEXIST) return FileRename::TargetExists;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FileRename::Failed;
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return FileRename::TargetExists;
    }
    if (errno != ENOENT) return FileRename::Failed;
    return ::rename(from.c_str(), to.c_str()) == 0 ? FileRename::Ok : FileRename::Failed;
}

ScopedBeforeRename::ScopedBeforeRename(void (*step)()) { g_before_rename.store(step); }

ScopedBeforeRename::~ScopedBeforeRename() { g_before_rename.store(nullptr); }

}  // namespace zelko::platform
