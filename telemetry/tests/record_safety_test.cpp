// When the event-log record an event was made of is let go of: once the last run made of it has left
// memory (sent, written to disk, or dropped with its count said), never before, and by that run's
// settling, not by the last copy of the event going; and an event the module lets go of neither run
// nor kept marks its record to be handed on again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/full_disk.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What had become of the record's runs as it was told safe.
struct AtSafe {
    size_t runsOfA = 0;
    size_t runsOfSlow = 0;
    std::vector<std::string> reasonsOfA;  // its records on disk
    bool dropSaid = false;
    bool sent = false;  // "sending" had ended its send
};

class RecordSafetyTest : public TelemetryModuleTest {
  protected:
    class WatchedHold : public EventHold {
      public:
        explicit WatchedHold(RecordSafetyTest& test) : test(test) {}

      protected:
        void Safe() noexcept override { test.Safe(); }
        void LeftUnkept() noexcept override {
            std::lock_guard guard(test.safeLock);
            test.unkept = true;
            test.safeChanged.notify_all();
        }

      private:
        RecordSafetyTest& test;
    };

    void Safe() {
        AtSafe seen;
        for (const auto& run : Runs()) {
            seen.runsOfA += run == "a:240";
            seen.runsOfSlow += run == "slow:240";
            seen.sent = seen.sent || run == "sent:sending";
        }
        for (const auto& [collector, reason] : TelemetryModule::PostponedRuns()) {
            if (collector == "a") seen.reasonsOfA.push_back(reason);
        }
        seen.dropSaid =
            log && log->Contains(logging::warning, "TelemetryModule dropped 1 runs of collector a");
        std::lock_guard guard(safeLock);
        ++told;
        at = seen;
        safeChanged.notify_all();
    }
    bool WaitSafeOrUnkept() {
        std::unique_lock guard(safeLock);
        return safeChanged.wait_for(guard, kOutcomeWait, [&] { return told > 0 || unkept; });
    }
    void HoldWorker(TelemetryModule& module) {
        journal.holdSlow = true;
        module.Process(Event(13, 18));
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, kOutcomeWait, [&] { return !journal.runs.empty(); }));
    }
    void Release() {
        std::lock_guard guard(journal.lock);
        journal.holdSlow = false;
        journal.holdSending = false;
        journal.changed.notify_all();
    }
    // An entry of event 4624 on channel 2 that holds a watched record.
    Event Entry4624() {
        const std::u16string xml = u"<Event><System><EventID>4624</EventID></System></Event>";
        Event event(240, 4624, xml.data(), xml.size() * sizeof(char16_t), 2, 4);
        event.hold = std::make_shared<WatchedHold>(*this);
        return event;
    }

    std::mutex safeLock;
    std::condition_variable safeChanged;
    size_t told = 0;
    bool unkept = false;
    AtSafe at;
    std::optional<zelko::testing::LogCapture> log;
};

