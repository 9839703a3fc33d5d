// Runs the module lets go of on a full disk: each counted by collector and cause as it is dropped,
// said within seconds (not once the worker reaches where it was) and before a stop ends; and the
// failures a full disk repeats for every run are said as they start and end, not once a run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/repeated_failures.h"
#include "platform/full_disk.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A gate that may, once, do something as the worker reaches it (queue an event in the place the
// worker just took, say); the game is the gate's first test.
class HookedChecker : public BusyChecker {
  public:
    using BusyChecker::BusyChecker;
    bool IsFullScreenD3DRunning() override {
        if (auto hook = std::exchange(onGate, nullptr)) hook();
        return BusyChecker::IsFullScreenD3DRunning();
    }
    std::function<void()> onGate;  // the worker's alone once it runs
};

class TelemetryDropTest : public TelemetryModuleTest {
  protected:
    // The worker held in a run of "slow" until Release.
    void HoldWorker(TelemetryModule& module) {
        journal.holdSlow = true;
        module.Process(Event(13, 18));
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
    }
    void Release() {
        std::lock_guard guard(journal.lock);
        journal.holdSlow = false;
        journal.changed.notify_all();
    }

    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
};

// The runs of collector "a" the lines of one cause say were dropped, added up: a cause may be said
// in more than one line when its drops span an interval, and a line of several collectors gives each
// its count.
size_t DroppedOfA(const zelko::testing::LogCapture& log, const std::string& reason) {
    static const std::regex alone(R"(^TelemetryModule dropped (\d+) runs of collector a: (.*)$)");
    static const std::regex among(
        R"(^TelemetryModule dropped \d+ runs of collectors (?:.*, )?a \((\d+)\)[^:]*: (.*)$)");
    size_t dropped = 0;
    for (const auto& [severity, message] : log.Lines()) {
        std::smatch match;
        if (severity == logging::warning &&
            (std::regex_match(message, match, alone) || std::regex_match(message, match, among)) &&
            match[2].str().starts_with(reason))
            dropped += std::stoul(match[1].str());
    }
    return dropped;
}

// Each cause of a drop, said by collector within the shortened interval: what is dropped past the bound
// while the worker is still held far before it, and what a stop cannot write before the stop ends. The
// counts add up to every run of the collector.
TEST_F(TelemetryDropTest, EachDropIsSaidByCollectorAndCauseWithinSeconds) {
    SetFailureRepeatInterval(200ms);
    struct Row {
        const char* cause;
        size_t more;     // runs of "a" past the bound, on a full disk
        size_t dropped;  // runs of "a" the cause drops
        const char* reason;
    };
    const std::string stopReason = "the stop could not write them to keep them for the next start";
    for (const Row row : {
             Row{"queue", 7, 7,
                 "they came past the queue's bound and could not be written to wait on disk"},
             Row{"cpu", 0, 1,
                 "their postponed records (cpu) could not be written, and the queue holds its bound"},
         }) {
        SCOPED_TRACE(row.cause);
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        const std::string cause = row.cause;
        Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
        auto checker = std::make_shared<HookedChecker>(scratch() / kSystemStatusConfigFileName);
        auto module =
            Make({{"collectors", {Entry("slow", {{{"dwControl", 13}}}), Entry("a", daily)}}}, checker);
        HoldWorker(*module);
        for (size_t i = 0; i < kQueuedRunsBound; ++i) module->Process(Event(230, 20));

        zelko::testing::LogCapture log;
        const platform::ScopedFullDisk full(PostponedFolder());
        for (size_t i = 0; i < row.more; ++i) module->Process(Event(230, 20));
        if (cause == "queue") {
            // Said while the worker has not reached them, nor the runs before them.
            EXPECT_TRUE(log.WaitFor(logging::warning, row.reason, 1, 5s));
            // The stop's drops are said by the time the stop ends, whatever the worker does meanwhile.
            std::thread stop([&] { module.reset(); });
            const bool said = log.WaitFor(logging::warning, stopReason, 1, 5s);
            Release();
            stop.join();
            EXPECT_TRUE(said);
        } else {
            // As the worker meets the gate with the first run, an event takes the place that run left:
            // the run the gate could not write finds the queue at its bound.
            checker->cpu = true;
            TelemetryModule* target = module.get();
            checker->onGate = [target] { target->Process(Event(230, 20)); };
            Release();
            Drain(*module);
            EXPECT_TRUE(log.WaitFor(logging::warning, row.reason, 1, 5s));
            // What waits in memory the stop cannot write either.
            module.reset();
        }
        // Together every run of "a", each counted once under its cause.
        EXPECT_EQ(DroppedOfA(log, row.reason), row.dropped);
        EXPECT_EQ(DroppedOfA(log, stopReason), kQueuedRunsBound);
        EXPECT_EQ(DroppedOfA(log, ""), row.dropped + kQueuedRunsBound);
        const auto runs = Runs();
        EXPECT_EQ(std::count(runs.begin(), runs.end(), "a:230"), 0);
    }
}

