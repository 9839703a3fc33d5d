// The service program's event-log subscriptions against writers as they come: an entry file written
// again under its name, a channel folder renamed away and made anew (also just after an entry was
// renamed in, while many entries taken wait to be handed on, or as the subscriptions open), entries
// of an earlier start touched, renamed and moved after a restart, one still being written when a
// subscription opens after its bookmark, and a channel folder that holds a long log when the
// subscriptions open. Each entry the agent takes reaches the cloud once, and a stop while the
// subscriptions open ends within its bound.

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

    // An entry of the collector's id, written aside and renamed in under `name` as a careful writer does.
    void RenameIn(const std::string& name) {
        fs::create_directories(System());
        const fs::path aside = System() / (name + ".part");
        WriteText(aside, R"({"event_id": 506})");
        fs::rename(aside, System() / name);
    }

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

// A writer that reuses its file name: each entry renamed over the last one is taken and arrives once.
TEST_F(EventLogCloudTest, AnEntryWrittenAgainUnderItsNameArrives) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    for (size_t i = 1; i <= 3; ++i) {
        RenameIn("same.json");
        EXPECT_TRUE(WaitUntil([&] { return Taken() >= listening + i; }, 10s)) << "rewrite " << i << "\n"
                                                                              << ReadText(Log());
    }
    ExpectTakenOnce(listening + 3);
}

// The channel's folder renamed away and a new one made in its place: the new folder is watched at
// once, and the entries renamed into it or raised there arrive, each once.
TEST_F(EventLogCloudTest, EntriesInAChannelFolderPutInPlaceOfOneRenamedAwayArrive) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    fs::rename(System(), root() / "EventLog" / "System.old");
    fs::create_directories(System());
    RenameIn("first.json");
    RenameIn("second.json");
    ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
    ExpectTakenOnce(listening + 3);
    EXPECT_TRUE(WaitForLog("EventLog/System is gone")) << ReadText(Log());
    EXPECT_TRUE(WaitForLog("EventLog/System is watched again")) << ReadText(Log());
}

// An entry renamed in just before its folder is renamed away and a new one made in its place: the
// watch's event names it in the folder it was renamed into, and it is read there, wherever that went.
TEST_F(EventLogCloudTest, AnEntryRenamedInAsItsFolderIsRenamedAwayArrives) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    for (size_t i = 1; i <= 3; ++i) {
        RenameIn("moving-" + std::to_string(i) + ".json");
        fs::rename(System(), root() / "EventLog" / ("System.away-" + std::to_string(i)));
        fs::create_directories(System());
        EXPECT_TRUE(WaitUntil([&] { return Taken() >= listening + i; }, 10s)) << "entry " << i << "\n"
                                                                              << ReadText(Log());
        // The next entry goes into the new folder once the agent watches it.
        EXPECT_TRUE(WaitUntil([&] { return Count(ReadText(Log()), "EventLog/System is watched again") >= i; }, 10s))
            << ReadText(Log());
    }
    ExpectTakenOnce(listening + 3);
}

// Entries an earlier start handed on, then touched, renamed within their folder, opened and closed,
// and their folder moved away and back after a restart: none of them is handed on again.
TEST_F(EventLogCloudTest, EntriesHandedOnByAnEarlierStartAreNotHandedOnAgain) {
    // The entries raised until the agent listened: one raised before it did would be taken when its
    // folder is moved in, as no start took it.
    const auto listen = [&] {
        const size_t listening = RaiseUntilListening();
        for (const auto& entry : fs::directory_iterator(System())) {
            if (entry.path().filename().string().starts_with("entry-")) fs::remove(entry.path());
        }
        return listening;
    };
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = listen();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    for (int i = 1; i <= 5; ++i) RenameIn("z-" + std::to_string(i) + ".json");
    const size_t first = listening + 5;
    EXPECT_TRUE(WaitUntil([&] { return Taken() >= first; }, 10s)) << ReadText(Log());
    ASSERT_EQ(WaitForArrived(first).size(), first);
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());

    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t second = listen();
    ASSERT_GT(second, 0u) << ReadText(Log());
    const int touched = ::open((System() / "z-1.json").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(touched, 0);
    ::futimens(touched, nullptr);
    ::close(touched);
    fs::rename(System() / "z-2.json", System() / "z-2-renamed.json");
    std::ofstream(System() / "z-3.json", std::ios::app).close();
    fs::rename(System(), root() / "EventLog" / "System.away");
    fs::rename(root() / "EventLog" / "System.away", System());
    // Written after them all: one handed on again would come before it.
    RenameIn("last.json");
    EXPECT_TRUE(WaitUntil([&] { return Taken() >= second + 1; }, 10s)) << ReadText(Log());
    WaitForArrived(first + second + 1);
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    EXPECT_EQ(Taken(), second + 1) << ReadText(Log());
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(first + second + 1, &total).size(), first + second + 1);
    EXPECT_EQ(total, first + second + 1);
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
    for (int i = 0; i < kFlood; ++i) {
        const fs::path aside = System() / ("flood-" + std::to_string(i) + ".part");
        WriteText(aside, json{{"event_id", 506}, {"xml", flood(i)}}.dump());
        fs::rename(aside, System() / ("flood-" + std::to_string(i) + ".json"));
    }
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
    for (int i = 0; i < kFlood; ++i) {
        const auto it = arrived.find(flood(i));
        EXPECT_TRUE(it != arrived.end() && it->second == 1)
            << "entry " << i << " arrived " << (it == arrived.end() ? 0 : it->second) << " times";
        once += it != arrived.end() && it->second == 1;
    }
    EXPECT_EQ(once, kFlood);
}

