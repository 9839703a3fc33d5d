// The service program's event-log subscriptions against the log as writers and operators change it:
// a channel folder renamed away and made anew, a flood through a TERM, and a channel that holds a long
// log when the subscriptions open. Each record the agent takes reaches the cloud once, and a stop
// while the subscriptions open ends within its bound.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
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

// A hold of the subscriptions is not a stop: the agent starts into FailureState (its device document
// damaged), which keeps the start's bookmark and opens nothing, and entries are written meanwhile.
// After a kill -9 in the hold, or a stop in it, the next start (the document put back) hands each of
// them on: each arrives at the cloud once.
TEST_F(EventLogCloudTest, WhatIsWrittenDuringAHoldArrivesOnceAfterAKillOrAStop) {
    const fs::path document = home_ / "Configuration Files" / "device-info-config.json";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "a kill -9 in the hold" : "a stop in the hold");
        const std::string tag = killed ? "Killed" : "Stopped";
        const auto held = [&](int i) { return "<Event><" + tag + ">" + std::to_string(i) + "</" + tag + "></Event>"; };
        StartListening();
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        const std::string kept = ReadText(document);
        WriteText(document, "{\"DeviceInfo\": ");
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to FailureState")) << ReadText(Log());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, held(i)));
        if (killed) {
            End();
        } else {
            EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        }
        WriteText(document, kept);
        const auto arrived = [&] {
            std::map<std::string, int> found;
            for (const auto& [record, times] : Arrived()) {
                std::string entry = record;
                std::erase(entry, '\0');
                if (entry.starts_with("<Event><" + tag + ">")) found[entry] += times;
            }
            return found;
        };
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
        EXPECT_TRUE(WaitUntil([&] { return arrived().size() >= 3; }, 20s)) << ReadText(Log());
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        const auto found = arrived();
        for (int i = 0; i < 3; ++i) {
            const auto it = found.find(held(i));
            EXPECT_EQ(it == found.end() ? 0 : it->second, 1) << held(i);
        }
    }
}

// A channel's folder moved aside (while the agent runs, or while it is stopped) and moved back after
// a stop and a start, with one more entry then: the moved-back log goes on from where the agent left
// it, so each entry arrives once.
TEST_F(EventLogCloudTest, ALogMovedAsideAndBackAcrossARestartHandsOnNothingAgain) {
    for (const bool while_running : {true, false}) {
        SCOPED_TRACE(while_running ? "moved aside while running" : "moved aside while stopped");
        const std::string tag = while_running ? "Running" : "Stopped";
        const auto entry = [&](int i) { return "<Event><" + tag + ">" + std::to_string(i) + "</" + tag + "></Event>"; };
        const auto arrived = [&] {
            std::map<std::string, int> found;
            for (const auto& [record, times] : Arrived()) {
                std::string text = record;
                std::erase(text, '\0');
                if (text.starts_with("<Event><" + tag + ">")) found[text] += times;
            }
            return found;
        };
        const fs::path aside = root() / "EventLog" / "System.old";
        StartListening();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, entry(i)));
        ASSERT_TRUE(WaitUntil([&] { return arrived().size() >= 3; }, 20s)) << ReadText(Log());
        if (while_running) fs::rename(System(), aside);
        EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
        if (!while_running) fs::rename(System(), aside);
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
        fs::remove_all(System());
        fs::rename(aside, System());
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, entry(3)));
        EXPECT_TRUE(WaitUntil([&] { return arrived().count(entry(3)) != 0; }, 20s)) << ReadText(Log());
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        const auto found = arrived();
        for (int i = 0; i < 4; ++i) {
            const auto it = found.find(entry(i));
            EXPECT_EQ(it == found.end() ? 0 : it->second, 1) << entry(i) << "\n" << ReadText(Log());
        }
    }
}

