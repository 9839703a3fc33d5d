// The telemetry module's stop: bounded whatever a plug-in run does, the whole backlog kept at once,
// and what a stop kept sent again as soon as the next start resends its unsent data (215).

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "outside/plugin_manager/plugin_manager.h"
#include "platform/steady_clock.h"
#include "telemetry/tests/installed_plugins.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kept = std::pair<std::string, std::string>;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopBound = 4s;
#else
constexpr auto kStopBound = 2s;
#endif

// Destroys the module on a thread of its own: how long that took, or nothing when it has not ended
// within the limit (the thread is then left to its wait, so that the test fails rather than hangs).
std::optional<std::chrono::milliseconds> TimedStop(std::unique_ptr<TelemetryModule> module,
                                                   std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread([module = std::move(module), done]() mutable {
        module.reset();
        done->set_value();
    }).detach();
    if (ended.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A plug-in that never returns, run through the executor and inside this process: the stop ends the
// executor, or leaves the worker behind in the plug-in, and keeps that run with the queue. When the
// service's stop took the run with the queue a while before the teardown (a backlog written on a
// busy disk), the teardown does not wait that while again for a run inside this process.
TEST_F(TelemetryModuleTest, AHangingPluginRunHoldsTheStopNoLongerThanItsBound) {
    const struct {
        bool inProcess;
        bool keptFirst;
    } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto [inProcess, keptFirst] : rows) {
        SCOPED_TRACE(std::string(inProcess ? "in process" : "through the executor") +
                     (keptFirst ? ", kept first" : ""));
#if defined(__SANITIZE_ADDRESS__)
        // What a left-behind worker holds is never released, by design: the process ends around it.
        // In process it always stays; through a slow executor's kill it may stay too.
        const __lsan::ScopedDisabler left_behind;
#endif
        fs::remove_all(PostponedFolder());
        const auto [root, ready, manager, connectivity] = InstallPlugins(
            scratch() / (std::to_string(inProcess) + std::to_string(keptFirst)), inProcess, {"hanger"});
        const fs::path config = root / kTelemetryConfigFileName;
        Utils::SaveJsonFile(config, {{"collectors",
                                      {{{"name", "hanger"},
                                        {"version", ">=1.0.0"},
                                        {"configuration", {{"mode", "hang"}, {"ready", ready}}},
                                        {"events", {{{"dwControl", 230}}}}}}}});
        auto module = std::make_unique<TelemetryModule>(config, connectivity, manager, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, true, false);
        module->Process(Event(230, 20));
        {
            std::ifstream signal(ready);  // opens once the plug-in has started
            ASSERT_EQ(signal.get(), 'r');
        }
        module->Process(Event(230, 30));
        module->Process(Event(230, 40));

        zelko::testing::LogCapture log;
        if (keptFirst) {
            module->KeepForStop();
            // The time a slow keep takes, which the run has had to return.
            std::this_thread::sleep_for(kStopWorkerWait);
        }
        const auto took = TimedStop(std::move(module), 5s);
        ASSERT_TRUE(took.has_value());
        EXPECT_LT(*took, 1500ms);
        if (keptFirst && inProcess) {
            EXPECT_LT(*took, kStopWorkerWait);
        }
        // The two queued runs and the one the stop took from the plug-in, each once.
        EXPECT_EQ(TelemetryModule::PostponedRuns(),
                  (std::vector<Kept>{{"hanger", "stop"}, {"hanger", "stop"}, {"hanger", "stop"}}));
        EXPECT_EQ(log.Contains(logging::warning,
                               "TelemetryModule::Stop leaves the worker behind: the plug-in run of collector "
                               "hanger version 1.0.0 did not return"),
                  inProcess);
    }
}

// A backlog far beyond what a stop could once save one synced file at a time is kept whole, in
// the files the reader of postponed runs reads.
TEST_F(TelemetryModuleTest, AStopKeepsABacklogOfThousandsOfRunsAtOnce) {
    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
    const json config = {{"collectors", {Entry("slow", {{{"dwControl", 13}}}), Entry("a", daily)}}};
    auto module = Make(config);
    journal.holdSlow = true;
    module->Process(Event(13, 18));
    {
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
    }
    constexpr size_t kBacklog = 3000;
    for (size_t i = 0; i < kBacklog; ++i) module->Process(Event(230, 20));

    {
        zelko::testing::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        std::thread destroy([&] { module.reset(); });
        const bool kept = log.WaitFor(
            logging::info, "TelemetryModule::Stop kept 3000 of 3000 queued collector runs", 1, 10s);
        const auto took = std::chrono::steady_clock::now() - start;
        {
            std::lock_guard guard(journal.lock);
            journal.holdSlow = false;
            journal.changed.notify_all();
        }
        destroy.join();
        ASSERT_TRUE(kept);
        // Well under a second on an idle machine; the sync waits for whatever else the disk holds, and
        // the sanitizers' builds run a few times slower.
        EXPECT_LT(took, kStopBound);
        EXPECT_FALSE(log.Contains(logging::warning, "TelemetryModule::Stop dropped"));
    }

    const auto kept = TelemetryModule::PostponedRuns();
    ASSERT_EQ(kept.size(), kBacklog);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), Kept{"a", "stop"}), static_cast<long>(kBacklog));
}

