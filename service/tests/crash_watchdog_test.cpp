// What ends or restarts a broken agent: its crash report, written whatever the faulting thread held,
// and the watchdog its main loop feeds.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "foundation/logging.h"
#include "foundation/scheduler.h"
#include "platform/crash_filter.h"
#include "service/main_loop_watchdog.h"
#include "service/service_shell.h"
#include "testing/notify_socket.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Faults while the log's appender holds its lock, as a thread that takes SIGBUS in the logger does.
struct FaultingFormatter {
    static std::string header() { return {}; }
    static std::string format(const logging::Record& record) {
        if (record.getMessage() == "fault") ::raise(SIGSEGV);
        return shared::common::logger::ComponentFormatter::format(record);
    }
};

class CrashReportTest : public zelko::testing::SystemRootTest {};

// The report's lines reach the log without the appender's lock, and the process ends by the fault's
// signal. Before, the report waited for ever on the lock its own thread held.
TEST_F(CrashReportTest, AFaultInsideTheLoggerEndsTheProcessAfterItsReport) {
    const fs::path log = scratch() / "agent.log";
    EXPECT_EXIT(
        {
            ::alarm(5);  // a hang ends by SIGALRM, not by the fault
            auto* appender = new logging::RollingFileAppender<FaultingFormatter>(log);
            appender->KeepCrashLog();
            logging::init<0>(logging::info, appender);
            platform::SetUnhandledExceptionFilter(AgentUnhandledExceptionFilter);
            LOG_INFO << "before";
            LOG_INFO << "fault";
            LOG_INFO << "never";
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("before"), std::string::npos) << text;
    EXPECT_EQ(text.find("never"), std::string::npos) << text;
    for (const char* line : {"] Unhandled Exception crashed the Agent\r\n", "] Exception code: 3221225477\r\n",
                             "] Exception flags: 1\r\n", "] Exception address: 0x",
                             "] Access violation at address: "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(text.find(" ERROR ["), std::string::npos) << text;
}

// A log switched off (or below errors) takes no report; the process still ends by the signal.
TEST_F(CrashReportTest, ALogThatTakesNoErrorsTakesNoReport) {
    const fs::path log = scratch() / "agent.log";
    EXPECT_EXIT(
        {
            ::alarm(5);
            auto* appender = new logging::RollingFileAppender<FaultingFormatter>(log);
            appender->KeepCrashLog();
            auto& logger = logging::init<0>(logging::info, appender);
            LOG_INFO << "before";
            logger.setMaxSeverity(logging::none);
            platform::SetUnhandledExceptionFilter(AgentUnhandledExceptionFilter);
            ::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(ReadFile(log).find("Unhandled Exception"), std::string::npos) << ReadFile(log);
}

class MainLoopWatchdogTest : public zelko::testing::SystemRootTest {
  protected:
    // Whatever the socket holds now.
    static void Drain(zelko::testing::NotifySocket& notify) {
        while (!notify.Next(0ms).empty()) {
        }
    }
};

// The loop tells the manager it lives every half interval; held, it tells nothing; going on, it tells
// again at once.
TEST_F(MainLoopWatchdogTest, TheLoopFeedsTheWatchdogOnlyWhileItTurns) {
    zelko::testing::NotifySocket notify(scratch() / "notify");
    Scheduler scheduler("", scratch());
    MainLoopWatchdog watchdog(scheduler, 200ms);
    EXPECT_EQ(notify.Next(1s), "WATCHDOG=1");
    EXPECT_EQ(notify.Next(1s), "WATCHDOG=1");

    std::promise<void> held;
    std::promise<void> release;
    scheduler.In(Duration::zero(), [&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    Drain(notify);
    EXPECT_EQ(notify.Next(600ms), "") << "fed while the loop was held";
    release.set_value();
    EXPECT_EQ(notify.Next(1s), "WATCHDOG=1");
    // One turn waited behind the hold, not one per half interval of it.
    int piled = 0;
    while (!notify.Next(60ms).empty()) ++piled;
    EXPECT_LE(piled, 2);
    scheduler.Destroy();
}

TEST_F(MainLoopWatchdogTest, NoIntervalNoFeeding) {
    zelko::testing::NotifySocket notify(scratch() / "notify");
    Scheduler scheduler("", scratch());
    MainLoopWatchdog watchdog(scheduler, 0ms);
    EXPECT_EQ(notify.Next(300ms), "");
    scheduler.Destroy();
}

}  // namespace
}  // namespace zelko::plenar::agent