class ReopenedEventLogCloudTest : public EventLogCloudTest {
  protected:
    void SetUp() override {
        AgentSandboxTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
        PreloadThreadFaults();
    }
};

// The watch could not open at first; while it waits for its retry a writer has written half of an
// entry. The subscription opens after its bookmark with the file still open: the entry is taken once,
// when its writer closes it, never read half-written.
TEST_F(ReopenedEventLogCloudTest, AFileStillBeingWrittenWhenTheSubscriptionOpensArrivesWhenComplete) {
    FailThreadCreations(1, "Subscription::Open");
    Start();
    ASSERT_TRUE(WaitForLog("Failed to subscribe to event id 506 channel: System")) << ReadText(Log());
    fs::create_directories(System());
    const std::string text = R"({"event_id": 506, "level": 2})";
    std::ofstream slow(System() / "slow.json");
    slow << text.substr(0, text.size() / 2) << std::flush;

    // Open once an entry raised after the half is taken.
    size_t raised = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (Taken() == 0 && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506));
        ++raised;
        WaitUntil([&] { return Taken() > 0; }, 250ms);
    }
    ASSERT_GT(Taken(), 0u) << ReadText(Log());
    EXPECT_TRUE(WaitUntil([&] { return Taken() >= raised; }, 10s)) << ReadText(Log());
    slow << text.substr(text.size() / 2);
    slow.close();
    ExpectTakenOnce(raised + 1);
    EXPECT_EQ(ReadText(Log()).find("slow.json is not JSON"), std::string::npos) << ReadText(Log());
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

// The watch could not open at first: the entries written meanwhile are all taken at once when it does,
// and their folder is renamed away as the first is handed on to the 200 subscriptions. Each is handed
// on from the folder it was taken in, once.
class HeldManyCollectorsCloudTest : public ManyCollectorsCloudTest {
  protected:
    void SetUp() override {
        ManyCollectorsCloudTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
        PreloadThreadFaults();
    }
};

TEST_F(HeldManyCollectorsCloudTest, EntriesTakenBeforeTheirFolderIsRenamedAwayArriveOnce) {
    constexpr size_t kEntries = 400;
    FailThreadCreations(kCollectors, "Subscription::Open");
    Start();
    ASSERT_TRUE(WaitUntil([&] { return ThreadFaultsTaken(); }, 20s)) << ReadText(Log());
    for (size_t i = 0; i < kEntries; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506));
    ASSERT_TRUE(WaitUntil([&] { return Taken() > 0; }, 20s)) << ReadText(Log());
    fs::rename(System(), root() / "EventLog" / "System.away");
    // The agent's log may roll over in such a burst: the cloud counts. What a slow machine (a
    // sanitizer's, under a whole suite) has not sent by the stop is kept for the next start, which
    // sends it: counted across the two.
    WaitForArrived(kEntries);
    EXPECT_LT(Stop(StopBy::kControl), kStopBound);
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    WaitForArrived(kEntries);
    Stop(StopBy::kControl);
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(kEntries, &total).size(), kEntries);
    EXPECT_EQ(total, kEntries);
}

// The subscriptions could not open at first. As they open again, the agent is paused (so that the
// rest open after what follows) while five entries of their own are written and their folder is
// renamed away: each is handed on from where its folder went, once.
TEST_F(HeldManyCollectorsCloudTest,
       EntriesWrittenAsTheirFolderIsRenamedAwayWhileTheSubscriptionsOpenArriveOnce) {
    constexpr int kNamed = 5;
    FailThreadCreations(kCollectors, "Subscription::Open");
    Start();
    ASSERT_TRUE(WaitUntil([&] { return ThreadFaultsTaken(); }, 20s)) << ReadText(Log());
    // The subscriptions' threads start with the first of them to open.
    const auto opening = [&] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            if (ReadText(task.path() / "comm").starts_with("zelko-eventlog")) return true;
        }
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!opening() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(opening()) << ReadText(Log());
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    const auto named = [](int i) { return "<Event><Named>" + std::to_string(i) + "</Named></Event>"; };
    for (int i = 0; i < kNamed; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, named(i)));
    fs::rename(System(), root() / "EventLog" / "System.away");
    ASSERT_EQ(::kill(pid_, SIGCONT), 0);
    const auto named_arrived = [&] {
        std::map<std::string, int> arrived;
        for (const auto& [record, times] : Arrived()) {
            std::string entry = record;
            std::erase(entry, '\0');
            if (entry.starts_with("<Event><Named>")) arrived[entry] += times;
        }
        return arrived;
    };
    EXPECT_TRUE(WaitUntil([&] { return named_arrived().size() >= kNamed; }, 20s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound);
    const auto arrived = named_arrived();
    for (int i = 0; i < kNamed; ++i) {
        const auto it = arrived.find(named(i));
        EXPECT_TRUE(it != arrived.end() && it->second == 1)
            << "entry " << i << " arrived " << (it == arrived.end() ? 0 : it->second) << " times";
    }
    EXPECT_EQ(Total(), static_cast<size_t>(kNamed)) << ReadText(Log());
}

class LongLogCloudTest : public ManyCollectorsCloudTest {
  protected:
    void SetUp() override {
        ManyCollectorsCloudTest::SetUp();
        // A log that the agent's earlier runs left: long enough that reading it once per subscription
        // takes seconds.
        fs::create_directories(System());
        for (int i = 0; i < 5000; ++i)
            WriteText(System() / ("old-" + std::to_string(i) + ".json"), R"({"event_id": 7})");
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
