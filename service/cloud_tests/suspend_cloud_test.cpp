// The service program suspended (251) and resumed (252) while a collector run is in its plug-in: the
// suspend ends what it holds within the stop's bound, the resume runs what it held once, and nothing
// the agent took is lost.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

constexpr uint32_t kSuspendControl = 251;
constexpr uint32_t kResumeControl = 252;

// A suspend (251) while the collector's plug-in hangs, then a resume (252): the scheduler's work goes
// on through the suspend, and every entry the agent took arrives once, the one whose run hung
// included. Through an executor the resume sends them; a plug-in inside the agent still hangs, and
// the stop keeps what the resume gave it for the next start.
class SuspendCloudTest : public AgentSandboxTest, public ::testing::WithParamInterface<bool> {
  protected:
    Row SandboxRow() const override {
        return {"Suspend",
                Hold::kSuspend,
                nullptr,
                "Service state changed to Processing",
                "Service state changed to Processing",
                false,
                3,
                false,
                0,
                GetParam()};
    }
};

TEST_P(SuspendCloudTest, ASuspendBesideAHangingPluginHoldsNoScheduledWorkAndTheResumeSendsWhatItKept) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const bool in_process = GetParam();
    HoldAndReach(SandboxRow());
    if (HasFatalFailure()) return;
    const std::string fetching = "Fetching Remote Config tavragent-config";
    ASSERT_TRUE(platform::ControlService(kServiceName, kSuspendControl));
    // The scheduler's thread is past the suspend at once, and its refetches (every second) go on.
    EXPECT_TRUE(WaitForLog("ACM EventCalled 251", 5s)) << ReadText(Log());
    const size_t before = Count(ReadText(Log()), fetching);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (Count(ReadText(Log()), fetching) < before + 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(Count(ReadText(Log()), fetching), before + 2) << ReadText(Log());

    ASSERT_TRUE(platform::ControlService(kServiceName, kResumeControl));
    const size_t taken = Taken();
    EXPECT_GE(taken, static_cast<size_t>(SandboxRow().entries) + 1);
    if (!in_process) {
        EXPECT_EQ(WaitForArrived(taken).size(), taken) << ReadText(Log());
    } else {
        EXPECT_TRUE(WaitForLog("TelemetryModule runs 1 collector runs held at a suspend", 5s))
            << ReadText(Log());
    }
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    EXPECT_TRUE(Executors().empty());

    Start();
    EXPECT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    WaitForArrived(taken);
    Stop(StopBy::kSignal);
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken, &total).size(), taken);
    EXPECT_EQ(total, taken);
}

INSTANTIATE_TEST_SUITE_P(Plugins, SuspendCloudTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InProcess" : "Executor");
                         });

}  // namespace
}  // namespace zelko::plenar::agent::test
