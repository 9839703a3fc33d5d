// The telemetry module's suspend (251) and resume (252): the suspend returns within the stop's bound
// whatever a plug-in run does, holds every run the worker had, and the resume finishes each as its own
// item would have, once, when its plug-in is free.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "telemetry/tests/installed_plugins.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"
#include "testing/thread_count.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kept = std::pair<std::string, std::string>;

constexpr char kGun[] = "com.zelko.cdm.test";

// A suspend beside a plug-in run that never returns, through the executor and inside this process:
// the 251 returns within the stop's bound, nothing runs while suspended, and the resume runs the
// run it took first, then the queue. The executor's plug-in answers then. One inside this process
// still hangs: the resumed run waits for it as the first did, and a stop keeps both runs.
TEST_F(TelemetryModuleTest, ASuspendBesideAHangingPluginReturnsAtOnceAndTheResumeRunsWhatItHeld) {
    for (const bool inProcess : {false, true}) {
        SCOPED_TRACE(inProcess ? "in process" : "through the executor");
#if defined(__SANITIZE_ADDRESS__)
        // What a left-behind worker holds is never released, by design.
        const __lsan::ScopedDisabler left_behind;
#endif
        fs::remove_all(PostponedFolder());
        const auto [root, ready, manager, connectivity] =
            InstallPlugins(scratch(), inProcess, {"hanger", "echo"});
        const fs::path config = root / kTelemetryConfigFileName;
        const std::string gun = "com.zelko.cdm.test";
        Utils::SaveJsonFile(config,
                            {{"collectors",
                              {{{"name", "hanger"},
                                {"version", ">=1.0.0"},
                                {"configuration",
                                 {{"mode", "hang"}, {"ready", ready}, {"once", root / "hung"}, {"gun", gun}}},
                                {"events", {{{"dwControl", 230}, {"dwEventType", 20}}}}},
                               {{"name", "echo"},
                                {"version", ">=1.0.0"},
                                {"configuration", {{"mode", "echo"}, {"gun", gun}}},
                                {"events", {{{"dwControl", 230}, {"dwEventType", 30}}}}}}}});
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> outcomes;
        const auto outcome = [&](std::string text) {
            std::lock_guard guard(lock);
            outcomes.push_back(std::move(text));
            changed.notify_all();
        };
        auto module = std::make_unique<TelemetryModule>(
            config, connectivity, manager,
            [&](TelemetryEvent item) { outcome("done " + std::to_string(item.Type.dwEventType)); },
            [&](Error error, TelemetryEvent item) {
                outcome("failed " + std::to_string(item.Type.dwEventType) + ": " + error.what());
            },
            nullptr, nullptr, nullptr, nullptr, true, false);
        module->Process(Event(230, 20));
        {
            std::ifstream signal(ready);  // opens once the plug-in has started
            ASSERT_EQ(signal.get(), 'r');
        }
        module->Process(Event(230, 30));

        const auto start = std::chrono::steady_clock::now();
        auto suspend = std::async(std::launch::async, [&] { module->Process(Event(251, 0)); });
        ASSERT_EQ(suspend.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_FALSE(module->IsRunning());
        {
            std::lock_guard guard(lock);
            EXPECT_TRUE(outcomes.empty());
        }

        zelko::testing::LogCapture log;
        module->Process(Event(252, 0));
        if (inProcess) {
            ASSERT_TRUE(
                log.WaitFor(logging::info, "TelemetryModule runs 1 collector runs held at a suspend", 1, 5s));
            module.reset();
            auto kept = TelemetryModule::PostponedRuns();
            std::sort(kept.begin(), kept.end());
            // On disk since the suspend held them: the stop keeps no second copy.
            EXPECT_EQ(kept, (std::vector<Kept>{{"echo", "suspend"}, {"hanger", "suspend"}}));
            std::lock_guard guard(lock);
            EXPECT_TRUE(outcomes.empty());
            continue;
        }
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return outcomes.size() >= 2; }));
            EXPECT_EQ(outcomes, (std::vector<std::string>{"done 20", "done 30"}));
        }
        EXPECT_EQ(connectivity->HttpPublished().size(), 2u);
        module.reset();
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }
}


