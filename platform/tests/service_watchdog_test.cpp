#include "platform/service_watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "testing/notify_socket.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

class ServiceWatchdogTest : public testing::SystemRootTest {
  protected:
    void TearDown() override {
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        testing::SystemRootTest::TearDown();
    }
};

// What the service manager's variables say, as it may set them or as a user may have mistyped them.
TEST_F(ServiceWatchdogTest, TheIntervalIsTheManagersForThisProcessOnly) {
    const std::string own = std::to_string(::getpid());
    struct Case {
        const char* usec;
        std::string pid;
        std::chrono::microseconds interval;
    } cases[] = {
        {nullptr, "", {}},
        {"3000000", "", std::chrono::seconds(3)},
        {"3000000", own, std::chrono::seconds(3)},
        {"3000000", "1", {}},                // another process's
        {"3000000", "x", {}},
        {"", "", {}},
        {"0", "", {}},
        {"-5", "", {}},
        {"3 s", "", {}},
        {"abc", "", {}},
        {"99999999999999999999999", "", {}},                  // past 64 bits
        {"9000000000000000", "", std::chrono::hours(24)},     // a mistake: a day at most
    };
    for (const auto& c : cases) {
        if (c.usec != nullptr) {
            ::setenv("WATCHDOG_USEC", c.usec, 1);
        } else {
            ::unsetenv("WATCHDOG_USEC");
        }
        if (!c.pid.empty()) {
            ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        } else {
            ::unsetenv("WATCHDOG_PID");
        }
        EXPECT_EQ(ServiceWatchdogInterval(), c.interval) << (c.usec ? c.usec : "(unset)") << " pid " << c.pid;
    }
}

TEST_F(ServiceWatchdogTest, TheNotificationReachesTheNotifySocket) {
    NotifyServiceWatchdog();  // no socket yet: nothing, no fault
    testing::NotifySocket notify(scratch() / "notify");
    NotifyServiceWatchdog();
    EXPECT_EQ(notify.Next(), "WATCHDOG=1");
}

}  // namespace
}  // namespace zelko::platform
