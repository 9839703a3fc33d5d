// The telemetry module when a thread or memory cannot be had for a moment: the run it hits fails, and
// nothing it took (a seat, the worker, `running`) is kept from the runs after it.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "telemetry/tests/installed_plugins.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kGun[] = "com.zelko.cdm.test";

// Makes a thread, as the executor monitor does at a run's start.
void StartAThread() { std::thread([] {}).join(); }

// The installed manager, whose next ExecutePlugin calls `fault` first when one is armed.
struct FaultyManager : plugin::IPluginManager {
    explicit FaultyManager(std::shared_ptr<plugin::IPluginManager> real) : real(std::move(real)) {}
    plugin::DynamicBufferResult ExecutePlugin(const char* name, const char* version, const char*& input,
                                              const plugin::PluginExecutionPolicy& policy,
                                              plugin::IPluginExecutor* executor,
                                              plugin::IValidator* validator) override {
        if (armed.exchange(false)) fault();
        return real->ExecutePlugin(name, version, input, policy, executor, validator);
    }
    Error GetPluginDescription(const char* name, const char* version, plugin::PluginDescriptionResult& result,
                               plugin::IValidator* validator) override {
        return real->GetPluginDescription(name, version, result, validator);
    }
    Error GetError() const override { return real->GetError(); }
    Error TerminatePlugin(const char* name, const char* version) override {
        return real->TerminatePlugin(name, version);
    }
    Error StopPlugin(const char* name, const char* version, int64_t timeout,
                     plugin::PluginTerminationState& state) override {
        return real->StopPlugin(name, version, timeout, state);
    }
    Error InitializeInMemoryPlugins(const char* folder) override { return real->InitializeInMemoryPlugins(folder); }

    const std::shared_ptr<plugin::IPluginManager> real;
    std::function<void()> fault;
    std::atomic<bool> armed{false};
};

