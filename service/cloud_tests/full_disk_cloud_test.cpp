// The whole agent with its CPU gate closed while the Postponed folder cannot be written (a file stands
// where the folder would be): the entries taken meanwhile wait in the agent, and once the folder can be
// written and the gate opens, every entry reaches the cloud exactly once.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "service/cloud_tests/agent_sandbox.h"
#include "telemetry/telemetry_module.h"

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
        // Every failed save said: the case counts them.
        AgentSetting("log_repeat_interval_milli", 0);
    }

    void AgentSetting(const std::string& key, const json& value) const {
        const fs::path config = home_ / "Configuration Files" / "zelko-plenar-agent-config.json";
        json agent = json::parse(ReadText(config));
        agent[key] = value;
        WriteText(config, agent.dump());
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

    // Entries one at a time until one meets the closed gate and its save fails. The gate's first sample
    // is taken a second after the agent starts, and an entry arrives in some milliseconds: each try
    // waits up to two seconds for the failed save.
    void CloseTheGate() {
        for (int tries = 0; tries < 20 && Unwritten() == 0; ++tries) {
            RaiseTaken(1);
            WaitUntil([&] { return Unwritten() > 0; }, 2s);
        }
        ASSERT_GT(Unwritten(), 0u) << ReadText(Log());
    }
};

TEST_F(FullDiskCloudTest, EntriesAClosedGateCouldNotWriteArriveOnceTheDiskIsFreedAndTheGateOpens) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    ASSERT_NO_FATAL_FAILURE(StartListening());
    // The gate closed, then five entries that meet it.
    ASSERT_NO_FATAL_FAILURE(CloseTheGate());
    WaitUntil([&] { return Arrived().size() + Unwritten() >= Taken(); }, 5s);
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

// 20 collectors of the one entry, the Postponed folder a file the agent cannot write into, and what
// the agent says of the runs it lets go of: every one counted by its collector as it is dropped, and
// a lasting failure said once a (shortened) interval.
class FullDiskFloodCloudTest : public FullDiskCloudTest {
  protected:
    static constexpr int kCollectors = 20;
    static constexpr int kIntervalMs = 500;

    Row SandboxRow() const override { return row_; }

    void SetUp() override {
        FullDiskCloudTest::SetUp();
        const fs::path file = home_ / "Configuration Files" / "telemetry-module-config.json";
        json telemetry = json::parse(ReadText(file));
        const json first = telemetry["collectors"][0];
        for (int i = 1; i < kCollectors; ++i) telemetry["collectors"].push_back(first);
        WriteText(file, telemetry.dump());
        AgentSetting("log_repeat_interval_milli", kIntervalMs);
    }

    // The runs the log says were dropped, in each of the ways it has said so.
    static size_t Dropped(const std::string& log) {
        static const std::regex counted(
            R"(dropped (\d+) (runs of collector|queued collector runs|collector runs beyond))");
        size_t dropped = 0;
        for (std::sregex_iterator at(log.begin(), log.end(), counted), end; at != end; ++at)
            dropped += std::stoul((*at)[1].str());
        return dropped + Count(log, "TelemetryModule::Stop dropped the run of collector");
    }

