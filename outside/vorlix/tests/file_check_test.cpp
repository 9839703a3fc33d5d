#include "outside/vorlix/file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_system_root.h"

namespace zelko::shared::vorlix {
namespace {

namespace fs = std::filesystem;

class FileCheckTest : public zelko::testing::SystemRootTest {
  protected:
    fs::path Write(const char* name, const std::string& text) const {
        const auto path = scratch() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// A file swapped for a pipe after it was opened: the search reads the file it opened, and is not
// held by the pipe now at its path.
TEST_F(FileCheckTest, TheSearchReadsTheFileOpenedNotWhatIsAtItsPathSince) {
    const auto path = Write("marker.txt", "policy=strict\n");
    const auto file = platform::OpenedFile::Open(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(::mkfifo((scratch() / "pipe").c_str(), 0600), 0);
    fs::rename(scratch() / "pipe", path);

    const auto found = SearchFile(*file, "strict", {});
    EXPECT_EQ(found.status, "SUCCESS");
    EXPECT_EQ(found.detail, "found");
    EXPECT_EQ(CheckFile(path, true, std::string("strict"), {}).detail, "not a regular file");
}

TEST_F(FileCheckTest, TheSearchEndsAtAStopAndAtTheCapThoughTheFileGrows) {
    const auto path = Write("growing.txt", "start");
    const auto file = platform::OpenedFile::Open(path);
    ASSERT_TRUE(file);

    int asked = 0;
    const auto stopped = SearchFile(*file, "never", [&] {
        ++asked;
        return true;
    });
    EXPECT_EQ(stopped.detail, "cancelled");
    EXPECT_EQ(asked, 1);

    // Small when opened, past the cap by the first window: read no further than the cap.
    bool grown = false;
    const auto capped = SearchFile(*file, "never", [&] {
        if (!grown) fs::resize_file(path, kMaxSearchedFileBytes + 4 * kSearchWindowBytes);
        grown = true;
        return false;
    });
    EXPECT_EQ(capped.status, "FAILURE");
    EXPECT_EQ(capped.detail, "larger than " + std::to_string(kMaxSearchedFileBytes) + " bytes, not searched");
}

}  // namespace
}  // namespace zelko::shared::vorlix
