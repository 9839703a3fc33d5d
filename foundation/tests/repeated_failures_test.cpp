// A failure that repeats, seen through the file writer a full disk fails: said when it starts, once an
// interval while it lasts with how many came since, and when it ends with its count.

#include "foundation/repeated_failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/utils_files.h"
#include "platform/full_disk.h"
#include "platform/steady_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RepeatedFailuresTest : public zelko::testing::SystemRootTest {
  protected:
    void TearDown() override {
        SetFailureRepeatInterval(kFailureRepeatInterval);
        SystemRootTest::TearDown();
    }
    void Write(const fs::path& folder, int times) {
        for (int i = 0; i < times; ++i) Utils::SaveJsonFile(folder / ("f" + std::to_string(i)), {{"i", i}});
    }
    int Lines(const zelko::testing::LogCapture& log, const std::string& text) const {
        return log.Count(logging::error, text);
    }
};

TEST_F(RepeatedFailuresTest, AFullFolderIsSaidAtItsStartOnceAnIntervalAndAtItsEnd) {
    platform::ScopedFakeSteadyClock clock;
    const fs::path a = scratch() / "a";
    const fs::path b = scratch() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    zelko::testing::LogCapture log;
    auto full = std::make_unique<platform::ScopedFullDisk>(a);
    Write(a, 1000);
    EXPECT_EQ(Lines(log, " File could not be written."), 1);
    // Another folder's failure is its own.
    {
        const platform::ScopedFullDisk fullB(b);
        Write(b, 3);
        EXPECT_EQ(Lines(log, (b / "f0").string() + " File could not be written."), 1);
    }
    Write(b, 1);
    EXPECT_TRUE(
        log.Contains(logging::info, "Files in " + b.string() + " could be written again after 3 failures"));

    clock.Advance(59s);
    Write(a, 1);
    EXPECT_EQ(Lines(log, (a.string())), 1);
    clock.Advance(1s);
    Write(a, 1);
    EXPECT_TRUE(
        log.Contains(logging::error,
                     (a / "f0").string() + " File could not be written. (1001 times since its last line)"));
    EXPECT_EQ(Lines(log, a.string()), 2);
    // A stop says what came since the last line.
    Write(a, 4);
    SayUnsaidFailures();
    EXPECT_TRUE(log.Contains(logging::error, " File could not be written. (4 times since its last line)"));
    SayUnsaidFailures();
    EXPECT_EQ(Lines(log, a.string()), 3);

    full.reset();
    Write(a, 1);
    EXPECT_TRUE(log.Contains(logging::info,
                             "Files in " + a.string() + " could be written again after 1006 failures"));
    // Over: the next failure starts anew.
    full = std::make_unique<platform::ScopedFullDisk>(a);
    Write(a, 1);
    EXPECT_EQ(Lines(log, a.string()), 4);
}

TEST_F(RepeatedFailuresTest, AnIntervalOfNothingSaysEveryFailure) {
    SetFailureRepeatInterval(0ms);
    zelko::testing::LogCapture log;
    const platform::ScopedFullDisk full(scratch());
    Write(scratch(), 5);
    EXPECT_EQ(Lines(log, " File could not be written."), 5);
}

}  // namespace
}  // namespace zelko::plenar::agent