    // The lines of the agent's kept log files stamped within [from, to], to the second (a flood may roll
    // the log over meanwhile), of the severities given, and their bytes.
    struct Said {
        size_t lines = 0;
        size_t bytes = 0;
        // Lines of each shape (digits left out), to show what filled the log.
        std::map<std::string, size_t> shapes;
        std::string Loudest() const {
            std::vector<std::pair<size_t, std::string>> counted;
            for (const auto& [shape, count] : shapes) counted.emplace_back(count, shape);
            std::sort(counted.rbegin(), counted.rend());
            std::string text;
            for (size_t i = 0; i < counted.size() && i < 8; ++i)
                text += std::to_string(counted[i].first) + " x " + counted[i].second + "\n";
            return text;
        }
    };
    Said Between(std::time_t from, std::time_t to, const std::vector<std::string>& severities) const {
        const auto stamp = [](std::time_t at) {
            std::tm local{};
            ::localtime_r(&at, &local);
            char text[32];
            std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
            return std::string(text);
        };
        const std::string first = stamp(from);
        const std::string last = stamp(to);
        Said said;
        std::istringstream lines(KeptLogs());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
            if (line.size() < 30) continue;
            const std::string at = line.substr(0, 19);
            const std::string severity = line.substr(24, 5);
            if (at < first || at > last) continue;
            if (std::find(severities.begin(), severities.end(), severity) == severities.end()) continue;
            ++said.lines;
            said.bytes += line.size() + 1;
            std::string shape = line.substr(24, 120);
            std::erase_if(shape, [](char c) { return c >= '0' && c <= '9'; });
            ++said.shapes[shape];
        }
        return said;
    }
    size_t LoudBetween(std::time_t from, std::time_t to) const { return Between(from, to, {"WARN ", "ERROR"}).lines; }

    // What a device keeps of its log: the files the log rolls over to, oldest first, and the log.
    std::string KeptLogs() const {
        std::string text;
        for (int i = LogFileAppender::kDefaultMaxFiles - 1; i >= 0; --i) {
            text += ReadText(home_ / ("zelko-plenar-agent-service" + (i == 0 ? "" : "." + std::to_string(i)) + ".log"));
        }
        return text;
    }

    // Fills the queue to its bound with runs a shut gate holds in memory on the full disk, and past it by
    // some entries' runs, which are dropped; the runs raised.
    size_t FillPastTheBound() {
        CloseTheGate();
        RaiseTaken(static_cast<int>(kQueuedRunsBound) / kCollectors + 10);
        const size_t runs = Taken() * kCollectors;
        const size_t arrived = Total();
        EXPECT_TRUE(WaitUntil([&] { return Dropped(ReadText(Log())) + arrived + kQueuedRunsBound >= runs; }, 10s))
            << Dropped(ReadText(Log())) << "\n"
            << ReadText(Log());
        return runs;
    }

    // The passes of the kept log files: a pass over thousands of runs rolls the log at debug severity.
    size_t Passes() const { return Count(KeptLogs(), "EventProcessingLoop dwControl:216"); }

    Row row_{"FullDiskFlood", Hold::kNothing, nullptr, "Service state changed to Processing",
             "Service state changed to Processing"};
};

// The worker held in a plug-in run, a flood past the queue's bound on a full disk, then a TERM: what
// the bound let go of is said within seconds, and once the stop has ended the counts in the log are
// every run raised that neither arrived nor was kept.
class FullDiskDropCloudTest : public FullDiskFloodCloudTest {
  protected:
    void SetUp() override {
        row_.hold = Hold::kPlugin;
        FullDiskFloodCloudTest::SetUp();
        Gate(100);
    }
};

TEST_F(FullDiskDropCloudTest, RunsDroppedPastTheBoundAreCountedAsTheyAreDroppedAndBeforeTheStopEnds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    ASSERT_NO_FATAL_FAILURE(StartListening());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(scratch() / "hanging"); }, 10s)) << ReadText(Log());
    // Past the bound by 15 entries' runs; the first entry's runs are the worker's, outside the queue.
    const int entries = static_cast<int>(kQueuedRunsBound) / kCollectors + 16;
    RaiseTaken(entries - static_cast<int>(Taken()));
    const size_t runs = Taken() * kCollectors;
    const size_t past = runs - kCollectors - kQueuedRunsBound;
    EXPECT_TRUE(WaitUntil([&] { return Dropped(ReadText(Log())) >= past; }, 10s))
        << Dropped(ReadText(Log())) << " of " << past << " said\n"
        << ReadText(Log());
    EXPECT_EQ(Dropped(ReadText(Log())), past);

    Stop(StopBy::kSignal);
    const std::string log = ReadText(Log());
    ASSERT_NE(log.find("Service has stopped."), std::string::npos) << log;
    const size_t arrived = Total();
    EXPECT_EQ(arrived, 0u);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(Dropped(log), runs - arrived) << log;
}

