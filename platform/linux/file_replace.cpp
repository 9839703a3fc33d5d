#include "platform/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "platform/full_disk.h"

namespace zelko::platform {

namespace {
std::atomic<unsigned> g_link_counter{0};
std::atomic<void (*)()> g_before_rename{nullptr};
std::atomic<uint64_t> g_syncs_asked{0};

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
// Files are opened this many at a time: a stop keeps thousands, and the process's other opens go on.
constexpr size_t kSyncGroup = 64;

enum class SyncState : char { Pending, Gone, Failed };

struct SyncWalk {
    const std::vector<std::filesystem::path>& files;
    std::vector<SyncState> states;
    int error = 0;
    size_t group = kSyncGroup;
    // Descriptors the walks of one sync side by side hold now; none when walked alone.
    std::atomic<int>* held = nullptr;

    void Fail(size_t index, int why) {
        states[index] = SyncState::Failed;
        if (error == 0) error = why != 0 ? why : EIO;
    }

    // Calls step on each file still pending, opened in groups; step answers 0 or an errno.
    template <typename Step>
    void EachOpened(Step step) {
        std::vector<std::pair<size_t, int>> open;
        for (size_t i = 0; i < files.size();) {
            open.clear();
            while (i < files.size() && open.size() < group) {
                if (states[i] != SyncState::Pending) {
                    ++i;
                    continue;
                }
                const int fd = ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
                if (fd >= 0) {
                    if (held != nullptr) ++*held;
                    open.emplace_back(i++, fd);
                } else if (errno == ENOENT) {
                    // Taken up and removed meanwhile: nothing of it is left to keep.
                    states[i++] = SyncState::Gone;
                } else if ((errno == EMFILE || errno == ENFILE) && !open.empty()) {
                    // Out of descriptors: those open now first, then one file at a time.
                    group = 1;
                    break;
                } else if ((errno == EMFILE || errno == ENFILE) && held != nullptr && held->load() > 0) {
                    // Another walk of the same sync holds the last ones, each for one file's sync.
                    group = 1;
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                } else {
                    Fail(i++, errno);
                }
            }
            for (const auto& [index, fd] : open) {
                if (const int why = step(fd); why != 0) Fail(index, why);
                ::close(fd);
                if (held != nullptr) --*held;
            }
        }
    }