TEST_F(RecordSafetyTest, ARecordIsSafeOnceItsLastRunIsSentKeptOnDiskOrSaidDropped) {
    const json key = {{{"dwControl", 240}, {"dwEventType", 4624}, {"dwChannel", 2}}};
    using Step = std::function<void(TelemetryModule&, BusyChecker&)>;
    const Step none = [](TelemetryModule&, BusyChecker&) {};
    const Step holdWorker = [this](TelemetryModule& m, BusyChecker&) { HoldWorker(m); };
    // As the service stops it, the worker held: the queue kept first, then the worker's end awaited;
    // the record must be safe before the worker is let go.
    const Step stopWhileHeld = [this](TelemetryModule& m, BusyChecker&) {
        std::thread stop([&m] {
            m.KeepForStop();
            m.Stop();
        });
        EXPECT_TRUE(WaitSafeOrUnkept());
        Release();
        stop.join();
    };
    const Step fillQueue = [this](TelemetryModule& m, BusyChecker&) {
        HoldWorker(m);
        for (size_t i = 0; i < kQueuedRunsBound; ++i) m.Process(Event(230, 20));
    };
    struct Row {
        const char* what;
        std::vector<std::string> onKey;  // the collectors of the entry's key
        Step before;                     // before the entry comes
        Step after;                      // once it came
        bool fullDisk = false;
        bool atOnce = false;  // told before Process returned (otherwise it may or may not be)
        // As it was told safe:
        size_t runsOfA = 0;
        size_t runsOfSlow = 0;
        std::vector<std::string> reasonsOfA = {};
        bool dropSaid = false;
        bool unkept = false;  // never told safe: handed on again
    };
    const Row rows[] = {
        {"sent", {"a"}, none, none, false, false, 1},
        {"several collectors: safe when the last run is done",
         {"a", "slow"},
         [this](TelemetryModule&, BusyChecker&) { journal.holdSlow = true; },
         [this](TelemetryModule&, BusyChecker&) {
             {
                 std::unique_lock guard(journal.lock);
                 ASSERT_TRUE(journal.changed.wait_for(guard, kOutcomeWait, [&] {
                     return std::count(journal.runs.begin(), journal.runs.end(), "slow:240") > 0;
                 }));
             }
             {
                 // One run sent, the other still in its collector: not yet.
                 std::lock_guard guard(safeLock);
                 EXPECT_EQ(told, 0u);
             }
             Release();
         },
         false,
         false,
         1,
         1},
        {"no collector matches: at once, the worker busy far before it", {}, holdWorker, none, false, true},
        {"postponed at a shut gate",
         {"a"},
         [](TelemetryModule&, BusyChecker& c) { c.cpu = true; },
         none,
         false,
         false,
         0,
         0,
         {"cpu"}},
        {"kept on disk at a stop",
         {"a"},
         holdWorker,
         stopWhileHeld,
         false,
         false,
         0,
         0,
         {"stop"}},
        {"taken at a stop from a run that hangs in its plug-in: safe once kept, though the run holds it",
         {"slow"},
         [this](TelemetryModule&, BusyChecker&) { journal.holdSlow = true; },
         [this, stopWhileHeld](TelemetryModule& m, BusyChecker& c) {
             {
                 std::unique_lock guard(journal.lock);
                 ASSERT_TRUE(journal.changed.wait_for(guard, kOutcomeWait, [&] {
                     return std::count(journal.runs.begin(), journal.runs.end(), "slow:240") > 0;
                 }));
             }
             stopWhileHeld(m, c);
         },
         false,
         false,
         0,
         1},
        {"kept on disk because the queue holds its bound",
         {"a"},
         fillQueue,
         none,
         false,
         true,
         0,
         0,
         {"queue"}},
        {"dropped past the bound, said with its count", {"a"}, fillQueue, none, true, false, 0, 0, {}, true},
        {"held on disk at a suspend",
         {"a"},
         [](TelemetryModule& m, BusyChecker&) { m.Process(Event(251, 0)); },
         none,
         false,
         true,
         0,
         0,
         {"suspend"}},
        {"come after the stop took the queue",
         {"a"},
         [](TelemetryModule& m, BusyChecker&) { m.Stop(); },
         none,
         false,
         true,
         0,
         0,
         {},
         false,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(PostponedFolder());
        {
            std::lock_guard guard(journal.lock);
            journal.runs.clear();
        }
        told = 0;
        unkept = false;
        at = {};
        log.emplace();
        Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
        auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
        json collectors = {Entry("q", {{{"dwControl", 230}, {"dwEventType", 20}}})};
        if (std::count(row.onKey.begin(), row.onKey.end(), "slow") == 0) {
            collectors.push_back(Entry("slow", {{{"dwControl", 13}}}));
        }
        for (const auto& name : row.onKey) {
            collectors.push_back(Entry(name, key));
        }
        auto module = Make({{"collectors", collectors}}, checker);
        row.before(*module, *checker);
        {
            std::optional<platform::ScopedFullDisk> full;
            if (row.fullDisk) full.emplace(PostponedFolder());
            module->Process(Entry4624());
            if (row.atOnce) {
                std::lock_guard guard(safeLock);
                EXPECT_TRUE(told > 0 || unkept);
            }
            row.after(*module, *checker);
            ASSERT_TRUE(WaitSafeOrUnkept());
        }
        Release();
        module.reset();
        std::lock_guard guard(safeLock);
        EXPECT_EQ(unkept, row.unkept);
        EXPECT_EQ(told, row.unkept ? 0u : 1u);
        EXPECT_EQ(at.runsOfA, row.runsOfA);
        EXPECT_EQ(at.runsOfSlow, row.runsOfSlow);
        EXPECT_EQ(at.reasonsOfA, row.reasonsOfA);
        EXPECT_EQ(at.dropSaid, row.dropSaid);
        log.reset();
    }
}

// Two collectors on one event, cut at a stop: the first is past its plug-in, in its send, which the
// stop leaves it to finish; the second is kept on disk by the stop. The record is not safe while the
// first run is still in memory, and is once it is sent.
TEST_F(RecordSafetyTest, ARunLeftToFinishPastItsPlugInHoldsItsRecordAtAStop) {
    const json key = {{{"dwControl", 240}, {"dwEventType", 4624}, {"dwChannel", 2}}};
    log.emplace();
    auto module = Make({{"collectors", {Entry("sending", key), Entry("a", key)}}});
    journal.holdSending = true;
    module->Process(Entry4624());
    {
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, kOutcomeWait, [&] {
            return std::count(journal.runs.begin(), journal.runs.end(), "left:sending") > 0;
        }));
    }
    module->KeepForStop();
    EXPECT_EQ(TelemetryModule::PostponedRuns(), (std::vector<std::pair<std::string, std::string>>{{"a", "stop"}}));
    {
        std::lock_guard guard(safeLock);
        EXPECT_EQ(told, 0u) << "said safe while its run in the send was still in memory";
    }
    Release();
    module->Stop();
    ASSERT_TRUE(WaitSafeOrUnkept());
    module.reset();
    std::lock_guard guard(safeLock);
    EXPECT_FALSE(unkept);
    EXPECT_EQ(told, 1u);
    EXPECT_TRUE(at.sent);
    log.reset();
}