// The gate shut on a full disk with the queue at its bound, a pass each second meeting every run held
// in memory: a few warning and error lines an interval, not two a run a pass; the drops of the flood
// and of the stop are all in the log once the agent has ended.
TEST_F(FullDiskFloodCloudTest, AShutGateOnAFullDiskSaysItsFailuresOnceAnInterval) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    ASSERT_NO_FATAL_FAILURE(StartListening());
    ASSERT_NO_FATAL_FAILURE(CloseTheGate());
    const int entries = static_cast<int>(kQueuedRunsBound) / kCollectors + 10;
    RaiseTaken(entries);
    const size_t runs = Taken() * kCollectors;
    const size_t arrived = Total();
    // The queue at its bound, the rest dropped and said.
    ASSERT_TRUE(WaitUntil([&] { return Dropped(KeptLogs()) + arrived + kQueuedRunsBound >= runs; }, 10s))
        << Dropped(KeptLogs()) << "\n"
        << ReadText(Log());

    // Three passes, each meeting the 3 000 runs held in memory again. Counted in every file the log
    // rolls over to: on a slow machine the debug lines of the runs fill one.
    const size_t passes = Passes();
    const std::time_t from = std::time(nullptr);
    WaitUntil([&] { return Passes() >= passes + 3; }, 15s);
    const std::time_t to = std::time(nullptr);
    // Each failure's line once an interval at most (the passes' runs have four kinds of line).
    const size_t intervals = static_cast<size_t>(to - from + 1) * 1000 / kIntervalMs + 1;
    EXPECT_LE(LoudBetween(from, to), 4 * intervals) << ReadText(Log()).substr(ReadText(Log()).size() / 2);
    EXPECT_GE(Passes(), passes + 3);

    Stop(StopBy::kSignal);
    const std::string log = KeptLogs();
    ASSERT_NE(log.find("Service has stopped."), std::string::npos);
    EXPECT_EQ(Dropped(log), runs - Total()) << log.substr(log.size() / 2);
}

// The same gate with a pass each second for as long as the disk is full: the runs it holds back said
// once a pass, not a line each, so the log a device keeps (at its usual severity, debug lines aside)
// holds an hour of the fault, and with it every drop counted in that hour.
TEST_F(FullDiskFloodCloudTest, AShutGateSaysTheRunsItHoldsBackOnceAPassSoTheKeptLogHoldsAnHourOfDrops) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    ASSERT_NO_FATAL_FAILURE(StartListening());
    const size_t runs = FillPastTheBound();
    // The lines of the flood's entries (four an entry) are no part of the passes': the count begins at
    // the whole second after the last of them, which a slow machine writes a while after the entry
    // was taken: every entry read by the service, then a pass through which the telemetry's intake
    // checked no more than the pass's own two hang checks and one late entry's.
    ASSERT_TRUE(WaitUntil([&] { return Count(KeptLogs(), "WindowsEvent: dwChannel System") >= Taken(); }, 10s));
    const auto quiet_pass = [&] {
        const size_t checks = Count(KeptLogs(), "IsHangingMoreThan started.");
        const size_t before = Passes();
        for (const auto end = std::chrono::steady_clock::now() + 3s;
             Passes() <= before && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(250ms);
        return Count(KeptLogs(), "IsHangingMoreThan started.") <= checks + 4;
    };
    bool quiet = false;
    for (int tries = 0; tries < 8 && !quiet; ++tries) quiet = quiet_pass();
    ASSERT_TRUE(quiet) << "the flood's entries were still checked at the passes";
    const std::time_t from = std::time(nullptr) + 1;
    WaitUntil([&] { return std::time(nullptr) >= from; }, 2s);
    const size_t passes = Passes();
    // Read every quarter of a second: the files are large.
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         Passes() < passes + 5 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(250ms);
    const std::time_t to = std::time(nullptr);
    ASSERT_GE(Passes(), passes + 5);
    const double seconds = static_cast<double>(to - from + 1);
    const Said said = Between(from, to, {"INFO ", "WARN ", "ERROR"});
    EXPECT_LE(said.lines * 60 / seconds, 2000) << said.lines << " lines in " << seconds << " s\n" << said.Loudest();
    EXPECT_LE(said.bytes * 3600 / seconds, LogFileAppender::kDefaultMaxFiles * LogFileAppender::kDefaultMaxFileSize)
        << said.bytes << " bytes in " << seconds << " s";
    EXPECT_GE(Count(KeptLogs(), " collector runs at its gate (cpu)"), 5u);

    Stop(StopBy::kSignal);
    const std::string kept = KeptLogs();
    ASSERT_NE(kept.find("Service has stopped."), std::string::npos);
    EXPECT_EQ(Dropped(kept), runs - Total()) << kept.substr(kept.size() / 2);
}