    // Syncs each folder of the files not failed, one open at a time; a folder that fails fails its files.
    void SyncFolders() {
        std::vector<std::filesystem::path> done;
        for (size_t i = 0; i < files.size(); ++i) {
            if (states[i] == SyncState::Failed) continue;
            const std::filesystem::path folder =
                files[i].parent_path().empty() ? "." : files[i].parent_path();
            if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
            done.push_back(folder);
            int why = 0;
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                why = errno;
            } else {
                if (::fsync(fd) != 0) why = errno;
                ::close(fd);
            }
            if (why == 0) continue;
            for (size_t j = i; j < files.size(); ++j) {
                const std::filesystem::path of =
                    files[j].parent_path().empty() ? "." : files[j].parent_path();
                if (of == folder && states[j] != SyncState::Failed) Fail(j, why);
            }
        }
    }
};

// Each file's sync waits for a flush of the disk's cache: a few walks side by side share their
// flushes. Each holds its share of the group's descriptors.
constexpr size_t kSyncWalks = 8;

void SyncEachFile(SyncWalk& walk) {
    const auto datasync = [](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; };
    const size_t count = walk.files.size();
    if (count < 2 * kSyncWalks) {
        walk.EachOpened(datasync);
        return;
    }
    std::vector<std::vector<std::filesystem::path>> parts(kSyncWalks);
    for (size_t i = 0; i < count; ++i) parts[i * kSyncWalks / count].push_back(walk.files[i]);
    std::vector<SyncWalk> walks;
    walks.reserve(kSyncWalks);
    std::atomic<int> held{0};
    for (const auto& part : parts) {
        walks.push_back(SyncWalk{part, std::vector<SyncState>(part.size(), SyncState::Pending)});
        walks.back().group = kSyncGroup / kSyncWalks;
        walks.back().held = &held;
    }
    std::vector<std::thread> threads;
    std::vector<size_t> here{0};
    for (size_t i = 1; i < kSyncWalks; ++i) {
        try {
            threads.emplace_back([&walks, i, datasync] { walks[i].EachOpened(datasync); });
        } catch (const std::system_error&) {
            // No thread at hand: walked here.
            here.push_back(i);
        }
    }
    for (const size_t i : here) walks[i].EachOpened(datasync);
    for (auto& thread : threads) thread.join();
    size_t at = 0;
    for (const auto& part : walks) {
        for (const SyncState state : part.states) walk.states[at++] = state;
        if (walk.error == 0) walk.error = part.error;
    }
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
    g_syncs_asked.fetch_add(1, std::memory_order_relaxed);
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

FileReplace SwapInFileContent(const std::filesystem::path& path, std::string_view bytes,
                              const std::filesystem::path& previous) {
    if (IsFullForTests(path)) {
        errno = ENOSPC;
        return FileReplace::WriteFailed;
    }
    // Made afresh: a file cut to nothing is flushed by ext4 at its close, which would wait too.
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return FileReplace::OpenFailed;
    const int fd = ::open(previous.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return FileReplace::OpenFailed;
    const bool written = WriteWhole(fd, bytes);
    const int error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(previous.c_str());
        errno = error;
        return FileReplace::WriteFailed;
    }
    if (::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        return FileReplace::Ok;
    // None there yet: a rename onto no file flushes nothing. A file system that cannot swap renames over.
    if (errno != ENOENT && errno != EINVAL) return FileReplace::WriteFailed;
    return ::rename(previous.c_str(), path.c_str()) == 0 ? FileReplace::Ok : FileReplace::WriteFailed;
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

uint64_t SyncsAsked() { return g_syncs_asked.load(std::memory_order_relaxed); }

SyncOutcome SyncFiles(const std::vector<std::filesystem::path>& files) {
    if (!files.empty()) g_syncs_asked.fetch_add(1, std::memory_order_relaxed);
    SyncWalk walk{files, std::vector<SyncState>(files.size(), SyncState::Pending)};
    SyncEachFile(walk);
    walk.SyncFolders();
    SyncOutcome outcome;
    for (size_t i = 0; i < files.size(); ++i) {
        if (walk.states[i] == SyncState::Failed) {
            outcome.left.push_back(files[i]);
        } else {
            ++outcome.synced;
        }
    }
    outcome.error = walk.error;
    errno = walk.error;
    return outcome;
}

namespace {
// The sync's process is forked from a process with many threads, whose locks (the allocator's, a
// sanitizer's) another thread may hold at the fork: it makes system calls only, through syscall(),
// and its code is not instrumented. Everything it reads is laid out before the fork.
#define ZELKO_SYSCALLS_ONLY __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// A file's outcome in the map shared with the sync's process: not yet walked, 0 (on disk, or gone
// before it could be opened) or the errno of its failure.
constexpr int kNotWalked = -1;

// Plain arrays only: the sync's process calls nothing to read them.
struct ApartPlan {
    const char* const* files = nullptr;
    size_t count = 0;
    const char* const* folders = nullptr;
    size_t folder_count = 0;
    const uint32_t* folder_of = nullptr;  // index into folders, per file
    int* results = nullptr;  // shared, one per file
    long report = -1;        // written once the walk is whole
    long open_max = 0;
};

ZELKO_SYSCALLS_ONLY int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

ZELKO_SYSCALLS_ONLY int OpenRaw(const char* path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, long{AT_FDCWD}, path, long{flags}, 0L));
}

ZELKO_SYSCALLS_ONLY void CloseRaw(long fd) { ::syscall(SYS_close, fd); }

// Without close_range, the descriptors below open_max are closed one by one.
ZELKO_SYSCALLS_ONLY void CloseRangeRaw(long first, long last, long open_max) {
    if (first > last || ::syscall(SYS_close_range, first, last, 0L) == 0) return;
    for (long fd = first; fd <= last && fd < open_max; ++fd) CloseRaw(fd);
}

// A forked copy of this process that returns 0 where it runs; the fork's handlers do not run.
ZELKO_SYSCALLS_ONLY long ForkRaw() { return ::syscall(SYS_clone, long{SIGCHLD}, 0L, 0L, 0L, 0L); }

[[noreturn]] ZELKO_SYSCALLS_ONLY void ExitRaw(int code) {
    for (;;) ::syscall(SYS_exit_group, long{code});
}

// Files [from, to) still not walked, each opened on its own and its data and size synced.
ZELKO_SYSCALLS_ONLY void WalkRaw(const ApartPlan& plan, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (plan.results[i] != kNotWalked) continue;
        errno = 0;
        const int fd = OpenRaw(plan.files[i], O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            // Gone meanwhile: nothing of it is left to keep.
            plan.results[i] = errno == ENOENT ? 0 : ErrnoOr(EIO);
            continue;
        }
        errno = 0;
        const long done = ::syscall(SYS_fdatasync, long{fd});
        plan.results[i] = done == 0 ? 0 : ErrnoOr(EIO);
        CloseRaw(fd);
    }
}

// Each file synced on its own waits for a flush of the disk's cache: a few walks side by side, each
// in a process of its own, share their flushes.
ZELKO_SYSCALLS_ONLY void DatasyncSideBySide(const ApartPlan& plan) {
    const size_t count = plan.count;
    const size_t walks = count < 2 * kSyncWalks ? 1 : kSyncWalks;
    long pids[kSyncWalks] = {};
    for (size_t w = 1; w < walks; ++w) {
        pids[w] = ForkRaw();
        if (pids[w] == 0) {
            WalkRaw(plan, w * count / walks, (w + 1) * count / walks);
            ExitRaw(0);
        }
    }
    WalkRaw(plan, 0, count / walks);
    for (size_t w = 1; w < walks; ++w) {
        if (pids[w] > 0) {
            while (::syscall(SYS_wait4, pids[w], nullptr, 0L, nullptr) < 0 && errno == EINTR) {
            }
        }
        // No process for this walk, or one that died: walked here (what it settled stays).
        WalkRaw(plan, w * count / walks, (w + 1) * count / walks);
    }
}

// Syncs each folder of files not failed; a folder that fails fails its files.
ZELKO_SYSCALLS_ONLY void SyncFoldersRaw(const ApartPlan& plan) {
    for (size_t k = 0; k < plan.folder_count; ++k) {
        bool wanted = false;
        for (size_t i = 0; i < plan.count && !wanted; ++i)
            wanted = plan.folder_of[i] == k && plan.results[i] == 0;
        if (!wanted) continue;
        errno = 0;
        int why = 0;
        const int fd = OpenRaw(plan.folders[k], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            why = ErrnoOr(EIO);
        } else {
            if (::syscall(SYS_fsync, long{fd}) != 0) why = ErrnoOr(EIO);
            CloseRaw(fd);
        }
        if (why == 0) continue;
        for (size_t i = 0; i < plan.count; ++i) {
            if (plan.folder_of[i] == k && plan.results[i] == 0) plan.results[i] = why;
        }
    }
}

// The sync's process: holds none of the asking process's descriptors (its standard ones on
// /dev/null), has the default signal actions but for the stop signals, and reports once its walk is
// whole. A service manager sends its stop signal to what is left of the service once the agent has
// ended (systemd's control group): the sync is what the stop left to finish, so it ignores that
// signal and is waited for, or killed past the manager's bound.
[[noreturn]] ZELKO_SYSCALLS_ONLY void SyncAsTheChild(const ApartPlan& plan) {
    struct {
        unsigned long handler, flags, restorer, mask;
    } byDefault = {}, ignored = {1 /* SIG_IGN */, 0, 0, 0};
    for (long signo = 1; signo <= 64; ++signo) {
        const bool stop = signo == SIGTERM || signo == SIGINT || signo == SIGHUP;
        ::syscall(SYS_rt_sigaction, signo, stop ? &ignored : &byDefault, nullptr, 8L);
    }
    const unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, long{SIG_SETMASK}, &none, nullptr, 8L);
    CloseRangeRaw(3, plan.report - 1, plan.open_max);
    CloseRangeRaw(plan.report + 1, static_cast<long>(~0u), plan.open_max);
    const int null = OpenRaw("/dev/null", O_RDWR);
    if (null >= 0) {
        for (long fd = 0; fd < 3; ++fd) {
            if (fd != null) ::syscall(SYS_dup3, long{null}, fd, 0L);
        }
        if (null > 2) CloseRaw(null);
    }
    ::syscall(SYS_prctl, long{PR_SET_NAME}, "zelko-sync", 0L, 0L, 0L);
    DatasyncSideBySide(plan);
    SyncFoldersRaw(plan);
    const char whole = 'w';
    ::syscall(SYS_write, plan.report, &whole, 1L);
    ExitRaw(0);
}

// Forks the sync's process with every signal blocked, so no handler of this process runs there.
ZELKO_SYSCALLS_ONLY long StartApart(const ApartPlan& plan) {
    const long child = ForkRaw();
    if (child == 0) SyncAsTheChild(plan);
    return child;
}
}  // namespace

