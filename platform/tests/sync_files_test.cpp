// What a group's sync asks of the system. This program stands in for the C library's fstatfs, to
// show the files on a journaled file system (XFS), and for its fdatasync and fsync, to see which
// files and folders were synced: a group is synced only once each file's data and size are, whatever
// its file system, and its folder once.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/file_replace.h"
#include "testing/temp_system_root.h"

namespace {

std::atomic<bool> g_watching{false};
std::mutex g_mutex;
std::multiset<ino_t> g_data_synced;  // guarded by g_mutex
std::multiset<ino_t> g_folders_synced;

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void Note(int fd, bool whole) {
    struct stat info {};
    if (!g_watching.load() || ::fstat(fd, &info) != 0) return;
    std::lock_guard lock(g_mutex);
    if (S_ISDIR(info.st_mode)) {
        if (whole) g_folders_synced.insert(info.st_ino);
    } else {
        g_data_synced.insert(info.st_ino);
    }
}

}  // namespace

extern "C" int fstatfs(int fd, struct statfs* info) noexcept {
    static const auto next = Next<int (*)(int, struct statfs*)>("fstatfs");
    const int result = next(fd, info);
    if (result == 0 && g_watching.load()) info->f_type = XFS_SUPER_MAGIC;
    return result;
}

extern "C" int fdatasync(int fd) {
    static const auto next = Next<int (*)(int)>("fdatasync");
    Note(fd, false);
    return next(fd);
}

extern "C" int fsync(int fd) {
    static const auto next = Next<int (*)(int)>("fsync");
    Note(fd, true);
    return next(fd);
}

namespace zelko::platform {
namespace {

namespace fs = std::filesystem;

ino_t InodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class SyncFilesTest : public testing::SystemRootTest {
  protected:
    void TearDown() override {
        g_watching = false;
        SystemRootTest::TearDown();
    }
};

// A folder's sync commits a name, but not the data and size a file gained after an earlier commit
// held its name: each file's own sync does.
TEST_F(SyncFilesTest, EachFileOfAGroupIsSyncedAndItsFolderOnce) {
    for (const size_t count : {size_t{3}, size_t{40}}) {
        SCOPED_TRACE(std::to_string(count) + " files");
        const fs::path folder = scratch() / ("group-" + std::to_string(count));
        fs::create_directories(folder);
        std::vector<fs::path> files;
        for (size_t i = 0; i < count; ++i) {
            files.push_back(folder / ("record-" + std::to_string(i)));
            ASSERT_EQ(CreateFileWithContent(files.back(), "record"), FileReplace::Ok);
        }
        {
            std::lock_guard lock(g_mutex);
            g_data_synced.clear();
            g_folders_synced.clear();
        }
        g_watching = true;
        const SyncOutcome outcome = SyncFiles(files);
        g_watching = false;
        EXPECT_TRUE(outcome);
        EXPECT_EQ(outcome.synced, count);
        std::lock_guard lock(g_mutex);
        for (const auto& file : files) EXPECT_EQ(g_data_synced.count(InodeOf(file)), 1u) << file;
        EXPECT_EQ(g_folders_synced.size(), 1u);
        EXPECT_EQ(g_folders_synced.count(InodeOf(folder)), 1u);
    }
}

}  // namespace
}  // namespace zelko::platform
