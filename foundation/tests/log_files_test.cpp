// The log's own files damaged under a writer, and the crash report's lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "foundation/crash_lines.h"
#include "foundation/logging.h"
#include "platform/crash_log.h"
#include "platform/paths.h"
#include "testing/scoped_time_zone.h"
#include "testing/temp_system_root.h"

namespace zelko::logging {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Record MakeRecord(const std::string& message) {
    Record record(info, "zelko::test::Function", 1, nullptr);
    record << message;
    return record;
}

struct LineFormatter {
    static std::string header() { return {}; }
    static std::string format(const Record& record) { return record.getMessage() + "\n"; }
};

class LogFilesTest : public zelko::testing::SystemRootTest {
  protected:
    fs::path Log() const { return scratch() / "agent.log"; }
    fs::path Lock() const { return scratch() / "agent.log.lock"; }
};

// The lock file beside the log (where the writers count their rolls) or the log itself, cut or
// removed between two lines: the writer goes on, and its lines reach the file at the name again
// within a second or two. A mapped counter took SIGBUS at the next line once its lock file was cut.
TEST_F(LogFilesTest, AWriterGoesOnWhenItsFilesAreCutOrRemoved) {
    struct Case {
        const char* name;
        bool log;
        bool remove;
    } cases[] = {{"lock cut", false, false},
                 {"lock removed", false, true},
                 {"log cut", true, false},
                 {"log removed", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Log());
        fs::remove(Lock());
        RollingFileAppender<LineFormatter> appender(Log());
        appender.write(MakeRecord("before"));
        ASSERT_TRUE(fs::exists(Lock()));
        const fs::path file = c.log ? Log() : Lock();
        if (c.remove) {
            fs::remove(file);
        } else {
            fs::resize_file(file, 0);
        }
        appender.write(MakeRecord("after"));
        // A removed log is seen at the first line a second after the last look.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int line = 0;
        while (ReadFile(Log()).find("later") == std::string::npos && std::chrono::steady_clock::now() < end) {
            appender.write(MakeRecord("later " + std::to_string(++line)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(ReadFile(Log()).find("later"), std::string::npos) << ReadFile(Log());
        if (!c.log) {
            EXPECT_NE(ReadFile(Log()).find("before\r\nafter\r\nlater 1\r\n"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace zelko::logging

namespace zelko::plenar::agent {
namespace {

// The crash report's lines are laid out as the log's own lines, in local time, and end in CR LF.
TEST(CrashLinesTest, LinesAreLaidOutAsTheLogsLines) {
    zelko::testing::ScopedTimeZone zone("XST-3");  // three hours east of UTC
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    platform::FollowWithCrashLog(file);  // takes the zone's offset
    CrashLines lines("agent.exe");
    const auto before = std::chrono::system_clock::now();
    lines.Line("Unhandled Exception crashed the Agent");
    lines.Line("Exception code: ", 3221225477u);
    lines.Line("Exception address: ", 0x7f00beefu, true);
    const std::string tid = std::to_string(platform::CurrentThreadId());
    const std::string text(lines.Text());
    const std::regex layout(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3} ERROR \[)" + tid +
                            R"(\] \[agent\.exe\] Unhandled Exception crashed the Agent\r\n)"
                            R"(\S+ \S+ ERROR \[\d+\] \[agent\.exe\] Exception code: 3221225477\r\n)"
                            R"(\S+ \S+ ERROR \[\d+\] \[agent\.exe\] Exception address: 0x7f00beef\r\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, layout)) << text;
    // The stamp is local: UTC plus three hours, between the moments before and after.
    const auto stamp = [](std::chrono::system_clock::time_point at) {
        std::time_t seconds = std::chrono::system_clock::to_time_t(at) + 3 * 3600;
        std::tm local{};
        ::gmtime_r(&seconds, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    const std::string made = match[1].str();
    EXPECT_TRUE(made >= stamp(before) && made <= stamp(std::chrono::system_clock::now())) << made;
    std::fclose(file);
}

// A report longer than the buffer keeps its whole lines and drops the rest.
TEST(CrashLinesTest, WhatDoesNotFitIsCutAtTheLastWholeLine) {
    CrashLines lines("c");
    const std::string long_text(1000, 'x');
    for (int i = 0; i < 10; ++i) lines.Line(long_text);
    const std::string text(lines.Text());
    EXPECT_EQ(text.size() % (text.find("\r\n") + 2), 0u);
    EXPECT_LE(text.size(), 4096u);
    EXPECT_GE(text.size(), 3000u);
    EXPECT_TRUE(text.ends_with(long_text + "\r\n"));
}

}  // namespace
}  // namespace zelko::plenar::agent