// The queue's runs on disk and a gate's postponed runs each have a cap that counts their own records
// (stand-ins of each kind here): a stop's batch stops at the one whatever the other holds, and a gate's
// run is refused by the other whatever the one holds.
TEST_F(TelemetryModuleTest, TheQueuesRunsOnDiskHaveACapOfTheirOwn) {
    // A refusal's count of the folder holds for a second.
    platform::ScopedFakeSteadyClock steady;
    auto module = Make({{"collectors", {Entry("a", {{{"dwControl", 13}}})}}});
    fs::create_directories(PostponedFolder());
    const auto filler = [](const char* name, uintmax_t size) {
        const auto path = PostponedFolder() / name;
        std::ofstream(path).close();
        fs::resize_file(path, size);
        return path;
    };
    const auto queued = filler("queued_system_2026-01-01-00-00-00-0000000_1.ppnd", kQueuedRunsFolderCap - 1);
    const auto gated = filler("postponed_system_2026-01-01-00-00-00-0000000_1.ppnd", kPostponedFolderCap + 1);
    TelemetryEvent item;
    item.Type = {13, 18, 0, 0};
    item.SysEvent = Event(13, 18);
    const auto collector = module->Collectors()[0];
    const auto pair = std::make_pair(collector, std::make_shared<TelemetryEvent>(item));
    zelko::testing::LogCapture log;
    EXPECT_FALSE(module->SavePostponed(collector, item, "cpu"));
    EXPECT_TRUE(
        log.Contains(logging::warning, "Collector SaveJsonFile failed with storage overflow for plugin a"));
    // The first goes over the queue's cap; the second is refused.
    EXPECT_EQ(module->SavePostponedRuns({pair, pair}, "stop"), 1u);
    EXPECT_TRUE(
        log.Contains(logging::warning, "Collector SaveJsonFile failed with storage overflow: 1 postponed"));

    fs::remove(gated);
    steady.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(module->SavePostponed(collector, item, "cpu"));
    EXPECT_EQ(module->SavePostponedRuns({pair, pair}, "stop"), 0u);
    fs::remove(queued);
    steady.Advance(std::chrono::seconds(1));
    EXPECT_EQ(module->SavePostponedRuns({pair, pair}, "stop"), 2u);
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 4u);
}

// Runs a stop kept go out with the resend of the next start, spreading or not; runs postponed for
// a game, the processor or the spreading keep their own timing.
TEST_F(TelemetryModuleTest, RunsKeptAtAStopGoOutWithTheResendOthersKeepTheirTiming) {
    const json config = {
        {"spread_collectors", true},
        {"collectors",
         {Entry("a", {{{"dwControl", 230}, {"dwEventType", 20}}}), Entry("b", {{{"dwControl", 13}}})}}};
    auto module = Make(config);
    TelemetryEvent daily;
    daily.Type = {230, 20, 0, 0};
    daily.SysEvent = Event(230, 20);
    TelemetryEvent power;
    power.Type = {13, 18, 0, 0};
    power.SysEvent = Event(13, 18);
    module->SavePostponed(module->CollectorsForKey(daily.Type)[0], daily, "stop");
    for (const char* reason : {"game", "cpu", "time"}) {
        module->SavePostponed(module->CollectorsForCode(13)[0], power, reason);
    }
    module->SavePostponed(module->CollectorsForKey(daily.Type)[0], daily, "stop");
    module.reset();
    journal.runs.clear();

    module = Make(config);
    module->Process(Event(215, 0));
    ASSERT_TRUE(journal.WaitCallbacks(3));  // the resend's own report and the two runs
    EXPECT_EQ(Runs(), (std::vector<std::string>{"a:230", "a:230"}));
    EXPECT_EQ(TelemetryModule::PostponedRuns(),
              (std::vector<Kept>{{"b", "game"}, {"b", "cpu"}, {"b", "time"}}));
}