// Three runs of one record, the event itself still held elsewhere (as a subscription's callback, or
// a worker left behind in a plug-in, may hold it): the record is told safe once, by the last run's
// settling, while that copy lives; never by the copy's going.
TEST_F(RecordSafetyTest, TheLastOfARecordsRunsToSettleTellsItSafeOnceWhileItsEventIsStillHeld) {
    const json key = {{{"dwControl", 240}, {"dwEventType", 4624}, {"dwChannel", 2}}};
    log.emplace();
    auto module = Make({{"collectors", {Entry("a", key), Entry("b", key), Entry("slow", key)}}});
    journal.holdSlow = true;
    const Event entry = Entry4624();
    module->Process(entry);
    {
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, kOutcomeWait, [&] {
            return std::count(journal.runs.begin(), journal.runs.end(), "slow:240") > 0;
        }));
    }
    {
        std::lock_guard guard(safeLock);
        EXPECT_EQ(told, 0u) << "said safe while its last run was still in its plug-in";
    }
    Release();
    ASSERT_TRUE(WaitSafeOrUnkept()) << "not said safe while a copy of its event was still held";
    module.reset();
    {
        std::lock_guard guard(safeLock);
        EXPECT_EQ(told, 1u);
        EXPECT_FALSE(unkept);
        EXPECT_EQ(at.runsOfA, 1u);
        EXPECT_EQ(at.runsOfSlow, 1u);
    }
    log.reset();
}

// The count itself: told once when the last of several runs settles, never when one of them was let
// go of unkept (the record is handed on again then), and at once when nothing took the record.
TEST_F(RecordSafetyTest, ARecordIsToldSafeOnceByItsLastRunAndNeverOnceOneIsUnkept) {
    struct Row {
        const char* what;
        // A digit takes the record as that many runs; s: a run settles; d: the delivery returns;
        // u: a run is let go of unkept.
        std::string steps;
        size_t told;
        bool unkept;
        bool fault;  // said in the log: a run short as the record goes, or a settle too many
    };
    const Row rows[] = {
        {"three runs settle", "3sss", 1, false, false},
        {"the delivery returns between", "2sds", 1, false, false},
        {"one of three unkept", "3suss", 0, true, false},
        {"taken as no run", "0d", 1, false, false},
        {"taken by no one", "d", 1, false, false},
        {"left unkept by its delivery", "ud", 0, true, false},
        {"a run short", "2sd", 0, false, true},
        {"a settle too many", "1ssd", 1, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        told = 0;
        unkept = false;
        zelko::testing::LogCapture faults;
        {
            const auto hold = std::make_shared<WatchedHold>(*this);
            for (const char step : row.steps) {
                if (step >= '0' && step <= '9') hold->Take(static_cast<size_t>(step - '0'));
                if (step == 's') hold->Settle();
                if (step == 'd') hold->Delivered();
                if (step == 'u') hold->Unkept();
            }
        }
        EXPECT_EQ(told, row.told);
        EXPECT_EQ(unkept, row.unkept);
        EXPECT_EQ(faults.Contains(logging::error, "Event log: a "), row.fault);
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