// A run whose start hook or plug-in call throws (a thread that cannot be created, memory) fails as one
// run: the same collector and another run again at once, across a suspend and a resume too, and the
// finish hook answers every start.
TEST_F(TelemetryModuleTest, ARunThatThrowsFailsAloneAndFreesItsCollectorsSeat) {
    struct Row {
        const char* name;
        bool inStartHook;
        std::function<void()> fault;
    };
    const std::vector<Row> rows = {
        {"start hook, no thread", true,
         [] {
             zelko::testing::FailNextThreadCreations(1);
             StartAThread();
         }},
        {"plug-in call, no thread", false,
         [] {
             zelko::testing::FailNextThreadCreations(1);
             StartAThread();
         }},
        {"plug-in call, no memory", false, [] { throw std::bad_alloc(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(scratch() / "inside");
        const InstalledPlugins installed = InstallPlugins(scratch(), true, {"echo", "other"});
        const fs::path config = installed.root / kTelemetryConfigFileName;
        json collectors = json::array();
        for (const auto& [name, type] : {std::pair{"echo", 20}, std::pair{"other", 30}}) {
            collectors.push_back({{"name", name},
                                  {"version", ">=1.0.0"},
                                  {"configuration", {{"mode", "echo"}, {"gun", kGun}}},
                                  {"events", {{{"dwControl", 230}, {"dwEventType", type}}}}});
        }
        Utils::SaveJsonFile(config, {{"collectors", collectors}});
        auto manager = std::make_shared<FaultyManager>(installed.manager);
        manager->fault = row.fault;
        std::atomic<bool> hookArmed{false};
        std::atomic<int> starts{0};
        std::atomic<int> finishes{0};
        const auto start = [&] {
            ++starts;
            if (hookArmed.exchange(false)) row.fault();
            StartAThread();
        };
        Outcomes outcomes;
        auto module = MakeModule(config, installed, outcomes, manager, start, [&] { ++finishes; });

        (row.inStartHook ? hookArmed : manager->armed) = true;
        module->Process(Event(230, 20));
        ASSERT_TRUE(outcomes.WaitFor(1, 5s));
        EXPECT_EQ(outcomes.Seen()[0].rfind("failed 230/20: ", 0), 0u) << outcomes.Seen()[0];

        module->Process(Event(230, 20));
        module->Process(Event(230, 30));
        ASSERT_TRUE(outcomes.WaitFor(3, 5s)) << outcomes.Seen().size() << " outcomes";
        module->Process(Event(251, 0));
        module->Process(Event(252, 0));
        module->Process(Event(230, 30));
        module->Process(Event(230, 20));
        ASSERT_TRUE(outcomes.WaitFor(5, 5s)) << outcomes.Seen().size() << " outcomes";
        module.reset();
        const std::vector<std::string> seen = outcomes.Seen();
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
                  (std::vector<std::string>{"done 230/20", "done 230/30", "done 230/30", "done 230/20"}));
        EXPECT_EQ(installed.connectivity->HttpPublished().size(), 4u);
        EXPECT_EQ(starts, 5);
        EXPECT_EQ(finishes, 5);
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }
}

// A throw out of one run of an item's list (here the system status check) is reported for that run;
// the next collector of the item still runs.
TEST_F(TelemetryModuleTest, AThrowCostsOneRunOfTheListNotTheRest) {
    struct ThrowingOnce : BusyChecker {
        using BusyChecker::BusyChecker;
        bool IsFullScreenD3DRunning() override {
            if (!thrown.exchange(true)) throw std::bad_alloc();
            return false;
        }
        std::atomic<bool> thrown{false};
    };
    std::ofstream(scratch() / kSystemStatusConfigFileName) << "{}";
    auto checker = std::make_shared<ThrowingOnce>(scratch() / kSystemStatusConfigFileName);
    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
    auto module = Make({{"collectors", {Entry("first", daily), Entry("second", daily)}}}, checker);
    module->Process(Event(230, 20));
    ASSERT_TRUE(journal.WaitCallbacks(2));
    const auto done = Done();
    EXPECT_NE(done[0].first.find("bad_alloc"), std::string::npos) << done[0].first;
    EXPECT_EQ(done[1], (std::pair<std::string, uint32_t>{"", 230}));
    EXPECT_EQ(Runs(), std::vector<std::string>{"second:230"});
}

// A worker whose thread cannot be made at the start or at a resume is logged and started again (by the
// module's own retry, or by the next event); what was held and what comes later all runs.
TEST_F(TelemetryModuleTest, AWorkerThatCannotBeStartedIsStartedAgain) {
    const auto path = scratch() / kTelemetryConfigFileName;
    Utils::SaveJsonFile(path, {{"collectors", {Entry("daily", {{{"dwControl", 230}, {"dwEventType", 20}}})}}});
    const auto make = [&](bool failAtStart) {
        TelemetryModule::Environment env;
        // The collectors are made just before the worker starts: the next thread made is the worker's.
        env.makeCollector = [this, failAtStart](const json& entry) {
            if (failAtStart) zelko::testing::FailNextThreadCreations(1);
            return std::make_shared<FakeCollector>(entry, journal);
        };
        return std::make_unique<TelemetryModule>(
            path, std::make_shared<zelko::testing::FakeConnectivity>(), std::make_shared<NullPluginManager>(),
            [this](TelemetryEvent item) { journal.Callback("", item.Type.dwControl); },
            [this](Error error, TelemetryEvent item) { journal.Callback(error.what(), item.Type.dwControl); },
            nullptr, nullptr, nullptr, nullptr, true, false, std::move(env));
    };
    const std::string failed = "TelemetryModule could not start its worker: ";
    {
        SCOPED_TRACE("at the start, started again by the module");
        zelko::testing::LogCapture log;
        std::unique_ptr<TelemetryModule> module;
        ASSERT_NO_THROW(module = make(true));
        EXPECT_TRUE(log.Contains(logging::error, failed));
        EXPECT_FALSE(module->IsRunning());
        ASSERT_TRUE(log.WaitFor(logging::info, "TelemetryModule starts its worker again", 1, 5s));
        for (int i = 0; i < 3; ++i) module->Process(Event(230, 20));
        ASSERT_TRUE(journal.WaitCallbacks(3));
        EXPECT_TRUE(module->IsRunning());
    }
    {
        // The 252 is itself the next event: queued after the failed resume, it starts the worker again.
        SCOPED_TRACE("at a resume, started again by the next event");
        journal.done.clear();
        zelko::testing::LogCapture log;
        auto module = make(false);
        module->Process(Event(251, 0));
        for (int i = 0; i < 3; ++i) module->Process(Event(230, 20));
        zelko::testing::FailNextThreadCreations(1);
        EXPECT_NO_THROW(module->Process(Event(252, 0)));
        EXPECT_TRUE(log.Contains(logging::error, failed));
        EXPECT_TRUE(log.Contains(logging::info, "TelemetryModule starts its worker again"));
        ASSERT_TRUE(journal.WaitCallbacks(3));
        for (int i = 0; i < 3; ++i) module->Process(Event(230, 20));
        ASSERT_TRUE(journal.WaitCallbacks(6));
        EXPECT_TRUE(module->IsRunning());
        Drain(*module);
        module.reset();
        EXPECT_EQ(Done().size(), 7u);
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }
}

// A suspend halts a worker held in a run outside its plug-in; the resume cannot make a thread for the
// next one, nor can its immediate retry. The next suspend still ends within its bound, and a stop
// behind it keeps the queue at once, before that run ends.
TEST_F(TelemetryModuleTest, ASuspendAfterTwoFailedResumeStartsEndsWithinItsBound) {
    const json config = {{"collectors",
                          {Entry("slow", {{{"dwControl", 13}}}),
                           Entry("daily", {{{"dwControl", 230}, {"dwEventType", 20}}})}}};
    auto module = Make(config);
    const auto release = [&] {
        std::lock_guard guard(journal.lock);
        journal.holdSlow = false;
        journal.changed.notify_all();
    };
    journal.holdSlow = true;
    module->Process(Event(13, 18));
    {
        std::unique_lock guard(journal.lock);
        ASSERT_TRUE(journal.changed.wait_for(guard, 5s, [&] { return !journal.runs.empty(); }));
    }
    module->Process(Event(251, 0));
    // Queued while suspended: no retry of a start.
    for (int i = 0; i < 3; ++i) module->Process(Event(230, 20));
    zelko::testing::LogCapture log;
    const int failedBefore = zelko::testing::FailedThreadCreations();
    zelko::testing::FailNextThreadCreations(2);
    module->Process(Event(252, 0));
    ASSERT_EQ(zelko::testing::FailedThreadCreations() - failedBefore, 2);
    ASSERT_EQ(log.Count(logging::error, "TelemetryModule could not start its worker: "), 2);

    const auto start = std::chrono::steady_clock::now();
    auto suspend = std::async(std::launch::async, [&] { module->Process(Event(251, 0)); });
    const bool suspended = suspend.wait_for(1500ms) == std::future_status::ready;
    auto stop = std::async(std::launch::async, [&] { module->Stop(); });
    const bool kept =
        log.WaitFor(logging::info, "TelemetryModule::Stop kept 3 of 3 queued collector runs", 1, 1s);
    const auto keptRuns = TelemetryModule::PostponedRuns();
    release();
    ASSERT_EQ(suspend.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(suspended) << "the suspend took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()
                           << " ms";
    EXPECT_TRUE(kept);
    // On disk since the suspend held them.
    EXPECT_EQ(keptRuns, (std::vector<std::pair<std::string, std::string>>(3, {"daily", "suspend"})));
    module.reset();
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 3u);
}

// Events that come while the worker waits for its planned start try it again without planning
// another: the planned one goes on with its own back-off.
TEST_F(TelemetryModuleTest, EventsWhileTheWorkerWaitsForItsStartPlanNoOtherStart) {
    zelko::testing::LogCapture log;
    const std::string failed = "TelemetryModule could not start its worker: ";
    const auto path = scratch() / kTelemetryConfigFileName;
    Utils::SaveJsonFile(path,
                        {{"collectors", {Entry("daily", {{{"dwControl", 230}, {"dwEventType", 20}}})}}});
    TelemetryModule::Environment env;
    env.makeCollector = [this](const json& entry) {
        // The worker's start, the three events' retries and the first planned start.
        zelko::testing::FailNextThreadCreations(5);
        return std::make_shared<FakeCollector>(entry, journal);
    };
    auto module = std::make_unique<TelemetryModule>(
        path, std::make_shared<zelko::testing::FakeConnectivity>(), std::make_shared<NullPluginManager>(),
        [this](TelemetryEvent item) { journal.Callback("", item.Type.dwControl); },
        [this](Error error, TelemetryEvent item) { journal.Callback(error.what(), item.Type.dwControl); },
        nullptr, nullptr, nullptr, nullptr, true, false, std::move(env));
    for (int i = 0; i < 3; ++i) module->Process(Event(230, 20));
    ASSERT_TRUE(journal.WaitCallbacks(3));
    EXPECT_TRUE(module->IsRunning());
    EXPECT_EQ(Runs(), std::vector<std::string>(3, "daily:230"));
    // What each failure said would come next: the planned start's back-off steps once per planned
    // start, not once per event.
    const std::string prefix = "; it is started again at the next event or ";
    std::vector<std::string> next;
    for (const auto& [severity, message] : log.Lines()) {
        if (severity != logging::error || message.rfind(failed, 0) != 0) continue;
        const size_t at = message.find(prefix);
        next.push_back(at == std::string::npos ? message : message.substr(at));
    }
    EXPECT_EQ(next, (std::vector<std::string>{prefix + "in 1 s", prefix + "at its planned start",
                                              prefix + "at its planned start",
                                              prefix + "at its planned start", prefix + "in 2 s"}));
}

// A resume while the worker a suspend halted is at its very end (held there by the test): that end
// does not clear `running` for the new worker, a second 252 starts no other worker, and the next
// suspend takes the new worker's run in progress from its executor.
TEST_F(TelemetryModuleTest, AResumeAndAnOldWorkersEndLeaveOneWorkerThatTheNextSuspendHalts) {
    const InstalledPlugins installed = InstallPlugins(scratch(), false, {"hanger"});
    const fs::path release = installed.root / "release";
    const fs::path runs = installed.root / "runs";
    const fs::path config = SaveHangerConfig(installed, release, runs);
    // Declared before the module, whose workers call the hook until it is gone.
    std::mutex lock;
    std::condition_variable changed;
    bool atEnd = false;
    bool letGo = false;
    Outcomes outcomes;
    zelko::testing::LogCapture log;
    auto module = MakeModule(config, installed, outcomes);
    module->SetWorkerEndHook([&] {
        std::unique_lock guard(lock);
        if (atEnd) return;
        atEnd = true;
        changed.notify_all();
        // Bounded, so a failing test still ends.
        changed.wait_for(guard, 5s, [&] { return letGo; });
    });
    module->Process(Event(251, 0));
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return atEnd; }));
    }
    auto resume = std::async(std::launch::async, [&] { module->Process(Event(252, 0)); });
    ASSERT_TRUE(log.WaitFor(logging::info, "TelemetryModule::Resume", 1, 5s));
    // Time for a resume that is not ordered with that end to get past it.
    resume.wait_for(200ms);
    {
        std::lock_guard guard(lock);
        letGo = true;
        changed.notify_all();
    }
    ASSERT_EQ(resume.wait_for(5s), std::future_status::ready);

    module->Process(Event(230, 20));
    {
        // The new worker is in the plug-in: it waited for the old one to end first.
        std::ifstream signal(installed.ready);
        ASSERT_EQ(signal.get(), 'r');
    }
    EXPECT_TRUE(module->IsRunning());
    module->Process(Event(252, 0));
    EXPECT_EQ(log.Count(logging::info, "TelemetryModule::loop started again"), 1);

    const auto start = std::chrono::steady_clock::now();
    module->Process(Event(251, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(WaitUntil([] { return Executors() == 0; }, 3s)) << Executors() << " executors";
    EXPECT_TRUE(outcomes.Seen().empty());

    std::ofstream(release).put('x');
    module->Process(Event(252, 0));
    ASSERT_TRUE(outcomes.WaitFor(1, 5s));
    module.reset();
    EXPECT_EQ(outcomes.Seen(), std::vector<std::string>{"done 230/20"});
    EXPECT_EQ(installed.connectivity->HttpPublished().size(), 1u);
    EXPECT_EQ(log.Count(logging::info, "TelemetryModule::loop started again"), 2);
    std::ifstream journal(runs);
    size_t lines = 0;
    for (std::string line; std::getline(journal, line);) ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

}  // namespace
}  // namespace zelko::plenar::agent::test