// The run's stop reaches the worker long before the teardown reaches the module: the run it ended in
// its plug-in, the rest of that event's runs and every run taken after it are kept, none reported
// as failed, none run.
TEST_F(TelemetryModuleTest, TheRunsStopIsHeardFirstWhateverTheTeardownsOrder) {
    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
    auto module = Make({{"collectors", {Entry("stopped", daily), Entry("b", daily)}}});
    for (int i = 0; i < 3; ++i) module->Process(Event(230, 20));
    {
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
    }
    zelko::testing::LogCapture log;
    foundation::TriggerRunStop();
    // The worker has met the stop; the teardown has not reached the module yet.
    ASSERT_TRUE(log.WaitFor(logging::info,
                            "TelemetryModule: the run of collector stopped was ended by the stop", 1, 5s));
    for (int i = 0; i < 2; ++i) module->Process(Event(230, 20));
    module.reset();
    foundation::BeginRun();

    EXPECT_EQ(Runs(), (std::vector<std::string>{"stopped:230"}));
    EXPECT_TRUE(Done().empty());
    std::vector<Kept> expected;
    for (int i = 0; i < 5; ++i) {
        expected.emplace_back("stopped", "stop");
        expected.emplace_back("b", "stop");
    }
    EXPECT_EQ(TelemetryModule::PostponedRuns(), expected);
}

// A replayed run's record stays on disk until its run is done, so a crash in the middle of a replay
// loses nothing; a stop keeps what was not done in the same records, once.
TEST_F(TelemetryModuleTest, AReplayedRecordLeavesTheDiskOnlyOnceItsRunIsDone) {
    const json config = {{"collectors", {Entry("slow", {{{"dwControl", 230}, {"dwEventType", 20}}})}}};
    TelemetryEvent daily;
    daily.Type = {230, 20, 0, 0};
    daily.SysEvent = Event(230, 20);
    const auto firstRun = [&] {
        std::unique_lock guard(journal.lock);
        return journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); });
    };
    const auto release = [&] {
        std::lock_guard guard(journal.lock);
        journal.holdSlow = false;
        journal.changed.notify_all();
    };
    for (const char* reason : {"stop", "cpu"}) {
        SCOPED_TRACE(reason);
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        journal.done.clear();
        auto module = Make(config);
        for (int i = 0; i < 3; ++i) module->SavePostponed(module->Collectors()[0], daily, reason);
        module.reset();
        journal.runs.clear();

        journal.holdSlow = true;
        module = Make(config);
        const bool resend = reason == std::string("stop");
        module->Process(Event(resend ? 215 : 216, 0));
        ASSERT_TRUE(firstRun());
        // In the first replayed run: every record is still there.
        EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 3u);
        release();
        ASSERT_TRUE(journal.WaitCallbacks(resend ? 4 : 3));
        EXPECT_EQ(Runs().size(), 3u);
        module.reset();
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }

    // A stop in the middle of a replay: the run under way is done, the two others stay as they were.
    fs::remove_all(PostponedFolder());
    journal.runs.clear();
    journal.done.clear();
    auto module = Make(config);
    for (int i = 0; i < 3; ++i) module->SavePostponed(module->Collectors()[0], daily, "stop");
    module.reset();
    journal.runs.clear();
    journal.holdSlow = true;
    module = Make(config);
    module->Process(Event(215, 0));
    ASSERT_TRUE(firstRun());
    zelko::testing::LogCapture log;
    std::thread destroy([&] { module.reset(); });
    EXPECT_TRUE(log.WaitFor(logging::info, "TelemetryModule::Stop", 1, 5s));
    release();
    destroy.join();
    EXPECT_EQ(TelemetryModule::PostponedRuns(), (std::vector<Kept>{{"slow", "stop"}, {"slow", "stop"}}));
    journal.runs.clear();
    module = Make(config);
    module->Process(Event(215, 0));
    Drain(*module);
    EXPECT_EQ(Runs(), (std::vector<std::string>{"slow:230", "slow:230"}));
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

