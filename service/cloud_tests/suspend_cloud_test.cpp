// The service program suspended (251) and resumed (252) while a collector run is in its plug-in, or
// while the resend walk publishes to a cloud that answers late: the suspend ends what it holds within
// the stop's bound, the resume runs what it held once, and nothing the agent took is lost.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

constexpr uint32_t kSuspendControl = 251;
constexpr uint32_t kResumeControl = 252;
constexpr uint32_t kRunNowControl = 205;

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
    EXPECT_TRUE(ExecutorsGone());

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

// A fresh device whose required collector (220) hangs in its plug-in on its first run only: a suspend
// (control 251, or the system's suspend notice, which sends it) and a resume (252) while that run is
// in its executor.
class RequiredSuspendCloudTest : public AgentSandboxTest, public ::testing::WithParamInterface<bool> {
  protected:
    Row SandboxRow() const override {
        return {"RequiredSuspend",
                Hold::kRequired,
                nullptr,
                "Service state changed to RequiredOnStarting",
                "Service state changed to Processing",
                false,
                3};
    }
};

TEST_P(RequiredSuspendCloudTest, TheResumeRunsTheRequiredCollectorsAgainAndTheAgentGoesOnToProcessing) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const Row row = SandboxRow();
    const bool by_power = GetParam();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(scratch() / "hanging"); }, 30s)) << ReadText(Log());
    ASSERT_NE(ReadText(Log()).find(row.reached), std::string::npos) << ReadText(Log());
    ASSERT_FALSE(Executors().empty()) << "the required run is not in an executor";

    const auto suspended = std::chrono::steady_clock::now();
    if (by_power) {
        ASSERT_EQ(platform::SendServiceRequest(kServiceName, "notify power suspend"), "ok");
    } else {
        ASSERT_TRUE(platform::ControlService(kServiceName, kSuspendControl));
    }
    EXPECT_TRUE(WaitUntil([&] { return Executors().empty(); }, 5s)) << ReadText(Log());
    EXPECT_LT(std::chrono::steady_clock::now() - suspended, kStopBound) << ReadText(Log());
    ASSERT_TRUE(platform::ControlService(kServiceName, kResumeControl));
    // The required run held at the suspend runs once more (the plug-in answers now) and reports the
    // required collectors done.
    ASSERT_TRUE(WaitForLog(row.goes_on, 10s)) << ReadText(Log());

    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    RaiseTaken(row.entries);
    // The entries the agent took, and the required run's answer (no event-log record in it).
    WaitForArrived(Taken() + 1);
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const size_t taken = Taken();
    const auto arrived = Arrived();
    EXPECT_EQ(arrived.size(), taken + 1) << ReadText(Log());
    EXPECT_EQ(arrived.count("") != 0 ? arrived.at("") : 0, 1) << "the required run's answer";
    EXPECT_EQ(Sum(arrived), taken + 1) << ReadText(Log());
    EXPECT_TRUE(ExecutorsGone());
}

INSTANTIATE_TEST_SUITE_P(Suspends, RequiredSuspendCloudTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PowerNotice" : "Control251");
                         });

// A run-now request (205) for the test collector, whose plug-in hangs on its first run only, in its
// executor at a suspend.
class RunNowSuspendCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"RunNowSuspend", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    // The run parameters 205 reads: the test plug-in, on a payload that carries `record` as its
    // event-log record, so that its answer is told apart at the cloud.
    void WriteRunNow(const std::string& record) {
        const fs::path payload = scratch() / "run-now-payload.json";
        WriteText(payload,
                  json{{"dwControl", 240},
                       {"dwEventType", 506},
                       {"lpEventData", {{"bytes", std::vector<uint8_t>(record.begin(), record.end())}}},
                       {"configuration", HangOnce()}}
                      .dump());
        WriteText(root() / "ProgramData/zelko/Zelko Plenar Agent/zelko_plenar_cli.txt",
                  std::string("-p ") + kPlugin + "_ver_1.0.0 -l \"" + payload.string() + "\"\n");
    }
};

