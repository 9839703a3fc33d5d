// The logger's own files: the counter in the lock file beside a log, and the descriptor the crash
// path writes through.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/crash_log.h"
#include "platform/shared_counter.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class LoggerFilesTest : public testing::SystemRootTest {};

// A lock file cut to nothing, removed or written over by another program reads as another number:
// never a fault (a mapped counter took SIGBUS at the next line once its file was cut).
TEST_F(LoggerFilesTest, ACounterWhoseFileIsCutOrRemovedGoesOn) {
    const fs::path file = scratch() / "app.log.lock";
    auto counter = SharedCounter::Open(file);
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->Load(), 0u);
    EXPECT_EQ(counter->Increment(), 1u);
    auto other = SharedCounter::Open(file);  // another writer of the log
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Load(), 1u);

    fs::resize_file(file, 0);
    EXPECT_EQ(counter->Load(), 0u);
    EXPECT_EQ(counter->Increment(), 1u);
    EXPECT_EQ(other->Load(), 1u);

    std::ofstream(file, std::ios::binary | std::ios::trunc) << "abc";  // shorter than the number
    EXPECT_EQ(counter->Load(), 0u);

    fs::remove(file);
    EXPECT_EQ(counter->Increment(), 1u);
    EXPECT_EQ(counter->Load(), 1u);
}

TEST_F(LoggerFilesTest, ACounterIsNoFolderOrPipe) {
    fs::create_directories(scratch() / "folder.lock");
    EXPECT_FALSE(SharedCounter::Open(scratch() / "folder.lock"));
}

// The crash descriptor follows the log to each file it opens, and appends there.
TEST_F(LoggerFilesTest, TheCrashDescriptorFollowsTheLog) {
    const fs::path first = scratch() / "first.log";
    const fs::path second = scratch() / "second.log";
    std::FILE* a = std::fopen(first.c_str(), "ab");
    ASSERT_NE(a, nullptr);
    std::fputs("a line\n", a);
    std::fflush(a);
    FollowWithCrashLog(a);
    std::fclose(a);  // the crash descriptor is its own
    EXPECT_TRUE(WriteCrashLog("crash 1\n", 8));
    std::FILE* b = std::fopen(second.c_str(), "ab");
    ASSERT_NE(b, nullptr);
    FollowWithCrashLog(b);
    EXPECT_TRUE(WriteCrashLog("crash 2\n", 8));
    std::fclose(b);
    EXPECT_EQ(Read(first), "a line\ncrash 1\n");
    EXPECT_EQ(Read(second), "crash 2\n");
}

}  // namespace
}  // namespace zelko::platform
