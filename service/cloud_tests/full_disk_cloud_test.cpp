// The whole agent with its CPU gate closed while the Postponed folder cannot be written (a file stands
// where the folder would be): the entries taken meanwhile wait in the agent, and once the folder can be
// written and the gate opens, every entry reaches the cloud exactly once.

#include <chrono>
#include <string>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class FullDiskCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"FullDisk", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    void SetUp() override {
        AgentSandboxTest::SetUp();
        // Any load above 0 % closes the gate, sampled each second and read anew at each run.
        Gate(0);
        const fs::path config = home_ / "Configuration Files" / "telemetry-module-config.json";
        json telemetry = json::parse(ReadText(config));
        // The SendPostponed pass every second.
        telemetry["spread_collectors_interval_sec"] = 1;
        WriteText(config, telemetry.dump());
        WriteText(Postponed(), "");
    }

    void Gate(int threshold) const {
        WriteText(home_ / "Configuration Files" / "system-status-config.json",
                  json{{"cpu_usage_threshold", threshold},
                       {"duration_seconds", 600},
                       {"high_cpu_duration_seconds", 0},
                       {"metric_collection_frequency", 1},
                       {"dynamic_load", true}}
                      .dump());
    }

    fs::path Postponed() const { return root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed"; }

    size_t Records() const {
        size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Postponed(), ec)) count += entry.is_regular_file(ec);
        return count;
    }

    size_t Unwritten() const { return Count(ReadText(Log()), "SavePostponed failed"); }
};

TEST_F(FullDiskCloudTest, EntriesAClosedGateCouldNotWriteArriveOnceTheDiskIsFreedAndTheGateOpens) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    // Entries one at a time until the gate has a sample to close on, then five that meet it.
    for (int tries = 0; tries < 20 && Unwritten() == 0; ++tries) {
        RaiseTaken(1);
        WaitUntil([&] { return Arrived().size() + Unwritten() >= Taken(); }, 5s);
    }
    ASSERT_GT(Unwritten(), 0u) << ReadText(Log());
    const size_t before = Unwritten();
    RaiseTaken(5);
    const size_t taken = Taken();
    ASSERT_TRUE(WaitUntil([&] { return Unwritten() >= before + 5; }, 10s)) << ReadText(Log());
    const size_t held = taken - Arrived().size();
    ASSERT_GE(held, 6u) << ReadText(Log());

    // The disk freed, the gate still closed: the next pass writes them.
    fs::remove(Postponed());
    EXPECT_TRUE(WaitUntil([&] { return Records() >= held; }, 10s)) << ReadText(Log());
    EXPECT_EQ(Arrived().size(), taken - held);
    Gate(100);
    WaitForArrived(taken);
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
    EXPECT_EQ(total, taken) << ReadText(Log());
    EXPECT_EQ(Records(), 0u);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