// The service's stop keeps at once the run the worker has in hand, outside any plug-in, with the rest
// of its event, and a backlog past the queue's bound: nothing is left to a teardown that may never
// come, the whole keep well within the stop's bound, and the next start runs every run once, in the
// order its event came, whether the stop kept it or it waited on disk since before the stop.
TEST_F(TelemetryModuleTest, AStopKeepsTheRunInHandAndABacklogPastTheQueuesBoundAtOnce) {
    const json schedule = {{{"dwControl", 230}, {"dwEventType", -1}}};
    const json config = {{"collectors", {Entry("slow", schedule), Entry("b", schedule)}}};
    auto module = Make(config);
    journal.holdSlow = true;
    module->Process(Event(230, 0));
    {
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
    }
    // Two runs an event: what is past the bound waits on disk.
    const uint32_t backlog = kQueuedRunsBound / 2 + 100;
    for (uint32_t i = 1; i <= backlog; ++i) module->Process(Event(230, i));

    zelko::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    module->KeepForStop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kStopBound);
    EXPECT_FALSE(module->HoldsUnkeptRuns());
    // The run in hand and the rest of its event, then what the queue held in memory.
    EXPECT_TRUE(log.Contains(logging::info,
                             "TelemetryModule::Stop kept " + std::to_string(kQueuedRunsBound + 2) + " of " +
                                 std::to_string(kQueuedRunsBound + 2) + " queued collector runs"));
    const auto kept = TelemetryModule::PostponedRuns();
    EXPECT_EQ(kept.size(), 2 * backlog + 2);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), Kept{"slow", "queue"}), 100);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), Kept{"b", "queue"}), 100);
    {
        std::lock_guard guard(journal.lock);
        journal.holdSlow = false;
        journal.changed.notify_all();
    }
    module.reset();
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 2 * backlog + 2);
    EXPECT_EQ(log.Count(logging::info, "TelemetryModule::Stop kept"), 1);
    EXPECT_TRUE(Done().empty());

    journal.runs.clear();
    journal.types.clear();
    module = Make(config);
    module->Process(Event(215, 0));
    {
        // The resend's report and every run's: one removal each from the disk, which a busy machine slows.
        std::unique_lock guard(journal.lock);
        EXPECT_TRUE(journal.changed.wait_for(guard, 30s, [&] { return journal.done.size() >= 2 * backlog + 3; }));
    }
    const auto runs = Runs();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "slow:230"), static_cast<long>(backlog + 1));
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "b:230"), static_cast<long>(backlog + 1));
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i <= backlog; ++i) expected.insert(expected.end(), {i, i});
    {
        std::lock_guard guard(journal.lock);
        EXPECT_EQ(journal.types, expected);
    }
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