SyncOutcome SyncFilesApart(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return SyncFiles(files);
    std::vector<std::filesystem::path> folders;
    std::vector<const char*> names, folderNames;
    std::vector<uint32_t> folderOf;
    names.reserve(files.size());
    folderOf.reserve(files.size());
    for (const auto& file : files) {
        names.push_back(file.c_str());
        const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
        const auto known = std::find(folders.begin(), folders.end(), folder);
        folderOf.push_back(static_cast<uint32_t>(known - folders.begin()));
        if (known == folders.end()) folders.push_back(folder);
    }
    for (const auto& folder : folders) folderNames.push_back(folder.c_str());
    ApartPlan plan;
    plan.files = names.data();
    plan.count = names.size();
    plan.folders = folderNames.data();
    plan.folder_count = folderNames.size();
    plan.folder_of = folderOf.data();
    plan.open_max = ::sysconf(_SC_OPEN_MAX);
    const size_t shared = files.size() * sizeof(int);
    void* map = ::mmap(nullptr, shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return SyncFiles(files);
    plan.results = static_cast<int*>(map);
    std::fill(plan.results, plan.results + files.size(), kNotWalked);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::munmap(map, shared);
        return SyncFiles(files);
    }
    plan.report = report[1];
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const long child = StartApart(plan);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        ::munmap(map, shared);
        return SyncFiles(files);
    }
    // Counted here: each fall-back above counts its SyncFiles.
    g_syncs_asked.fetch_add(1, std::memory_order_relaxed);
    // Whole once the process wrote its byte; the end of the pipe comes once it and its walks are gone.
    bool whole = false;
    for (char byte = 0;;) {
        const ssize_t got = ::read(report[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        whole = true;
    }
    ::close(report[0]);
    while (::waitpid(static_cast<pid_t>(child), nullptr, 0) < 0 && errno == EINTR) {
    }
    SyncOutcome outcome;
    for (size_t i = 0; i < files.size(); ++i) {
        // A process that ended before its walk was whole has synced no folder: nothing is known kept.
        const int result = whole ? plan.results[i] : ECHILD;
        if (result == 0) {
            ++outcome.synced;
            continue;
        }
        outcome.left.push_back(files[i]);
        if (outcome.error == 0) outcome.error = result > 0 ? result : ECHILD;
    }
    ::munmap(map, shared);
    errno = outcome.error;
    return outcome;
}

bool CanWriteInto(const std::filesystem::path& folder) {
    if (IsFullForTests(folder / "probe")) {
        errno = ENOSPC;
        return false;
    }
    int fd = OpenUnnamedFile(folder);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a named one, gone at once.
        std::string name = (folder / ".probe-XXXXXX").string();
        fd = ::mkstemp(name.data());
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return false;
    // A block's worth: a disk with room for less has no room for a record either.
    const std::string block(4096, 'p');
    const bool written = WriteWhole(fd, block);
    const int error = errno;
    ::close(fd);
    errno = written ? 0 : error;
    return written;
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
