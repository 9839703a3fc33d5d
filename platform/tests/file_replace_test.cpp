#include "platform/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_lock.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "testing/memory_folder.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileReplaceTest : public testing::SystemRootTest {};

TEST_F(FileReplaceTest, ReplacesWholeAndCreatesOnlyWhenAbsent) {
    const fs::path file = scratch() / "state.json";
    ASSERT_EQ(ReplaceFileContent(file, "first"), FileReplace::Ok);
    ASSERT_EQ(ReplaceFileContent(file, "second"), FileReplace::Ok);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    EXPECT_EQ(CreateFileWithContent(scratch() / "event", "1"), FileReplace::Ok);
    EXPECT_EQ(CreateFileWithContent(scratch() / "event", "0"), FileReplace::WriteFailed);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReplaceFileContent(scratch() / "missing" / "x", "y"), FileReplace::OpenFailed);
    EXPECT_EQ(Names(scratch()).size(), 2u);
}

// Files written without a sync each are synced together, on disk (one commit) and in memory (each
// file): one removed meanwhile is passed over, and a path that cannot be opened fails with errno.
TEST_F(FileReplaceTest, SyncsFilesTogetherAndPassesOverGoneOnes) {
    const testing::MemoryFolder memory;
    for (const fs::path& where : {scratch(), memory.path()}) {
        if (where.empty()) continue;  // no memory file system here
        SCOPED_TRACE(where.string());
        const fs::path folder = where / "kept";
        fs::create_directories(folder);
        std::vector<fs::path> files;
        for (int i = 0; i < 3; ++i) {
            files.push_back(folder / ("run-" + std::to_string(i)));
            ASSERT_EQ(CreateFileWithContent(files.back(), "run " + std::to_string(i)), FileReplace::Ok);
        }
        fs::remove(files[1]);
        // Here, and by a process of its own with the same outcome.
        for (const auto sync : {&SyncFiles, &SyncFilesApart}) {
            SCOPED_TRACE(sync == &SyncFiles ? "here" : "apart");
            const SyncOutcome all = sync(files);
            EXPECT_TRUE(all);
            EXPECT_EQ(all.synced, 3u);
            EXPECT_EQ(Read(files[2]), "run 2");
            EXPECT_TRUE(sync({}));
            const SyncOutcome failed = sync({files[0], files[0] / "under-a-file"});
            EXPECT_EQ(errno, ENOTDIR);
            EXPECT_EQ(failed.error, ENOTDIR);
            EXPECT_EQ(failed.synced, 1u);
            EXPECT_EQ(failed.left, std::vector<fs::path>{files[0] / "under-a-file"});
        }
    }
}

// The process's own limit of open files, lowered for a case and given back after it.
class ScopedOpenFileLimit {
  public:
    explicit ScopedOpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit lowered = before_;
        lowered.rlim_cur = soft;
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    bool lowered() const { return lowered_; }

  private:
    rlimit before_{};
    bool lowered_ = false;
};

// A stop keeps thousands of files: all are synced under a limit of 256 descriptors, and with only
// a few descriptors free (the rest held by the process) one at a time; what fails is said by name.
TEST_F(FileReplaceTest, SyncsThousandsOfFilesUnderALowLimitOfOpenFiles) {
    const fs::path folder = scratch() / "kept";
    fs::create_directories(folder);
    std::vector<fs::path> files;
    for (int i = 0; i < 3000; ++i) {
        files.push_back(folder / ("run-" + std::to_string(i)));
        ASSERT_EQ(CreateFileWithContent(files.back(), "run " + std::to_string(i)), FileReplace::Ok);
    }
    const ScopedOpenFileLimit limit(256);
    ASSERT_TRUE(limit.lowered());
    for (const auto& [free, sync] :
         {std::pair{256, &SyncFiles}, {3, &SyncFiles}, {256, &SyncFilesApart}, {3, &SyncFilesApart}}) {
        SCOPED_TRACE(std::to_string(free) + (sync == &SyncFiles ? " here" : " apart"));
        std::vector<int> held;
        if (free < 256) {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
            for (int i = 0; i < free && !held.empty(); ++i) {
                ::close(held.back());
                held.pop_back();
            }
        }
        // A few hundred show the walk one file at a time.
        const std::vector<fs::path> some(files.begin(), files.begin() + (free < 256 ? 300 : 3000));
        const SyncOutcome outcome = sync(some);
        for (const int fd : held) ::close(fd);
        EXPECT_TRUE(outcome) << std::strerror(outcome.error);
        EXPECT_EQ(outcome.synced, some.size());
        EXPECT_TRUE(outcome.left.empty());
    }
    std::vector<fs::path> some(files.begin(), files.begin() + 100);
    some.insert(some.begin() + 50, files[0] / "under-a-file");
    for (const auto sync : {&SyncFiles, &SyncFilesApart}) {
        SCOPED_TRACE(sync == &SyncFiles ? "here" : "apart");
        const SyncOutcome outcome = sync(some);
        EXPECT_FALSE(outcome);
        EXPECT_EQ(outcome.error, ENOTDIR);
        EXPECT_EQ(outcome.synced, 100u);
        EXPECT_EQ(outcome.left, std::vector<fs::path>{files[0] / "under-a-file"});
    }
}