// A flood past the queue's bound, of runs or of bytes (entries of 8 000 characters, as the event log
// hands them on): the queue holds its bound in memory, the rest waits on disk as postponed runs of
// its collector, and each run runs once, in the order its event came, with what comes while the
// spill is taken up behind it.
TEST_F(TelemetryModuleTest, AFloodPastTheQueuesBoundWaitsOnDiskAndRunsOnceInOrder) {
    const json config = {{"collectors",
                          {Entry("slow", {{{"dwControl", 230}, {"dwEventType", 20}}}),
                           Entry("a", {{{"dwControl", 13}, {"dwEventType", -1}}})}}};
    const std::string large(16'000, 'x');
    struct Row {
        const char* name;
        std::string entry;
        uint32_t inMemory;
        uint32_t flood;
    };
    const Row rows[] = {
        // Past the bound by more than two batches of the take-up.
        {"runs", "", kQueuedRunsBound, kQueuedRunsBound + 2 * kSpilledRunsBatch + 10},
        {"bytes", large, static_cast<uint32_t>(kQueuedBytesBound / large.size()),
         static_cast<uint32_t>(kQueuedBytesBound / large.size()) + 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        journal.types.clear();
        journal.done.clear();
        auto module = Make(config);
        journal.holdSlow = true;
        module->Process(Event(230, 20));
        {
            std::unique_lock guard(journal.lock);
            ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
        }
        const auto event = [&](uint32_t i) { return Event(13, i, row.entry.data(), row.entry.size()); };
        for (uint32_t i = 0; i < row.flood; ++i) module->Process(event(i));
        // Memory holds the bound; the rest is on disk, each run a record of its own collector.
        const auto waiting = TelemetryModule::PostponedRuns();
        EXPECT_EQ(waiting.size(), row.flood - row.inMemory);
        EXPECT_EQ(std::count(waiting.begin(), waiting.end(), Kept{"a", "queue"}),
                  static_cast<long>(row.flood - row.inMemory));
        {
            std::lock_guard guard(journal.lock);
            journal.holdSlow = false;
            journal.changed.notify_all();
        }
        // While the spill is taken up, what comes waits behind it.
        {
            std::unique_lock guard(journal.lock);
            ASSERT_TRUE(
                journal.changed.wait_for(guard, 5s, [&] { return journal.runs.size() > row.inMemory + 1; }));
        }
        for (uint32_t i = row.flood; i < row.flood + 10; ++i) module->Process(event(i));
        {
            // Each run's record leaves the disk as it is done, which a busy machine slows.
            std::unique_lock guard(journal.lock);
            EXPECT_TRUE(journal.changed.wait_for(guard, kOutcomeWait,
                                                 [&] { return journal.types.size() >= row.flood + 11; }));
        }
        Drain(*module);
        std::vector<uint32_t> expected{20};
        for (uint32_t i = 0; i < row.flood + 10; ++i) expected.push_back(i);
        {
            std::lock_guard guard(journal.lock);
            EXPECT_EQ(journal.types, expected);
        }
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }
}

// Passes over more postponed records than a batch holds: the replay of kept runs goes on past a
// batch that held none of them, and one pass of the postponed runs sends every one, oldest first.
TEST_F(TelemetryModuleTest, PassesOverMoreRecordsThanABatchTakeEachRunOnceInOrder) {
    const json config = {{"collectors", {Entry("a", {{{"dwControl", 13}, {"dwEventType", -1}}})}}};
    auto module = Make(config);
    const uint32_t postponed = kQueuedRunsBound + 10;
    const auto runsOf = [&](uint32_t from, uint32_t to) {
        TelemetryModule::RunList runs;
        for (uint32_t i = from; i < to; ++i) {
            auto item = std::make_shared<TelemetryEvent>();
            item->Type = {13, i, 0, 0};
            item->SysEvent = Event(13, i);
            runs.emplace_back(module->CollectorsForCode(13)[0], item);
        }
        return runs;
    };
    ASSERT_EQ(module->SavePostponedRuns(runsOf(0, postponed), "time"), postponed);
    ASSERT_EQ(module->SavePostponedRuns(runsOf(postponed, postponed + 5), "stop"), 5u);

    module->Process(Event(215, 0));
    Drain(*module);
    std::vector<uint32_t> expected;
    for (uint32_t i = postponed; i < postponed + 5; ++i) expected.push_back(i);
    {
        std::lock_guard guard(journal.lock);
        EXPECT_EQ(journal.types, expected);
        journal.types.clear();
    }
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), postponed);

    module->Process(Event(216, 0));
    Drain(*module);
    expected.clear();
    for (uint32_t i = 0; i < postponed; ++i) expected.push_back(i);
    {
        std::lock_guard guard(journal.lock);
        EXPECT_EQ(journal.types, expected);
    }
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

// A flood past the queue's bound while the folder holds more than the postponed runs' cap: the runs
// beyond the bound still wait on disk, each run once.
TEST_F(TelemetryModuleTest, AFloodPastTheQueuesBoundWaitsOnDiskPastThePostponedCap) {
    const json config = {{"collectors",
                          {Entry("slow", {{{"dwControl", 230}, {"dwEventType", 20}}}),
                           Entry("a", {{{"dwControl", 13}, {"dwEventType", -1}}})}}};
    auto module = Make(config);
    fs::create_directories(PostponedFolder());
    const auto filler = PostponedFolder() / "filler.bin";
    std::ofstream(filler).close();
    fs::resize_file(filler, kPostponedFolderCap + 1);
    journal.holdSlow = true;
    module->Process(Event(230, 20));
    {
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
    }
    const uint32_t flood = kQueuedRunsBound + 10;
    for (uint32_t i = 0; i < flood; ++i) module->Process(Event(13, i));
    const auto waiting = TelemetryModule::PostponedRuns();
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), Kept{"a", "queue"}), 10);
    {
        std::lock_guard guard(journal.lock);
        journal.holdSlow = false;
        journal.changed.notify_all();
    }
    {
        std::unique_lock guard(journal.lock);
        EXPECT_TRUE(journal.changed.wait_for(guard, 30s, [&] { return journal.types.size() >= flood + 1; }));
    }
    Drain(*module);
    std::lock_guard guard(journal.lock);
    EXPECT_EQ(journal.types.size(), flood + 1);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
