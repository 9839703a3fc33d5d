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
// in more than one line when its drops span an interval.
size_t DroppedOfA(const zelko::testing::LogCapture& log, const std::string& reason) {
    static const std::regex line(R"(^TelemetryModule dropped (\d+) runs of collector a: (.*)$)");
    size_t dropped = 0;
    for (const auto& [severity, message] : log.Lines()) {
        std::smatch match;
        if (severity == logging::warning && std::regex_match(message, match, line) &&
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

// Runs held in memory by a shut gate on a full disk meet it again at every pass: the save's failure
// and the file's are each said once as they start, and once more with their count when the disk takes
// the runs again.
TEST_F(TelemetryDropTest, AFullDiskAtAShutGateIsSaidAtItsStartAndItsEnd) {
    SetFailureRepeatInterval(kFailureRepeatInterval);
    constexpr size_t kHeld = 50;
    constexpr size_t kPasses = 3;
    fs::remove_all(PostponedFolder());
    Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
    auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
    auto module = Make({{"collectors", {Entry("a", daily)}}}, checker);
    checker->cpu = true;

    zelko::testing::LogCapture log;
    {
        const platform::ScopedFullDisk full(PostponedFolder());
        for (size_t i = 0; i < kHeld; ++i) module->Process(Event(230, 20));
        Drain(*module);
        for (size_t pass = 0; pass < kPasses; ++pass) {
            module->Process(Event(216, 0));
            Drain(*module);
        }
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
        EXPECT_EQ(log.Count(logging::warning, "SavePostponed failed for plugin a"), 1);
        EXPECT_EQ(log.Count(logging::error, "File could not be written."), 1);
    }
    // The disk takes them again at the next pass.
    module->Process(Event(216, 0));
    Drain(*module);
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), kHeld);
    // Each pass met them again (and the task's own passes may have come too).
    const auto failures = [&](const std::string& said) {
        for (const auto& [severity, line] : log.Lines()) {
            const auto at = line.find(said + " after ");
            if (severity == logging::info && at != std::string::npos) {
                return std::stoul(line.substr(at + said.size() + 7));
            }
        }
        return 0ul;
    };
    EXPECT_GE(failures("SavePostponed writes runs again in \"" + PostponedFolder().string() + "\""),
              kHeld * (kPasses + 1));
    EXPECT_GE(failures("Files in " + PostponedFolder().string() + " could be written again"),
              kHeld * (kPasses + 1));
    EXPECT_EQ(log.Count(logging::info, "SavePostponed writes runs again in"), 1);
    EXPECT_EQ(log.Count(logging::warning, "TelemetryModule dropped"), 0);
    EXPECT_TRUE(Runs().empty());
}

}  // namespace
}  // namespace zelko::plenar::agent::test