// Whether some thread of this process, or of a process it started, waits in the kernel where no
// signal reaches it (state D), as a flush waits for the disk.
bool SomethingWaitsForTheDisk() {
    std::vector<std::string> pids{std::to_string(::getpid())};
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream children(Read(task.path() / "children"));
        for (std::string pid; children >> pid;) pids.push_back(pid);
    }
    std::error_code ec;
    for (const auto& pid : pids) {
        for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
            const std::string stat = Read(task.path() / "stat");
            const size_t name_end = stat.rfind(')');
            if (name_end != std::string::npos && stat.compare(name_end, 4, ") D ") == 0) return true;
        }
    }
    return false;
}

// A process whose sync of kept files waits for a disk that does not answer ends at once all the
// same: the files' file system lies in an image on another one that is frozen, so the flush waits,
// unkillable, until it thaws (a process with such a flush on a thread of its own ends only then). As
// root, in a mount namespace of its own, on two loop devices; skipped where these cannot be had.
TEST_F(FileReplaceTest, AProcessEndsWhileItsSyncWaitsForADiskThatDoesNotAnswer) {
    const fs::path lab = scratch() / "frozen";
    fs::create_directories(lab / "outer");
    fs::create_directories(lab / "inner");
    constexpr auto kThaw = std::chrono::seconds(5);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const auto say = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        // The sync's process, left by the agent's part, ends here before the lab goes.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say("skip: no mount namespace here");
        const std::string outer = (lab / "outer").string(), inner = (lab / "inner").string();
        const std::string setup =
            "cd '" + lab.string() +
            "' && truncate -s 64M outer.img && mkfs.ext4 -q -F outer.img && mount -o loop "
            "outer.img outer && truncate -s 32M outer/inner.img && mkfs.ext4 -q -F "
            "outer/inner.img && mount -o loop outer/inner.img inner";
        if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) say("skip: no loop file systems here");
        const int frozen = ::open(outer.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int ended[2];
        if (frozen < 0 || ::pipe(ended) != 0) say("skip: the lab could not be laid");
        const pid_t agent = ::fork();
        if (agent == 0) {
            // The agent's part: kept files written, their sync under way, then the process's end.
            ::close(ended[0]);
            std::vector<fs::path> kept;
            for (int i = 0; i < 20; ++i) {
                kept.push_back(lab / "inner" / ("run-" + std::to_string(i)));
                if (CreateFileWithContent(kept.back(), std::string(64 << 10, 'r')) != FileReplace::Ok)
                    ::_exit(2);
            }
            if (::ioctl(frozen, FIFREEZE, 0) != 0) ::_exit(3);
            std::thread([kept] { SyncFilesApart(kept); }).detach();
            // Waiting for good, not for a moment as a page read from disk makes one wait.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            auto waits_since = std::chrono::steady_clock::time_point::max();
            bool waits = false;
            for (auto now = std::chrono::steady_clock::now(); now < until && !waits;
                 now = std::chrono::steady_clock::now()) {
                if (!SomethingWaitsForTheDisk()) {
                    waits_since = std::chrono::steady_clock::time_point::max();
                } else if (waits_since == std::chrono::steady_clock::time_point::max()) {
                    waits_since = now;
                }
                waits = now - waits_since >= std::chrono::milliseconds(200);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            (void)!::write(ended[1], waits ? "w" : "n", 1);
            ::_exit(0);
        }
        ::close(ended[1]);
        char byte = 0;
        // Ended while the sync waited for the disk, not after a sync that never waited.
        const bool asked = ::read(ended[0], &byte, 1) == 1 && byte == 'w';
        const auto start = std::chrono::steady_clock::now();
        // Thawed once the agent is gone, or when it is not by then.
        int status = 0;
        while (::waitpid(agent, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - start < kThaw)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ::ioctl(frozen, FITHAW, 0);
        ::waitpid(agent, &status, 0);
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        ::umount2(inner.c_str(), MNT_DETACH);
        ::umount2(outer.c_str(), MNT_DETACH);
        say(std::string(asked ? "ended" : "ended, its sync never waiting for the disk,") + " with status " +
            std::to_string(status) + " after " + std::to_string(took.count()) + " ms");
    }
    ::close(report[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) said.append(chunk, size_t(got));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
    unsigned long long took = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "ended with status 0 after %llu ms", &took), 1) << said;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime takes a second of its own to end a process (1 006 ms here,
    // whatever the disk does); elsewhere it ends in a few milliseconds.
    constexpr unsigned long long kAtOnce = 2000;
#else
    constexpr unsigned long long kAtOnce = 1000;
#endif
    EXPECT_LT(took, kAtOnce) << said;
}

// The sync's process a stop leaves behind outlives the stop signal a service manager sends to what is
// left of the service: it is held in the open of a FIFO given as a file, sent TERM, then let go; its
// walk ends whole (a FIFO cannot be synced: EINVAL), where a process TERM ended leaves ECHILD.
TEST_F(FileReplaceTest, TheSyncsProcessOutlivesTheStopSignal) {
    const fs::path fifo = scratch() / "held";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SyncOutcome outcome;
    std::atomic<bool> done{false};
    std::thread sync([&] {
        outcome = SyncFilesApart({fifo});
        done = true;
    });
    // Another process's start: nothing to wait on but its name under this one's children.
    pid_t child = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (child == 0 && std::chrono::steady_clock::now() < until) {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::istringstream children(Read(task.path() / "children"));
            for (pid_t pid = 0; children >> pid;) {
                if (Read("/proc/" + std::to_string(pid) + "/comm") == "zelko-sync\n") child = pid;
            }
        }
        if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_NE(child, 0);
    if (child != 0) {
        EXPECT_EQ(::kill(child, SIGTERM), 0);
    }
    // Held open until the sync is done: its second pass opens the FIFO again. A process found by its
    // name may not have opened the FIFO yet: tried again until it has, or until the sync ended (a
    // process the signal ended opens nothing).
    int writer = -1;
    const auto open_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (writer < 0 && !done && std::chrono::steady_clock::now() < open_until) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sync.join();
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(outcome.error, EINVAL) << std::strerror(outcome.error);
    EXPECT_EQ(outcome.left, std::vector<fs::path>{fifo});
}

// Writers killed at random moments, as kill -9 would, leave the old or the new file and nothing else.
TEST_F(FileReplaceTest, RenamesOnlyOntoAFreeName) {
    const fs::path from = scratch() / "log.1", to = scratch() / "log.2";
    std::ofstream(from) << "one";
    std::ofstream(to) << "two";
    EXPECT_EQ(RenameWithoutReplacing(from, to), FileRename::TargetExists);
    EXPECT_EQ(Read(from), "one");
    EXPECT_EQ(Read(to), "two");
    fs::remove(to);
    EXPECT_EQ(RenameWithoutReplacing(from, to), FileRename::Ok);
    EXPECT_EQ(Read(to), "one");
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(RenameWithoutReplacing(from, to), FileRename::Failed);
}

// Two holders in one process keep each other out as two processes do; a waiter gives up in time.
TEST_F(FileReplaceTest, AFileLockHasOneHolderAtATime) {
    const fs::path path = scratch() / "log.lock";
    auto held = FileLock::Acquire(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FileLock::Acquire(path, std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    held.reset();
    EXPECT_TRUE(FileLock::Acquire(path, std::chrono::milliseconds(0)));
    EXPECT_FALSE(FileLock::Acquire(scratch() / "no-folder" / "log.lock", std::chrono::milliseconds(0)));
}

TEST_F(FileReplaceTest, KilledWritersLeaveNoTemporaryFiles) {
    const fs::path folder = scratch() / "killed";
    fs::create_directories(folder);
    const std::string big(1 << 20, 'x');
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                NamedEvent::Create("Global\\Killed" + std::to_string(i % 50), true);
                ReplaceFileContent(folder / "state.json", big);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // A kill between naming the whole file and its rename can leave a name: the next writer of
    // the path removes it.
    ASSERT_EQ(ReplaceFileContent(folder / "state.json", "last"), FileReplace::Ok);
    for (const auto& name : Names(folder)) EXPECT_EQ(name, "state.json");
    if (!fs::exists(SystemRoot() / "Objects")) return;  // no child got as far (a slow sanitizer build)
    for (const auto& entry : fs::recursive_directory_iterator(SystemRoot() / "Objects")) {
        EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".event") << entry.path();
    }
}

// A write costs the same whatever its folder holds: none reads the folder, and the process keeps
// nothing for each path it has written.
TEST_F(FileReplaceTest, WritesOfNewPathsNeitherReadTheFolderNorKeepTheirNames) {
    const testing::MemoryFolder memory;  // a sync is instant there
    const fs::path folder = memory.path().empty() ? scratch() / "records" : memory.path() / "records";
    fs::create_directories(folder);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A listing of the folder is an access to it.
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ACCESS | IN_ONLYDIR), 0);
    constexpr int kWrites = 2000;
    const auto heap_before = static_cast<long long>(::mallinfo2().uordblks);
    for (int i = 0; i < kWrites; ++i) {
        const fs::path path = folder / ("record-" + std::to_string(i) + ".json");
        ASSERT_EQ(ReplaceFileContent(path, "{}"), FileReplace::Ok) << path;
    }
    const long long kept = static_cast<long long>(::mallinfo2().uordblks) - heap_before;
    EXPECT_LT(kept, 16 * 1024) << "bytes of heap still held after " << kWrites << " writes";
    char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    EXPECT_TRUE(got < 0 && errno == EAGAIN) << "the folder was listed";
    ::close(watch);
    EXPECT_EQ(Names(folder).size(), static_cast<size_t>(kWrites));
}