TEST_F(RunNowSuspendCloudTest, TheRunIsEndedHeldAndRunOnceAfterTheResume) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    WriteRunNow("run-now");
    Start();
    ASSERT_TRUE(WaitForLog(SandboxRow().reached)) << ReadText(Log());
    ASSERT_TRUE(platform::ControlService(kServiceName, kRunNowControl));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(scratch() / "hanging"); }, 10s)) << ReadText(Log());
    ASSERT_FALSE(Executors().empty()) << "the run-now run is not in an executor";

    // Ended as any run in its plug-in: its executor told to end and killed after the grace.
    const auto suspended = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::ControlService(kServiceName, kSuspendControl));
    EXPECT_TRUE(WaitUntil([&] { return Executors().empty(); }, 5s)) << ReadText(Log());
    EXPECT_LT(std::chrono::steady_clock::now() - suspended, kStopBound) << ReadText(Log());
    EXPECT_TRUE(Arrived().empty()) << "the run went on through the suspend";

    ASSERT_TRUE(platform::ControlService(kServiceName, kResumeControl));
    EXPECT_EQ(WaitForArrived(1).count("run-now"), 1u) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const auto arrived = Arrived();
    EXPECT_EQ(arrived.count("run-now"), 1u);
    EXPECT_EQ(Sum(arrived), 1u) << ReadText(Log());
    EXPECT_TRUE(ExecutorsGone());
}

// Runs whose publishes failed, kept in resend records, walked by the next start at Processing while
// the cloud answers every publish late; suspended and resumed in the middle of that walk.
class ResendSuspendCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"ResendSuspend",
                Hold::kNothing,
                nullptr,
                "Service state changed to Processing",
                "Service state changed to Processing",
                false,
                7};
    }
};

