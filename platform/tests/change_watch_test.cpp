#include "platform/change_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/time_zone.h"
#include "testing/forbidden_calls.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
}

class ChangeWatchTest : public testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        fs::create_directories(folder());
        Write(file(), "content");
    }
    fs::path folder() const { return scratch() / "plugin" / "1.0.0"; }
    fs::path file() const { return folder() / "plugin.so"; }
};

// Each change of a watched folder or file is told once, at the next call; nothing else is.
TEST_F(ChangeWatchTest, EveryChangeOfTheFolderOrTheFileIsToldOnce) {
    const fs::path other_name = scratch() / "other-name";
    fs::create_hard_link(file(), other_name);
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"written in place", [&] { Write(file(), "more", std::ios::app); }},
        {"written through another name", [&] { Write(other_name, "more", std::ios::app); }},
        {"touched", [&] { fs::last_write_time(file(), fs::file_time_type::clock::now()); }},
        {"made read-only", [&] { fs::permissions(file(), fs::perms::owner_read); }},
        {"a signature comes", [&] { Write(file().string() + ".sig", "sig"); }},
        {"a signature goes", [&] { fs::remove(file().string() + ".sig"); }},
        {"renamed over", [&] {
             Write(scratch() / "new.so", "new");
             fs::rename(scratch() / "new.so", file());
         }},
        {"removed", [&] { fs::remove(file()); }},
        {"the folder removed", [&] { fs::remove_all(folder()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(folder());
        if (!fs::exists(file())) Write(file(), "content");
        auto watch = ChangeWatch::Create();
        ASSERT_NE(watch, nullptr);
        ASSERT_TRUE(watch->Add(folder()));
        ASSERT_TRUE(watch->Add(file()));
        EXPECT_FALSE(watch->Changed());
        std::ifstream(file()).get();  // read: no change
        EXPECT_FALSE(watch->Changed());
        c.change();
        EXPECT_TRUE(watch->Changed());
        EXPECT_FALSE(watch->Changed()) << "told once";
    }
}

// A missing path is no blind spot (its folder's watch sees it come); the rest are watched.
TEST_F(ChangeWatchTest, AMissingPathIsSeenComingInItsFolder) {
    auto watch = ChangeWatch::Create();
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->Add(file().string() + ".sig"));
    ASSERT_TRUE(watch->Add(folder()));
    EXPECT_FALSE(watch->Changed());
    Write(file().string() + ".sig", "sig");
    EXPECT_TRUE(watch->Changed());
}

// A rename of any folder above a watched path takes the watched tree away without a word from the
// watches in it: each folder above is watched for the name on the way down, and only for it.
TEST_F(ChangeWatchTest, AFolderAboveRenamedOrReplacedIsAChangeItsNeighboursAreNot) {
    const fs::path top = scratch() / "tree";
    const fs::path watched = top / "mid" / "plugin" / "1.0.0";
    const fs::path link = scratch() / "link";  // a link on the way to the watched path
    const auto swap = [&](const fs::path& at) {
        fs::copy(at, at.string() + ".new", fs::copy_options::recursive);
        fs::rename(at, at.string() + ".old");
        fs::rename(at.string() + ".new", at);
    };
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"the top swapped", [&] { swap(top); }},
        {"a middle folder swapped", [&] { swap(top / "mid"); }},
        {"the folder above swapped", [&] { swap(top / "mid" / "plugin"); }},
        {"the top renamed away", [&] { fs::rename(top, scratch() / "elsewhere"); }},
        {"the link replaced by a rename", [&] {
             fs::copy(top, scratch() / "tree2", fs::copy_options::recursive);
             fs::create_directory_symlink(scratch() / "tree2", scratch() / "link.new");
             fs::rename(scratch() / "link.new", link);
         }},
        {"the link removed and made again", [&] {
             fs::remove(link);
             fs::create_directory_symlink(top, link);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* old : {"tree", "tree.old", "tree2", "elsewhere", "link"}) fs::remove_all(scratch() / old);
        fs::create_directories(watched);
        Write(watched / "plugin.so", "content");
        fs::create_directory_symlink(top, link);
        auto watch = ChangeWatch::Create();
        ASSERT_NE(watch, nullptr);
        const fs::path through_link = link / "mid" / "plugin" / "1.0.0";
        ASSERT_TRUE(watch->Add(through_link));
        ASSERT_TRUE(watch->Add(through_link / "plugin.so"));
        // Beside the way down: nothing watched changes.
        for (const fs::path& folder : {scratch(), top, top / "mid", top / "mid" / "plugin"}) {
            Write(folder / "neighbour", "n");
            fs::rename(folder / "neighbour", folder / "neighbour2");
            fs::create_directory(folder / "sub");
            fs::rename(folder / "sub", folder / "sub2");
            fs::remove(folder / "sub2");
            fs::remove(folder / "neighbour2");
        }
        EXPECT_FALSE(watch->Changed());
        c.change();
        EXPECT_TRUE(watch->Changed());
        EXPECT_FALSE(watch->Changed()) << "told once";
    }
}

// The local time reads the zone when TZ changes, at once, and else looks at the system's zone file
// at most once a second, not at every call.
TEST(TimeZoneTest, TheZoneIsReadWhenItChangesNotAtEveryCall) {
    const char* old = std::getenv("TZ");
    const std::string previous = old != nullptr ? old : "";
    std::tm local{};
    ::setenv("TZ", "UTC0", 1);
    ASSERT_TRUE(LocalTime(0, local));
    EXPECT_EQ(local.tm_hour, 0);
    ::setenv("TZ", "XST-5", 1);
    ASSERT_TRUE(LocalTime(0, local));
    EXPECT_EQ(local.tm_hour, 5);
    EXPECT_EQ(LocalStandardOffsetSeconds(), 5 * 3600);
    ::unsetenv("TZ");

    EXPECT_TRUE(testing::RunsWithout(
        testing::StatCalls(), [&] { LocalTime(0, local); },
        [&] {
            std::tm again{};
            for (int i = 0; i < 100; ++i) {
                LocalTime(i, again);
                LocalStandardOffsetSeconds();
            }
        }));
    if (old != nullptr) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace zelko::platform
