// A backlog through the whole agent: runs whose publishes the cloud refused, kept for the resend walk,
// which a running agent sends once the cloud takes publishes again, without waiting for its next entry
// into Processing; and a kill -9 in the middle of a walk (resend or replay of runs kept at a stop),
// which loses none (the next start sends what is left, at least once each).

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "platform/event_log.h"
#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class BacklogCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        Row row{"Backlog", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
        row.in_process = true;
        return row;
    }

    void SetUp() override {
        AgentSandboxTest::SetUp();
        const fs::path config = home_ / "Configuration Files";
        json connectivity = json::parse(ReadText(config / "connectivity-module-config.json"));
        connectivity["max_sent_msgs"] = 2'000'000'000;
        WriteText(config / "connectivity-module-config.json", connectivity.dump());
    }

    // A device's back-off after publishes the cloud refused: its connection and credentials are made
    // again (and the walk of Processing's entry comes) an hour later, not at once as in a quick sandbox.
    void BackOffAnHour() {
        const fs::path config = home_ / "Configuration Files";
        json retries = json::parse(ReadText(config / "zelko-retries-config.json"));
        json hour = retries["policies"]["quick"];
        for (const char* delay : {"initial_delay", "diff_or_base"})
            hour[delay]["base_value"] = {{"count", 1}, {"units", "hr"}};
        retries["policies"]["hour"] = hour;
        retries["states"]["ConnectingToIot"] = "hour";
        retries["states"]["GettingIotCreds"] = "hour";
        WriteText(config / "zelko-retries-config.json", retries.dump());
    }

    void StartListening() {
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
        ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    }

    // `count` entries whose publishes the cloud refuses: each run keeps its data for resend.
    void KeepForResend(int count) {
        cloud::LocalCloud::Fault refuse;
        refuse.status = 503;
        refuse.remaining = -1;
        cloud_->SetFault("publish", refuse);
        const size_t before = ResendRecords();
        for (int i = 0; i < count; ++i) {
            const std::string xml = "<Event><Backlog>" + std::to_string(i) + "</Backlog></Event>";
            ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, xml).has_value());
        }
        ASSERT_TRUE(WaitUntil([&] { return ResendRecords() >= before + count; }, 30s))
            << ResendRecords() - before << " of " << count << " kept\n"
            << ReadText(Log());
    }

    // How often each of the entries kept arrived.
    std::map<std::string, int> Kept() {
        for (const auto& message : cloud_->TakeMessages("$aws/rules/telemetry/")) {
            std::string entry = EntryOf(message.payload);
            std::erase(entry, '\0');  // the record is UTF-16
            const auto at = entry.find("<Backlog>");
            if (at != std::string::npos) ++arrived_[entry.substr(at, entry.find("</Backlog>", at) - at)];
        }
        return arrived_;
    }

    // `count` runs of the collector kept at a stop, as the stop writes their records, each told apart
    // by its entry's text.
    void KeepAtStop(int count) {
        const fs::path folder = root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed";
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            const std::string entry = "<Event><Backlog>" + std::to_string(i) + "</Backlog></Event>";
            const json record = {
                {"version", "1"},
                {"reason", "stop"},
                {"collector", kPlugin},
                {"ver", "1.0.0"},
                {"event",
                 {{"Type", {{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 0}, {"dwLevel", 4}}},
                  {"SysEvent",
                   {{"dwControl", 240},
                    {"dwEventType", 506},
                    {"dwChannel", 0},
                    {"dwLevel", 4},
                    {"lpEventData", {{"bytes", std::vector<uint8_t>(entry.begin(), entry.end())}}},
                    {"dataSize", entry.size()},
                    {"time", "2026-01-01T00:00:00.000"}}},
                  {"Plugin", ""},
                  {"Payload", ""},
                  {"IsStop", false}}}};
            WriteText(folder / ("queued_system_2026-01-01-00-00-00-0000000_" + std::to_string(i + 1) + ".ppnd"),
                      record.dump());
        }
    }

    size_t KeptRecords() const {
        size_t count = 0;
        std::error_code ec;
        for (const auto& entry :
             fs::directory_iterator(root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed", ec)) {
            if (entry.is_regular_file(ec)) ++count;
        }
        return count;
    }

    std::map<std::string, int> arrived_;
};

TEST_F(BacklogCloudTest, ARecoveredCloudGetsTheRecordsKeptForResendWithinSeconds) {
    constexpr int kRecords = 300;
    BackOffAnHour();
    StartListening();
    KeepForResend(kRecords);
    cloud_->ClearFaults();
    Kept();
    arrived_.clear();
    // No new entry, no new entry into Processing: the walk goes again by itself.
    EXPECT_TRUE(WaitUntil([&] { return Kept().size() == static_cast<size_t>(kRecords); }, 20s))
        << Kept().size() << " of " << kRecords << " arrived\n"
        << ReadText(Log());
    EXPECT_TRUE(WaitUntil([&] { return ResendRecords() == 0; }, 5s)) << ResendRecords() << " left";
}

TEST_F(BacklogCloudTest, AKillInTheMiddleOfAWalkLosesNoRecord) {
    constexpr int kRecords = 600;
    StartListening();
    KeepForResend(kRecords);
    // The cloud takes publishes again, a little late each: the walk is under way when it is killed.
    SlowPublishes(20);
    Kept();
    arrived_.clear();
    ASSERT_TRUE(WaitUntil([&] { return Kept().size() >= kRecords / 4; }, 30s)) << ReadText(Log());
    End();
    const size_t before = Kept().size();
    ASSERT_LT(before, static_cast<size_t>(kRecords)) << "the walk ended before the kill";
    cloud_->ClearFaults();
    Start();
    EXPECT_TRUE(WaitUntil([&] { return Kept().size() == static_cast<size_t>(kRecords); }, 30s))
        << Kept().size() << " of " << kRecords << " arrived\n"
        << ReadText(Log());
    EXPECT_TRUE(WaitUntil([&] { return ResendRecords() == 0; }, 5s)) << ResendRecords() << " left";
}

// Runs kept at a stop replay with their publishes in flight side by side; a kill -9 in the middle of
// the walk loses none (the next start sends the rest, some of them again) and sends each at least once.
TEST_F(BacklogCloudTest, AKillInTheMiddleOfAReplayLosesNoRun) {
    constexpr int kRuns = 800;
    KeepAtStop(kRuns);
    SlowPublishes(10);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Kept().size() >= kRuns / 4; }, 60s)) << ReadText(Log());
    End();
    ASSERT_LT(Kept().size(), static_cast<size_t>(kRuns)) << "the replay ended before the kill";
    cloud_->ClearFaults();
    Start();
    EXPECT_TRUE(WaitUntil([&] { return Kept().size() == static_cast<size_t>(kRuns); }, 60s))
        << Kept().size() << " of " << kRuns << " arrived\n"
        << ReadText(Log());
    EXPECT_TRUE(WaitUntil([&] { return KeptRecords() == 0; }, 5s)) << KeptRecords() << " left";
}

}  // namespace
}  // namespace zelko::plenar::agent::test
