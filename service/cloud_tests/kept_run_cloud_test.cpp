// Collectors of one plug-in on the same event, each told apart by its own configuration. A run kept at
// a stop comes back to the collector that took it, not to another one of the plug-in, whatever the
// configuration became before the next start (the defaults, an entry edited, inserted or removed); a
// run whose collector entry was removed is that of a collector gone.

#include <chrono>
#include <map>
#include <string>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

enum class Restart {
    kSame,            // the same configuration
    kChangedB,        // B's own configuration edited in place between the stop and the start
    kRecordOfBefore,  // the kept record as builds before the collector's entry was kept wrote it
    kDefaultAdded,    // a "configuration_default" that no plug-in reads added
    kInsertedAhead,   // a third collector of the plug-in, N, listed before A and B
    kARemoved,        // A's entry removed: B is the only collector of the plug-in
    kBRemoved,        // B's entry removed: A is the only collector of the plug-in
};

struct Case {
    const char* name;
    bool parallel;  // B runs_in_parallel
    bool both;      // A waits in its plug-in too: the stop keeps the runs of both (on the worker)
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

    // B hangs in its plug-in until the release file is there, and A too when `both`; else A answers at
    // once. The plug-in echoes its configuration, so each envelope names its collector's "who".
    void WriteCollectors(const Case& c, Restart restart = Restart::kSame) {
        if (!base_.is_object()) base_ = json::parse(ReadText(TelemetryConfig()));
        json telemetry = base_;
        const json plain = telemetry["collectors"][0];
        const auto hanging = [&](const std::string& who, const std::string& ready) {
            json entry = plain;
            entry["configuration"] = {{"mode", "hang"},
                                      {"ready", (scratch() / ready).string()},
                                      {"until", (scratch() / "release").string()},
                                      {"gun", kGun},
                                      {"who", who}};
            return entry;
        };
        json a = c.both ? hanging("A", "hanging-a") : plain;
        if (!c.both) a["configuration"] = {{"mode", "echo"}, {"gun", kGun}, {"who", "A"}};
        json b = hanging("B", "hanging");
        if (restart == Restart::kChangedB) b["configuration"]["note"] = "changed";
        b["runs_in_parallel"] = c.parallel;
        json n = plain;
        n["configuration"] = {{"mode", "echo"}, {"gun", kGun}, {"who", "N"}};
        telemetry["collectors"] = {a, b};
        if (restart == Restart::kDefaultAdded) telemetry["configuration_default"] = {{"unread", 1}};
        if (restart == Restart::kInsertedAhead) telemetry["collectors"] = {n, a, b};
        if (restart == Restart::kARemoved) telemetry["collectors"] = {b};
        if (restart == Restart::kBRemoved) telemetry["collectors"] = {a};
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

    json base_;
};

TEST_P(KeptRunCloudTest, TheRunKeptAtAStopComesBackToTheCollectorThatTookIt) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const Case& c = GetParam();
    WriteCollectors(c);
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    ASSERT_EQ(RaiseUntilListening(), 1u) << ReadText(Log());
    const char* hanging = c.both ? "hanging-a" : "hanging";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(scratch() / hanging); }, 10s)) << ReadText(Log());
    if (!c.both) {
        ASSERT_TRUE(WaitUntil([&] { return BySender()["A"] == 1; }, 10s)) << ReadText(Log());
    }
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const std::string kept_line = c.both ? "TelemetryModule::Stop kept 2 of 2 queued collector runs"
                                         : "TelemetryModule::Stop kept 1 of 1 queued collector runs";
    EXPECT_NE(ReadText(Log()).find(kept_line), std::string::npos) << ReadText(Log());
    const auto kept = KeptFiles();
    ASSERT_EQ(kept.size(), c.both ? 2u : 1u);

    // The plug-in answers from now on, as it would once its wait is over.
    WriteText(scratch() / "release", "");
    if (c.restart == Restart::kRecordOfBefore) {
        json record = json::parse(ReadText(kept[0]));
        ASSERT_TRUE(record.contains("collector_entry")) << record.dump();
        record.erase("collector_entry");
        WriteText(kept[0], record.dump());
    } else {
        WriteCollectors(c, c.restart);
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
    const bool gone = c.restart == Restart::kARemoved || c.restart == Restart::kBRemoved;
    if (gone) {
        EXPECT_TRUE(WaitForLog("Removing postponed file generated by old collector.", 10s))
            << ReadText(Log());
    }
    Stop(StopBy::kSignal);
    auto senders = BySender();
    EXPECT_EQ(senders["A"], c.a) << ReadText(Log());
    EXPECT_EQ(senders["B"], c.b) << ReadText(Log());
    EXPECT_EQ(senders["N"], 0) << ReadText(Log());
    EXPECT_EQ(senders["?"], 0);
    const std::string log = ReadText(Log());
    size_t removed = 0;
    for (size_t at = log.find("Removing postponed file generated by old collector."); at != std::string::npos;
         at = log.find("Removing postponed file generated by old collector.", at + 1)) {
        ++removed;
    }
    EXPECT_EQ(removed, gone ? 1u : 0u) << log;
}

const Case kCases[] = {
    {"OnTheWorker", false, false, Restart::kSame, 1, 1},
    {"InParallel", true, false, Restart::kSame, 1, 1},
    {"ConfigurationOfBChanged", false, false, Restart::kChangedB, 1, 1},
    // Matched by the plug-in's name alone, as before.
    {"RecordOfEarlierBuilds", false, false, Restart::kRecordOfBefore, 2, 0},
    // The runs of both are kept; each comes back to its own collector once, or is dropped with it.
    {"BothSame", false, true, Restart::kSame, 1, 1},
    {"BothDefaultAdded", false, true, Restart::kDefaultAdded, 1, 1},
    {"BothBEdited", false, true, Restart::kChangedB, 1, 1},
    {"BothInsertedAhead", false, true, Restart::kInsertedAhead, 1, 1},
    {"BothARemoved", false, true, Restart::kARemoved, 0, 1},
    {"BothBRemoved", false, true, Restart::kBRemoved, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Collectors, KeptRunCloudTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelko::plenar::agent::test