// With the default interval between a failure's lines and a pass every 5 s, the disk freed after a flood
// past the bound: the failure to write the runs of later events is said to end, with its count, and the
// stop after that says none of it again.
class FullDiskEndedCloudTest : public FullDiskFloodCloudTest {
  protected:
    void SetUp() override {
        FullDiskFloodCloudTest::SetUp();
        AgentSetting("log_repeat_interval_milli", 60'000);
        const fs::path file = home_ / "Configuration Files" / "telemetry-module-config.json";
        json telemetry = json::parse(ReadText(file));
        telemetry["spread_collectors_interval_sec"] = 5;
        WriteText(file, telemetry.dump());
    }
};

TEST_F(FullDiskEndedCloudTest, AStopAfterTheDiskIsFreedSaysNoFailureThatHasEnded) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    ASSERT_NO_FATAL_FAILURE(StartListening());
    FillPastTheBound();
    // Entries one by one: each that comes between passes finds the bound met again, a failure counted
    // since its first line.
    for (int round = 0; round < 10; ++round) RaiseTaken(1);
    ASSERT_GE(Count(ReadText(Log()), "they are dropped"), 1u) << ReadText(Log());

    // The disk freed, the gate still shut: the next pass writes the runs held in memory.
    fs::remove(Postponed());
    const std::string writes = "SavePostponed writes runs again in";
    ASSERT_TRUE(WaitForLog(writes, 20s)) << ReadText(Log());
    Stop(StopBy::kSignal);
    const std::string log = ReadText(Log());
    ASSERT_NE(log.find("Service has stopped."), std::string::npos);
    // Its last start is followed by its end (by a run written, or by runs queued in memory again, which
    // a pass makes room for), and nothing after the disk was freed says it or a failed save again.
    const std::string last = log.substr(log.rfind("they are dropped"));
    EXPECT_EQ(Count(last, "(the runs of later events past the queue's bound) after ") +
                  Count(last, "TelemetryModule queues the runs of later events in memory again after "),
              1u)
        << last;
    const std::string after = log.substr(log.find(writes));
    EXPECT_EQ(Count(after, "they are dropped"), 0u) << after;
    EXPECT_EQ(Count(after, "SavePostponed failed"), 0u) << after;
}

// A kill soon after runs are dropped past the bound, with the default interval between a failure's
// lines: the log counts them already.
TEST_F(FullDiskDropCloudTest, RunsDroppedPastTheBoundAreCountedWithinASecondSoAKillFindsThemCounted) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    AgentSetting("log_repeat_interval_milli", 60'000);
    ASSERT_NO_FATAL_FAILURE(StartListening());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(scratch() / "hanging"); }, 10s)) << ReadText(Log());
    // The queue at its bound (the first entry's runs are the worker's), then a burst of entries past it.
    RaiseTaken(static_cast<int>(kQueuedRunsBound) / kCollectors + 1 - static_cast<int>(Taken()));
    RaiseTaken(5);
    const size_t past = Taken() * kCollectors - kCollectors - kQueuedRunsBound;
    // About a second after the drops, with room for a loaded machine.
    WaitUntil([&] { return Dropped(ReadText(Log())) >= past; }, 2500ms);
    End();
    const std::string log = ReadText(Log());
    EXPECT_EQ(Dropped(log), past) << log.substr(log.size() / 2);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