int g_child_signal = 0;

// A writer killed between naming its whole file and the rename leaves that name: the next write
// of the path removes it, also in a process that has written the path before. A writer stopped
// there keeps its name and its write: another writer of the path meanwhile neither takes the
// name nor fails.
TEST_F(FileReplaceTest, ANameLeftBeforeTheRenameGoesWithTheNextWriteOfThePath) {
    const fs::path folder = scratch() / "stale";
    fs::create_directories(folder);
    const fs::path file = folder / "state.json";
    ASSERT_EQ(ReplaceFileContent(file, "first"), FileReplace::Ok);
    for (const int signal : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(::strsignal(signal));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_child_signal = signal;
            const ScopedBeforeRename stop([] { ::raise(g_child_signal); });
            ::_exit(ReplaceFileContent(file, "child") == FileReplace::Ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(signal == SIGKILL ? WIFSIGNALED(status) : WIFSTOPPED(status));
        EXPECT_EQ(Names(folder).size(), 2u) << "the child's whole file under its temporary name";

        EXPECT_EQ(ReplaceFileContent(file, "parent"), FileReplace::Ok);
        EXPECT_EQ(Read(file), "parent");
        if (signal == SIGSTOP) {
            ::kill(child, SIGCONT);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_EQ(Read(file), "child");
        }
        EXPECT_EQ(Names(folder), std::vector<std::string>{"state.json"});
    }
}

}  // namespace
}  // namespace zelko::platform