// A first start that fails before its subscriptions open (the device document damaged: FailureState,
// no module built) and entries written meanwhile: once the document is mended, whether the same
// process comes back from FailureState or a stop and a start follow, each arrives at the cloud once.
// The agent told the log its collectors' channels before the hold's bookmark.
class FailedFirstStartCloudTest : public EventLogCloudTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedFirstStartCloudTest, WhatIsWrittenMeanwhileArrivesOnce) {
    const bool restarted = GetParam();
    const fs::path document = home_ / "Configuration Files" / "device-info-config.json";
    const std::string kept = ReadText(document);
    WriteText(document, "{\"DeviceInfo\": ");
    const auto held = [](int i) {
        return "<Event><FirstStart>" + std::to_string(i) + "</FirstStart></Event>";
    };
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to FailureState")) << ReadText(Log());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, held(i)));
    if (restarted) {
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    }
    WriteText(document, kept);
    if (restarted) Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
    const auto arrived = [&] {
        std::map<std::string, int> found;
        for (const auto& [record, times] : Arrived()) {
            std::string entry = record;
            std::erase(entry, '\0');
            if (entry.starts_with("<Event><FirstStart>")) found[entry] += times;
        }
        return found;
    };
    EXPECT_TRUE(WaitUntil([&] { return arrived().size() >= 3; }, 20s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const auto found = arrived();
    for (int i = 0; i < 3; ++i) {
        const auto it = found.find(held(i));
        EXPECT_EQ(it == found.end() ? 0 : it->second, 1) << held(i);
    }
}

INSTANTIATE_TEST_SUITE_P(Recovering, FailedFirstStartCloudTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "AfterAStopAndAStart" : "InTheSameProcess";
                         });

// System is a plain file as the agent starts, so its subscription fails and is tried again; after two
// failed tries a folder takes its place with one entry in it: that entry arrives once.
TEST_F(EventLogCloudTest, AnEntryWrittenBeforeAFailedSubscriptionOpensArrivesOnce) {
    fs::remove_all(System());
    WriteText(System(), "not a folder");
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const auto failed = [&] { return Count(ReadText(Log()), "Failed to subscribe to event id 506"); };
    ASSERT_TRUE(WaitUntil([&] { return failed() >= 2; }, 30s)) << ReadText(Log());
    fs::remove(System());
    const std::string entry = "<Event><Late>1</Late></Event>";
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, entry));
    const auto times = [&] {
        int n = 0;
        for (const auto& [record, count] : Arrived()) {
            std::string text = record;
            std::erase(text, '\0');
            if (text == entry) n += count;
        }
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return times() >= 1; }, 20s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    EXPECT_EQ(times(), 1) << ReadText(Log());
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
    // The reader may have handed the whole flood to the queue before the TERM landed: the stop keeps
    // the queue's runs instead, and each entry must still arrive exactly once.
    const size_t before_restart = Taken();
    if (before_restart >= listening + kFlood) std::printf("the flood was all handed on before the stop\n");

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

// The records the channel holds, by its segments' lines.
size_t RecordsIn(const fs::path& channel) {
    size_t records = 0;
    for (const auto& item : fs::directory_iterator(channel)) {
        if (item.path().extension() != ".log") continue;
        const std::string text = ReadText(item.path());
        records += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return records;
}

// A kill -9 in a flood past the telemetry queue's bound, once the log's memory has marked some of it
// safe: the oldest runs wait in memory for the cloud while the flood's tail is kept on disk, safe. The
// next start loses none, and hands on again only what the memory at the kill had not seen made safe:
// none of the tail kept on disk comes twice.
TEST_F(EventLogCloudTest, AKillInAFloodLosesNoneAndHandsOnAgainOnlyWhatWasNotYetSafe) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    constexpr int kFlood = 3600;  // past the queue's 3 000 runs
    const fs::path memory = root() / "ProgramData/Zelko/Zelko Plenar Agent/event-log-taken.json";
    struct NotYetSafe {
        uint64_t mark = 0, to = 0;
        std::vector<std::pair<uint64_t, uint64_t>> unsafe;
        bool Holds(uint64_t record) const {
            if (record < mark) return false;
            if (record >= to) return true;
            return std::any_of(unsafe.begin(), unsafe.end(),
                               [&](const auto& r) { return record >= r.first && record <= r.second; });
        }
    };
    const auto remembered = [&] {
        NotYetSafe at;
        const json taken = json::parse(ReadText(memory), nullptr, false);
        const json system = taken.is_discarded() ? json() : taken.value("/channels/System"_json_pointer, json());
        if (!system.is_object()) return at;
        at.mark = system.value("/from/record"_json_pointer, uint64_t{0});
        at.to = system.value("to", at.mark);
        for (const auto& range : system.value("unsafe", json::array())) {
            at.unsafe.emplace_back(range.at(0).get<uint64_t>(), range.at(1).get<uint64_t>());
        }
        return at;
    };
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    const uint64_t before = RecordsIn(System());
    SlowPublishes(5);  // the queue's head waits for the cloud while its tail is kept
    const auto flood = [](int i) { return "<Event><Flood>" + std::to_string(i) + "</Flood></Event>"; };
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, flood(i)));
    // Killed once some of the flood was sent and all of it was handed on (the tail kept on disk).
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto at = remembered();
            return at.mark > before + kFlood / 20 && at.to > before + kFlood;
        },
        30s))
        << ReadText(memory) << "\n"
        << ReadText(Log());
    End();
    const NotYetSafe at_kill = remembered();
    ASSERT_LT(at_kill.mark, before + kFlood) << "the flood was all made safe before the kill";

    const auto flood_arrived = [&] {
        std::map<int, int> arrived;
        for (const auto& [record, times] : Arrived()) {
            std::string entry = record;
            std::erase(entry, '\0');
            int i = 0;
            if (std::sscanf(entry.c_str(), "<Event><Flood>%d<", &i) == 1) arrived[i] += times;
        }
        return arrived;
    };
    const size_t rest = kFlood - std::min<size_t>(kFlood, flood_arrived().size());