// Each cause of a lasting failure on a full disk, with what becomes of the runs it fails: each outcome
// said once as it starts and once more, with its count, when it ends (a line each, never merged); a shut
// gate said once a pass with the runs it held back; and no stop after the end says any of it again.
TEST_F(TelemetryDropTest, AFullDiskAtAShutGateIsSaidAtItsStartAndItsEnd) {
    SetFailureRepeatInterval(kFailureRepeatInterval);
    constexpr size_t kHeld = 50;
    constexpr size_t kPasses = 3;
    const std::string folder = "\"" + PostponedFolder().string() + "\"";
    const std::string written = "SavePostponed writes runs again in " + folder + " (";
    const std::string waits = "the run waits in memory to meet its gate again";
    const std::string dropped = "the run is dropped: the queue holds its bound";
    const std::string later = "the runs of later events past the queue's bound";
    using Step = std::function<void(TelemetryModule&, HookedChecker&)>;
    struct Row {
        const char* cause;
        Step fail;  // on the full disk
        Step end;   // once the disk is free
        // The lines said as the failure starts, each once (warning or error).
        std::vector<std::string> said;
        // The closing lines, each once, with the count of failures each at least (exactly, when `exact`).
        std::vector<std::pair<std::string, size_t>> closing;
        bool exact = false;
        const char* perPass = nullptr;  // said once a pass of 216 (kPasses + 1), not once an event
        size_t drops = 0;               // the runs of "a" said dropped by the time the stop has ended
        size_t records = SIZE_MAX;      // the records on disk once the failure ended, when told
    };
    const auto passes = [&](TelemetryModule& module, size_t count) {
        for (size_t pass = 0; pass < count; ++pass) {
            module.Process(Event(216, 0));
            Drain(module);
        }
    };
    const auto bound = [&](TelemetryModule& module) {
        HoldWorker(module);
        for (size_t i = 0; i < kQueuedRunsBound; ++i) module.Process(Event(230, 20));
    };
    const Row rows[] = {
        {"cpu: the runs wait in memory, a pass meets them again",
         [&](TelemetryModule& module, HookedChecker& checker) {
             checker.cpu = true;
             for (size_t i = 0; i < kHeld; ++i) module.Process(Event(230, 20));
             Drain(module);
             passes(module, kPasses);
         },
         [&](TelemetryModule& module, HookedChecker&) { passes(module, 1); },
         {"SavePostponed failed for plugin a", "File could not be written."},
         {{written + waits + ") after ", kHeld * (kPasses + 1)},
          {"Files in " + PostponedFolder().string() + " could be written again after ",
           kHeld * (kPasses + 1)}},
         false,
         "collector runs at its gate (cpu)",
         0,
         kHeld},
        {"cpu: a run waits in memory, the next finds the queue at its bound",
         [&](TelemetryModule& module, HookedChecker& checker) {
             bound(module);
             checker.cpu = true;
             // As the worker meets the gate with the first run, an event takes the place that run left.
             checker.onGate = [&module] { module.Process(Event(230, 20)); };
             Release();
             // The event the gate queued may come after the first drain's.
             Drain(module);
             Drain(module);
         },
         // Past the bound, the next run waits on disk: a run written there.
         [&](TelemetryModule& module, HookedChecker&) { module.Process(Event(230, 20)); },
         {"(cpu): " + waits, "(cpu): " + dropped},
         {{written + waits + ") after ", kQueuedRunsBound}, {written + dropped, 1}},
         true,
         nullptr,
         1},
        {"queue: the runs of later events cannot wait on disk",
         [&](TelemetryModule& module, HookedChecker&) {
             bound(module);
             for (int i = 0; i < 7; ++i) module.Process(Event(230, 20));
         },
         // The queue emptied, the next runs are queued in memory again.
         [&](TelemetryModule& module, HookedChecker&) {
             Release();
             Drain(module);
             module.Process(Event(230, 20));
             Drain(module);
         },
         {"they are dropped", "SavePostponed failed for plugin a saving the file"},
         {{"TelemetryModule queues the runs of later events in memory again after ", 1},
          {"TelemetryModule writes no runs beyond the queue's bound any more", 7}},
         true,
         nullptr,
         7,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cause);
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
        auto checker = std::make_shared<HookedChecker>(scratch() / kSystemStatusConfigFileName);
        auto module =
            Make({{"collectors", {Entry("slow", {{{"dwControl", 13}}}), Entry("a", daily)}}}, checker);
        zelko::testing::LogCapture log;
        {
            const platform::ScopedFullDisk full(PostponedFolder());
            row.fail(*module, *checker);
        }
        for (const auto& said : row.said) {
            EXPECT_EQ(log.Count(logging::warning, said) + log.Count(logging::error, said), 1) << said;
        }
        row.end(*module, *checker);
        const auto lines = log.Lines();
        size_t closed = 0;
        for (const auto& [closing, least] : row.closing) {
            size_t found = 0;
            for (size_t at = 0; at < lines.size(); ++at) {
                const auto& [severity, line] = lines[at];
                const auto from = line.find(closing);
                if (severity != logging::info || from == std::string::npos) continue;
                ++found;
                closed = std::max(closed, at);
                const auto count = line.find(") after ", from) != std::string::npos
                                       ? line.substr(line.find(") after ", from) + 8)
                                       : line.substr(from + closing.size());
                const size_t failures = std::stoul(count.substr(count.find_first_of("0123456789")));
                if (row.exact) {
                    EXPECT_EQ(failures, least) << line;
                } else {
                    EXPECT_GE(failures, least) << line;
                }
            }
            EXPECT_EQ(found, 1u) << closing;
        }
        if (row.perPass != nullptr) {
            EXPECT_EQ(log.Count(logging::info, row.perPass), kPasses + 1);
        }
        if (row.records != SIZE_MAX) {
            EXPECT_EQ(TelemetryModule::PostponedRuns().size(), row.records);
        }
        EXPECT_EQ(log.Count(logging::info, "SystemStatusChecker: CPU usage consistently high"), 0);
        // The gate opened, what it held runs; then a stop: none of it again.
        checker->cpu = false;
        module->Process(Event(216, 0));
        Drain(*module);
        module.reset();
        const auto all = log.Lines();
        for (size_t at = closed + 1; at < all.size(); ++at) {
            for (const auto& said : row.said)
                EXPECT_EQ(all[at].second.find(said), std::string::npos) << all[at].second;
        }
        EXPECT_EQ(DroppedOfA(log, ""), row.drops);
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
