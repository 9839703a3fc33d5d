// The service program's event-log subscriptions against the log as writers and operators change it:
// a channel folder renamed away and made anew, a flood through a TERM, and a channel that holds a long
// log when the subscriptions open. Each record the agent takes reaches the cloud once, and a stop
// while the subscriptions open ends within its bound.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/event_log.h"
#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class EventLogCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"EventLog", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    fs::path System() const { return root() / "EventLog" / "System"; }

    // Every entry taken arrived once, and the agent took `taken`, counted after its stop.
    void ExpectTakenOnce(size_t taken) {
        EXPECT_TRUE(WaitUntil([&] { return Taken() >= taken; }, 10s)) << ReadText(Log());
        EXPECT_EQ(WaitForArrived(taken).size(), taken) << ReadText(Log());
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        EXPECT_EQ(Taken(), taken) << ReadText(Log());
        size_t total = 0;
        EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
        EXPECT_EQ(total, taken) << ReadText(Log());
    }
};

// The channel's folder renamed away and a new one made in its place: a new log, read from its start;
// what is written there arrives, each once.
TEST_F(EventLogCloudTest, RecordsOfAChannelMadeAnewInPlaceOfOneRenamedAwayArrive) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    fs::rename(System(), root() / "EventLog" / "System.old");
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506));
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506));
    ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
    ExpectTakenOnce(listening + 3);
    EXPECT_TRUE(WaitForLog("System holds a new log")) << ReadText(Log());
}

// A TERM in a flood of 3 000 entries once a tenth were handed on (on a loaded machine the agent takes
// the rest before a later TERM lands): the next start hands on the rest, and at the cloud each entry
// arrives exactly once across the two starts.
TEST_F(EventLogCloudTest, ATermInAFloodLeavesTheRestToTheNextStart) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    constexpr int kFlood = 3000;
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    const auto flood = [](int i) { return "<Event><Flood>" + std::to_string(i) + "</Flood></Event>"; };
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, flood(i)));
    ASSERT_TRUE(WaitUntil([&] { return Taken() >= listening + kFlood / 10; }, 20s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const size_t before_restart = Taken();
    EXPECT_LT(before_restart, listening + kFlood) << "the flood was all handed on before the stop";

    // Each flood entry by its own text (the record is UTF-16), with the times it arrived.
    const auto flood_arrived = [&] {
        std::map<std::string, int> arrived;
        for (const auto& [record, times] : Arrived()) {
            std::string entry = record;
            std::erase(entry, '\0');
            if (entry.starts_with("<Event><Flood>")) arrived[entry] += times;
        }
        return arrived;
    };
    // What the restart publishes: the first start hands hundreds to its queue and publishes few of
    // them, so about the whole flood. Each publish takes milliseconds on a quiet machine, tens of them
    // beside eight busy loops, a few times more under the address sanitizer; the wait ends once all
    // have arrived.
    const size_t rest = kFlood - std::min<size_t>(kFlood, flood_arrived().size());
#if defined(__SANITIZE_ADDRESS__)
    const auto rest_arrives = rest * 100ms;
#else
    const auto rest_arrives = rest * 67ms;
#endif
    Start();
    EXPECT_TRUE(WaitUntil([&] { return flood_arrived().size() >= kFlood; }, rest_arrives))
        << rest << " to arrive\n"
        << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const auto arrived = flood_arrived();
    int once = 0;
    std::string others;
    for (int i = 0; i < kFlood; ++i) {
        const auto it = arrived.find(flood(i));
        const int times = it == arrived.end() ? 0 : it->second;
        if (times == 1)
            ++once;
        else
            others += "entry " + std::to_string(i) + " arrived " + std::to_string(times) + " times\n";
    }
    EXPECT_EQ(once, kFlood) << others << ReadText(Log());
}

// 200 collectors, each subscribed to an event id of its own: every entry goes past 200
// subscriptions.
class ManyCollectorsCloudTest : public EventLogCloudTest {
  protected:
    static constexpr int kCollectors = 200;

    void SetUp() override {
        EventLogCloudTest::SetUp();
        // One collector per event id, none of them the id the log is full of.
        const fs::path file = home_ / "Configuration Files" / "telemetry-module-config.json";
        json telemetry = json::parse(ReadText(file));
        const json first = telemetry["collectors"][0];
        for (int i = 1; i < kCollectors; ++i) {
            json collector = first;
            collector["events"] = {{{"dwControl", 240}, {"dwEventType", 1000 + i}, {"dwChannel", 0}}};
            telemetry["collectors"].push_back(collector);
        }
        WriteText(file, telemetry.dump());
    }
};

class LongLogCloudTest : public ManyCollectorsCloudTest {
  protected:
    void SetUp() override {
        ManyCollectorsCloudTest::SetUp();
        // A log that the agent's earlier runs left: long enough that reading it once per subscription
        // takes seconds.
        for (int i = 0; i < 5000; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 7));
    }
};

// A stop as the subscriptions open over a long log ends within its bound; the log's length does not
// hold it up.
TEST_F(LongLogCloudTest, AStopWhileTheSubscriptionsOpenEndsWithinItsBound) {
    Start();
    ASSERT_TRUE(WaitForLog("RequiredOnStarting.OnEnter Starting scheduled events")) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    EXPECT_NE(ReadText(Log()).find("Service has stopped."), std::string::npos) << ReadText(Log());
}

}  // namespace
}  // namespace zelko::plenar::agent::test