#if defined(__SANITIZE_ADDRESS__)
    const auto rest_arrives = rest * 100ms + 10s;
#else
    const auto rest_arrives = rest * 67ms + 10s;
#endif
    cloud_->ClearFaults();
    Start();
    EXPECT_TRUE(WaitUntil([&] { return flood_arrived().size() >= kFlood; }, rest_arrives))
        << rest << " to arrive\n"
        << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const auto arrived = flood_arrived();
    std::string lost, safe_copies;
    size_t copies = 0, not_yet_safe = 0;
    for (int i = 0; i < kFlood; ++i) {
        const auto it = arrived.find(i);
        const int times = it == arrived.end() ? 0 : it->second;
        if (times == 0) lost += " " + std::to_string(i);
        copies += times > 1 ? times - 1 : 0;
        // Record numbers from 1: the flood's i-th is the channel's (before + i + 1)-th.
        const uint64_t record = before + static_cast<uint64_t>(i) + 1;
        not_yet_safe += at_kill.Holds(record);
        if (times > 1 && !at_kill.Holds(record)) safe_copies += " " + std::to_string(i);
    }
    EXPECT_EQ(lost, "") << "lost";
    // One run can be cut as it is sent from the kept store: safe on disk, it is sent again.
    EXPECT_LE(std::count(safe_copies.begin(), safe_copies.end(), ' '), 1)
        << "handed on again though made safe before the kill:" << safe_copies << "\n"
        << ReadText(memory);
    std::printf("at the kill: %zu of %d records not yet safe (from record %llu); copies: %zu\n", not_yet_safe,
                kFlood, static_cast<unsigned long long>(at_kill.mark), copies);
}

// A writer at full speed while the segments turn every few hundred records: each record arrives once.
TEST_F(EventLogCloudTest, SegmentsTurningUnderAWriterAtFullSpeedHandOnEachRecordOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    constexpr int kRecords = 2000;
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    platform::SetEventLogSegmentBounds(16 << 10, 0);
    for (int i = 0; i < kRecords; ++i) {
        const std::string xml = "<Event><Turn>" + std::to_string(i) + "</Turn></Event>";
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, xml));
    }
    platform::SetEventLogSegmentBounds(0, 0);
    size_t segments = 0;
    for (const auto& item : fs::directory_iterator(System())) segments += item.path().extension() == ".log";
    EXPECT_GE(segments, 5u);
#if defined(__SANITIZE_ADDRESS__)
    const auto all_arrive = kRecords * 100ms;
#else
    const auto all_arrive = kRecords * 67ms;
#endif
    const auto turns = [&] {
        std::map<std::string, int> arrived;
        for (const auto& [record, times] : Arrived()) {
            std::string entry = record;
            std::erase(entry, '\0');
            if (entry.starts_with("<Event><Turn>")) arrived[entry] += times;
        }
        return arrived;
    };
    EXPECT_TRUE(WaitUntil([&] { return turns().size() >= kRecords; }, all_arrive)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const auto arrived = turns();
    size_t once = 0;
    for (const auto& [entry, times] : arrived) once += times == 1;
    EXPECT_EQ(arrived.size(), static_cast<size_t>(kRecords));
    EXPECT_EQ(once, static_cast<size_t>(kRecords));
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
