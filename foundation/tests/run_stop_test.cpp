/*
 * Tests of the process-wide run stop: a trigger wakes a thread blocked in a wait or a sleep, runs
 * each registered callback once, keeps going past a callback that throws, and BeginRun starts an
 * unstopped run while tokens from the old run stay cancelled.
 */
#include "foundation/run_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace zelko::foundation {
namespace {

using namespace std::chrono_literals;

class RunStopTest : public ::testing::Test {
  protected:
    // The stop state is global, so each test starts from a fresh run.
    void SetUp() override { BeginRun(); }
    // Resetting again keeps a triggered stop from leaking into later tests.
    void TearDown() override { BeginRun(); }
};

TEST_F(RunStopTest, AStopWakesAWaitAndASleepAtOnceFromAnotherThread) {
    platform::SteadyWaiter waiter;
    std::atomic<int> woken{0};
    std::thread waiting([&] {
        const auto started = std::chrono::steady_clock::now();
        const bool held =
            WaitUntilOrStop(waiter, platform::SteadyNowNanos() + 60'000'000'000, [] { return false; });
        EXPECT_FALSE(held);
        // After the stop, even a fresh 60 s sleep returns false at once.
        EXPECT_FALSE(SleepUnlessStopped(60'000'000'000));
        // Both deadlines are 60 s, so finishing under 5 s shows the stop cut them short.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        ++woken;
    });
    while (platform::SteadySleepers() == 0) std::this_thread::yield();
    TriggerRunStop();
    waiting.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_TRUE(RunStopping());
}

TEST_F(RunStopTest, ACallbackRunsOnceAtTheStopOrAtOnceWhenItCameBefore) {
    int calls = 0;
    {
        const StopCallback callback(RunStop(), [&] { ++calls; });
        EXPECT_EQ(calls, 0);
        TriggerRunStop();
        EXPECT_EQ(calls, 1);
    }
    // Registered after the stop, so the callback runs in the constructor: calls goes from 1 to 2.
    const StopCallback late(RunStop(), [&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST_F(RunStopTest, AWakeThatThrowsLeavesTheStopAndTheOtherWakesGoingOn) {
    int calls = 0;
    const StopCallback before(RunStop(), [&] { ++calls; });
    // The throwing callback sits between two counting ones; both counting ones still run and the
    // trigger does not throw.
    const StopCallback failing(RunStop(), [] { throw std::system_error(EAGAIN, std::generic_category()); });
    const StopCallback after(RunStop(), [&] { ++calls; });
    EXPECT_NO_THROW(TriggerRunStop());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(RunStopping());
}

TEST_F(RunStopTest, ANewRunIsNotStoppedButWhatHeldTheOldTokenStaysStopped) {
    const std::shared_ptr<StopToken> old = RunStop();
    TriggerRunStop();
    BeginRun();
    EXPECT_TRUE(old->Cancelled());
    EXPECT_FALSE(RunStopping());
    // A 1 ms sleep completes and reports true in the new run.
    EXPECT_TRUE(SleepUnlessStopped(1'000'000));
}

}  // namespace
}  // namespace zelko::foundation