TEST_F(ResendSuspendCloudTest, TheResumeLetsTheSchedulerGoOnAtOnceAndEveryRecordIsSent) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const Row row = SandboxRow();
    Start();
    ASSERT_TRUE(WaitForLog(row.reached)) << ReadText(Log());
    cloud::LocalCloud::Fault refused;
    refused.status = 503;
    refused.remaining = -1;
    cloud_->SetFault("publish", refused);
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    RaiseTaken(row.entries);
    EXPECT_TRUE(WaitUntil([&] { return ResendRecords() >= Taken(); }, 10s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const size_t taken = Taken();
    ASSERT_EQ(ResendRecords(), taken) << ReadText(Log());
    ASSERT_TRUE(Arrived().empty());

    cloud_->ClearFaults();
    SlowPublishes(800);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Total() >= 1; }, 20s)) << ReadText(Log());
    ASSERT_TRUE(platform::ControlService(kServiceName, kSuspendControl));
    ASSERT_TRUE(WaitForLog("ACM EventCalled 251", 5s)) << ReadText(Log());
    ASSERT_LT(Total(), taken) << "the walk ended before the suspend";
    // The resume reaches the next module on the scheduler's thread at once, whatever the walk does.
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::ControlService(kServiceName, kResumeControl));
    EXPECT_TRUE(WaitForLog("ACM EventCalled 252", 10s)) << ReadText(Log());
    const auto took = std::chrono::steady_clock::now() - resumed;
    EXPECT_LT(took, kStopBound) << "the scheduler took the resume in "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms\n"
                                << ReadText(Log());

    // The resumed agent walks what the suspend left, without a restart: every record arrives once
    // (the publish under way at the suspend was answered, not cut) and leaves the disk.
    cloud_->ClearFaults();
    WaitForArrived(taken);
    EXPECT_TRUE(WaitUntil([&] { return ResendRecords() == 0; }, 10s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
    EXPECT_EQ(total, taken) << ReadText(Log());
}

// Entries taken while the agent is suspended, or in the grace after the resume notice, then the agent
// killed, stopped or resumed: what the suspend held is on disk as it is held, one record per run, and
// each entry reaches the cloud once, after a start on the same cloud or after the resume.
enum class SuspendBy { kPowerNotice, kControl };
enum class SuspendEnd {
    kKilledInGrace,     // the resume notice, more entries in its grace, then kill -9 and a start
    kKilledSuspended,   // kill -9 while suspended, then a start
    kStoppedSuspended,  // a clean stop while suspended, then a start
    kResumed,           // the collectors resumed (252): sent without a restart
};

struct HeldCase {
    const char* name;
    SuspendBy by;
    SuspendEnd end;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class SuspendHeldCloudTest : public AgentSandboxTest, public ::testing::WithParamInterface<HeldCase> {
  protected:
    Row SandboxRow() const override {
        return {"SuspendHeld", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    size_t Records() const {
        const fs::path folder = root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed";
        size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.is_regular_file(ec) && entry.path().extension() == ".ppnd") ++count;
        }
        return count;
    }
};

TEST_P(SuspendHeldCloudTest, EveryEntryTakenWhileSuspendedArrivesOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const HeldCase& c = GetParam();
    Start();
    ASSERT_TRUE(WaitForLog(SandboxRow().reached)) << ReadText(Log());
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    ASSERT_EQ(WaitForArrived(Taken()).size(), Taken()) << ReadText(Log());

    if (c.by == SuspendBy::kPowerNotice) {
        ASSERT_EQ(platform::SendServiceRequest(kServiceName, "notify power suspend"), "ok");
    } else {
        ASSERT_TRUE(platform::ControlService(kServiceName, kSuspendControl));
    }
    ASSERT_TRUE(WaitForLog("ACM EventCalled 251", 5s)) << ReadText(Log());
    const size_t before = Taken();
    RaiseTaken(c.end == SuspendEnd::kKilledInGrace ? 3 : 5);
    if (c.end == SuspendEnd::kKilledInGrace) {
        ASSERT_EQ(platform::SendServiceRequest(kServiceName, "notify power resume"), "ok");
        ASSERT_TRUE(WaitForLog("Grace Period: waiting for 60 sec after exit from sleep", 5s))
            << ReadText(Log());
        RaiseTaken(2);
    }
    const size_t held = Taken() - before;
    ASSERT_EQ(held, 5u) << ReadText(Log());
    // Each held run on disk once, before anything ends the agent.
    EXPECT_TRUE(WaitUntil([&] { return Records() == held; }, 5s)) << Records() << " records\n"
                                                                  << ReadText(Log());
    EXPECT_EQ(Arrived().size(), before) << "sent while suspended";

    if (c.end == SuspendEnd::kResumed) {
        ASSERT_TRUE(platform::ControlService(kServiceName, kResumeControl));
        WaitForArrived(Taken());
        // A record leaves the disk once its run is done.
        EXPECT_TRUE(WaitUntil([&] { return Records() == 0; }, 5s)) << ReadText(Log());
    } else {
        if (c.end == SuspendEnd::kStoppedSuspended) {
            EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
            EXPECT_NE(ReadText(Log()).find("TelemetryModule::Stop kept 5 of 5 queued collector runs"),
                      std::string::npos)
                << ReadText(Log());
        } else {
            // Killed once the log's memory has them safe (it is written within a second): a kill
            // before that hands the last second's records on again, as it may.
            const fs::path memory = root() / "ProgramData/Zelko/Zelko Plenar Agent/event-log-taken.json";
            EXPECT_TRUE(WaitUntil(
                [&] {
                    const json taken = json::parse(ReadText(memory), nullptr, false);
                    const json from = taken.is_object() ? taken.value("/channels/System/from/record"_json_pointer, json())
                                                        : json();
                    return from.is_number_unsigned() && from.get<uint64_t>() > before + held;
                },
                5s))
                << ReadText(memory);
            End();
        }
        // No second copy beside the held records.
        EXPECT_EQ(Records(), held);
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
        WaitForArrived(before + held);
        EXPECT_TRUE(WaitUntil([&] { return Records() == 0; }, 10s)) << ReadText(Log());
    }
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    size_t total = 0;
    const auto arrived = WaitForArrived(before + held, &total);
    EXPECT_EQ(arrived.size(), before + held) << ReadText(Log());
    EXPECT_EQ(total, before + held) << ReadText(Log());
    for (const auto& [entry, times] : arrived) EXPECT_EQ(times, 1) << entry;
}

const HeldCase kHeldCases[] = {
    {"PowerNoticeKilledInTheGrace", SuspendBy::kPowerNotice, SuspendEnd::kKilledInGrace},
    {"Control251KilledWhileSuspended", SuspendBy::kControl, SuspendEnd::kKilledSuspended},
    {"Control251StoppedWhileSuspended", SuspendBy::kControl, SuspendEnd::kStoppedSuspended},
    {"Control251Resumed", SuspendBy::kControl, SuspendEnd::kResumed},
};

INSTANTIATE_TEST_SUITE_P(Ends, SuspendHeldCloudTest, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelko::plenar::agent::test
