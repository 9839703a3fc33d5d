// Two collectors of one plug-in on the same event: A answers at once, B waits in its plug-in when
// the agent is stopped. The run the stop keeps is B's, and the next start gives it back to B, not to
// A; once B's entry in the configuration has changed, the run is that of a collector gone.

#include <chrono>
#include <map>
#include <string>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

enum class Restart {
    kSame,            // the same configuration
    kChangedB,        // B's configuration changed between the stop and the start
    kRecordOfBefore,  // the kept record as builds before the collector's entry was kept wrote it
};

struct Case {
    const char* name;
    bool parallel;  // B runs_in_parallel
    Restart restart;
    int a;  // what each collector sent, counted over both starts
    int b;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class KeptRunCloudTest : public AgentSandboxTest, public ::testing::WithParamInterface<Case> {
  protected:
    Row SandboxRow() const override {
        return {"KeptRun", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    fs::path TelemetryConfig() const {
        return home_ / "Configuration Files" / "telemetry-module-config.json";
    }
    fs::path PostponedFolder() const { return root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed"; }

    // A answers at once; B hangs in its plug-in until the release file is there.
    void WriteCollectors(bool parallel, const std::string& b_note = "") {
        json telemetry = json::parse(ReadText(TelemetryConfig()));
        json a = telemetry["collectors"][0];
        a["configuration"] = {{"mode", "echo"}, {"gun", kGun}, {"who", "A"}};
        json b = a;
        b["configuration"] = {{"mode", "hang"},
                              {"ready", (scratch() / "hanging").string()},
                              {"until", (scratch() / "release").string()},
                              {"gun", kGun},
                              {"who", "B"}};
        if (!b_note.empty()) b["configuration"]["note"] = b_note;
        b["runs_in_parallel"] = parallel;
        telemetry["collectors"] = {a, b};
        WriteText(TelemetryConfig(), telemetry.dump());
    }

    // How many envelopes each collector sent: the plug-in echoes its configuration.
    std::map<std::string, int> BySender() {
        std::map<std::string, int> senders;
        const json messages = Admin(HttpMethod::GET, "/messages?topic=$aws/rules/telemetry/").second;
        if (!messages.is_array()) return senders;
        for (const auto& message : messages) {
            std::string who = "?";
            try {
                const json envelope = json::parse(message.value("payload", ""));
                who = envelope.at(json::json_pointer("/events/0/eventDetail/configuration/who"));
            } catch (const json::exception&) {
            }
            ++senders[who];
        }
        return senders;
    }

    std::vector<fs::path> KeptFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(PostponedFolder(), ec)) files.push_back(entry.path());
        return files;
    }
};

TEST_P(KeptRunCloudTest, TheRunKeptAtAStopComesBackToTheCollectorThatTookIt) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const Case& c = GetParam();
    WriteCollectors(c.parallel);
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    ASSERT_EQ(RaiseUntilListening(), 1u) << ReadText(Log());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(scratch() / "hanging"); }, 10s)) << ReadText(Log());
    ASSERT_TRUE(WaitUntil([&] { return BySender()["A"] == 1; }, 10s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    EXPECT_NE(ReadText(Log()).find("TelemetryModule::Stop kept 1 of 1 queued collector runs"),
              std::string::npos)
        << ReadText(Log());
    const auto kept = KeptFiles();
    ASSERT_EQ(kept.size(), 1u);

    // B answers from now on, as it would once its wait is over.
    WriteText(scratch() / "release", "");
    if (c.restart == Restart::kChangedB) WriteCollectors(c.parallel, "changed");
    if (c.restart == Restart::kRecordOfBefore) {
        json record = json::parse(ReadText(kept[0]));
        ASSERT_TRUE(record.contains("collector_entry")) << record.dump();
        record.erase("collector_entry");
        WriteText(kept[0], record.dump());
    }
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    EXPECT_TRUE(WaitUntil([&] { return KeptFiles().empty(); }, 10s)) << ReadText(Log());
    WaitUntil(
        [&] {
            auto senders = BySender();
            return senders["A"] + senders["B"] >= c.a + c.b;
        },
        10s);
    Stop(StopBy::kSignal);
    auto senders = BySender();
    EXPECT_EQ(senders["A"], c.a) << ReadText(Log());
    EXPECT_EQ(senders["B"], c.b) << ReadText(Log());
    EXPECT_EQ(senders["?"], 0);
    if (c.restart == Restart::kChangedB) {
        EXPECT_NE(
            ReadText(Log()).find("Removing postponed file generated by old collector." + kept[0].string()),
            std::string::npos)
            << ReadText(Log());
    }
}

const Case kCases[] = {
    {"OnTheWorker", false, Restart::kSame, 1, 1},
    {"InParallel", true, Restart::kSame, 1, 1},
    {"ConfigurationOfBChanged", false, Restart::kChangedB, 1, 0},
    // Matched by the plug-in's name alone, as before.
    {"RecordOfEarlierBuilds", false, Restart::kRecordOfBefore, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Collectors, KeptRunCloudTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelko::plenar::agent::test