// A run in its executor when the suspend comes, of an item whose runs no stop keeps: the required
// runs of the first start (220), which move the agent on once reported done, and a run-now request
// (205). The suspend ends the executor and holds the run; the resume runs it once, and the required
// list is reported done as it is without a suspend.
TEST_F(TelemetryModuleTest, ASuspendHoldsARunNoStopKeepsAndTheResumeFinishesItAsItsItemWould) {
    struct Row {
        const char* name;
        uint32_t control;
    };
    for (const Row row : {Row{"required runs", 220}, Row{"run-now request", 205}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(scratch() / "outside");
        fs::remove_all(PostponedFolder());
        const InstalledPlugins installed = InstallPlugins(scratch(), false, {"hanger"});
        const json hang = {
            {"mode", "hang"}, {"ready", installed.ready}, {"once", installed.root / "hung"}, {"gun", kGun}};
        json collectors = json::array();
        if (row.control == 220) {
            collectors.push_back(
                {{"name", "hanger"}, {"version", ">=1.0.0"}, {"configuration", hang}, {"events", {{{"dwControl", 220}}}}});
        }
        const fs::path config = installed.root / kTelemetryConfigFileName;
        Utils::SaveJsonFile(config, {{"collectors", collectors}});
        Outcomes outcomes;
        auto module = MakeModule(config, installed, outcomes);
        if (row.control == 220) {
            module->Process(Event(220, 0));
        } else {
            const fs::path payload = installed.root / "payload.json";
            Utils::SaveJsonFile(payload, {{"dwControl", 230}, {"dwEventType", 1}, {"configuration", hang}});
            const std::string data = "hanger, " + payload.string();
            module->Process(Event(205, 0, data.c_str(), data.size() + 1));
        }
        {
            std::ifstream signal(installed.ready);  // opens once the plug-in has started
            ASSERT_EQ(signal.get(), 'r');
        }

        const auto start = std::chrono::steady_clock::now();
        module->Process(Event(251, 0));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        // Ended, not left running beside the suspended agent.
        EXPECT_TRUE(WaitUntil([] { return Executors() == 0; }, 3s));
        EXPECT_TRUE(outcomes.Seen().empty());

        module->Process(Event(252, 0));
        EXPECT_TRUE(WaitUntil([&] { return !installed.connectivity->HttpPublished().empty(); }, 10s));
        if (row.control == 220) {
            EXPECT_TRUE(outcomes.WaitFor(1));
            EXPECT_EQ(outcomes.Seen(), std::vector<std::string>{"done 220/0"});
        }
        module.reset();
        EXPECT_EQ(installed.connectivity->HttpPublished().size(), 1u);
        EXPECT_EQ(outcomes.Seen().size(), row.control == 220 ? 1u : 0u);
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }
}

// Suspends and resumes beside a plug-in inside this process that hangs, then lets go: each resumed
// worker waits for the plug-in without entering it, and the next suspend ends that worker, so only
// the thread inside the plug-in stays; once it lets go the held run runs once and is sent once.
TEST_F(TelemetryModuleTest, SuspendsBesideAPluginHangingInTheProcessRunItOnceWhenItLetsGo) {
#if defined(__SANITIZE_ADDRESS__)
    // The worker left in the plug-in ends once it lets go, after the test may have looked.
    const __lsan::ScopedDisabler left_behind;
#endif
    const InstalledPlugins installed = InstallPlugins(scratch(), true, {"hanger"});
    const fs::path release = installed.root / "release";
    const fs::path runs = installed.root / "runs";
    const fs::path config = SaveHangerConfig(installed, release, runs);
    Outcomes outcomes;
    zelko::testing::LogCapture log;
    auto module = MakeModule(config, installed, outcomes);
    module->Process(Event(230, 20));
    {
        std::ifstream signal(installed.ready);  // opens once the plug-in has started
        ASSERT_EQ(signal.get(), 'r');
    }

    size_t threads = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        const auto start = std::chrono::steady_clock::now();
        module->Process(Event(251, 0));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        module->Process(Event(252, 0));
        // The resumed worker has reached the plug-in's door before the next suspend.
        ASSERT_TRUE(log.WaitFor(logging::info, "ExecutePlugin starts for plugin hanger", cycle + 2));
        if (cycle == 0) threads = zelko::testing::ThreadCount();
    }
    // A thread just joined can be listed for a moment.
    EXPECT_TRUE(WaitUntil([&] { return zelko::testing::ThreadCount() <= threads; }, 2s))
        << zelko::testing::ThreadCount() << " threads against " << threads;
    EXPECT_TRUE(outcomes.Seen().empty());

    std::ofstream(release).put('x');
    ASSERT_TRUE(outcomes.WaitFor(1));
    module.reset();
    EXPECT_EQ(outcomes.Seen(), std::vector<std::string>{"done 230/20"});
    EXPECT_EQ(installed.connectivity->HttpPublished().size(), 1u);
    // The run that hung and the one the resume held.
    std::ifstream journal(runs);
    size_t lines = 0;
    for (std::string line; std::getline(journal, line);) ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

// What a suspend holds, on disk as it is held: the rest of the list the worker was on (it ends its
// run after the suspend returned), the event queued before the suspend and the one queued during it,
// one record per run. However the agent ends, each run is done once: after the resume, or, after a
// stop or a crash (what was on disk then), when the next start replays what it holds (215).
TEST_F(TelemetryModuleTest, WhatASuspendHoldsIsOnDiskAsHeldAndRunsOnceHoweverTheAgentEnds) {
    enum class End { kResume, kStop, kCrash };
    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
    const json entry = {{{"dwControl", 240}, {"dwEventType", 506}}};
    const json config = {{"collectors", {Entry("slow", daily), Entry("b", daily), Entry("a", entry)}}};
    const fs::path copy = scratch() / "postponed-at-the-crash";
    // The plug-in runs, without the stops the halts ask for.
    const auto pluginRuns = [this] {
        std::vector<std::string> runs;
        for (auto& run : Runs()) {
            if (!run.starts_with("stop:")) runs.push_back(std::move(run));
        }
        return runs;
    };
    for (const End end : {End::kResume, End::kStop, End::kCrash}) {
        SCOPED_TRACE(static_cast<int>(end));
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        journal.done.clear();
        journal.holdSlow = true;
        auto module = Make(config);
        module->Process(Event(230, 20));
        {
            std::unique_lock guard(journal.lock);
            ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
        }
        module->Process(Event(240, 506));
        module->Process(Event(251, 0));
        module->Process(Event(240, 506));
        {
            std::lock_guard guard(journal.lock);
            journal.holdSlow = false;
            journal.changed.notify_all();
        }
        ASSERT_TRUE(WaitUntil([] { return TelemetryModule::PostponedRuns().size() == 3; }, 5s))
            << TelemetryModule::PostponedRuns().size();
        auto held = TelemetryModule::PostponedRuns();
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, (std::vector<Kept>{{"a", "suspend"}, {"a", "suspend"}, {"b", "suspend"}}));
        EXPECT_EQ(pluginRuns(), std::vector<std::string>{"slow:230"});

        if (end == End::kResume) {
            module->Process(Event(252, 0));
            Drain(*module);
            module.reset();
            EXPECT_EQ(pluginRuns(), (std::vector<std::string>{"slow:230", "b:230", "a:240", "a:240"}));
            EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
            continue;
        }
        if (end == End::kCrash) {
            fs::remove_all(copy);
            fs::copy(PostponedFolder(), copy);
        }
        module.reset();
        if (end == End::kCrash) {
            fs::remove_all(PostponedFolder());
            fs::copy(copy, PostponedFolder());
        }
        // No second copy beside what the suspend held.
        EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 3u);
        journal.runs.clear();
        module = Make(config);
        module->Process(Event(215, 0));
        Drain(*module);
        module.reset();
        auto runs = pluginRuns();
        std::sort(runs.begin(), runs.end());
        EXPECT_EQ(runs, (std::vector<std::string>{"a:240", "a:240", "b:230"}));
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
