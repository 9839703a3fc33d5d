// A run that cannot be written where it was to wait, the disk being full: a run kept on disk keeps its
// record until what replaces it is written, a new one waits in memory for its gate, and the failure
// says what becomes of it. The gate's runs and the queue's each have their own cap on disk.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/run_stop.h"
#include "platform/full_disk.h"
#include "telemetry/publish_window.h"
#include "telemetry/resend_record.h"
#include "telemetry/system_status_checker.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using Kept = std::pair<std::string, std::string>;

// A run on disk, held by a suspend or postponed by a gate, meets each gate with its folder full at
// the resume or the replay: nothing is removed, the failure is logged and no save is claimed; the
// record then goes as any postponed run.
TEST_F(TelemetryModuleTest, AKeptRunKeepsItsRecordWhenItsNextCannotBeWrittenAtAnyGate) {
    struct Row {
        const char* gate;
        bool cpu;
        bool game;
        bool spread;  // the spreading interval postpones it ("time")
        const char* kept;  // "suspend": held, then resumed (252); else postponed, then replayed (216)
    };
    // The plug-in runs, without the stops the suspend asks for.
    const auto pluginRuns = [this] {
        std::vector<std::string> runs;
        for (auto& run : Runs()) {
            if (!run.starts_with("stop:")) runs.push_back(std::move(run));
        }
        return runs;
    };
    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
    Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
    for (const Row row : {Row{"cpu", true, false, false, "suspend"}, Row{"game", false, true, false, "suspend"},
                          Row{"time", false, false, true, "suspend"}, Row{"cpu", true, false, false, "cpu"},
                          Row{"game", false, true, false, "game"}}) {
        SCOPED_TRACE(std::string(row.gate) + " " + row.kept);
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
        json config = {{"collectors", {Entry("a", daily)}}};
        if (row.spread) config["spread_collectors"] = true;
        auto module = Make(config, checker);
        const bool held = std::string(row.kept) == "suspend";
        checker->cpu = row.cpu && !held;
        checker->game = row.game && !held;
        if (held) module->Process(Event(251, 0));
        module->Process(Event(230, 20));
        if (!held) Drain(*module);
        ASSERT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", row.kept)});

        checker->cpu = row.cpu;
        checker->game = row.game;
        {
            zelko::testing::LogCapture log;
            const platform::ScopedFullDisk full(PostponedFolder());
            module->Process(Event(held ? 252 : 216, 0));
            Drain(*module);
            EXPECT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", row.kept)});
            EXPECT_TRUE(log.Contains(logging::error, "File could not be written"));
            EXPECT_TRUE(log.Contains(logging::warning, "SavePostponed failed for plugin a"));
            EXPECT_FALSE(log.Contains(logging::info, "Postponed data saved"));
        }
        EXPECT_TRUE(pluginRuns().empty());

        // With room and open gates, the next pass takes the record left and runs it once.
        checker->cpu = false;
        checker->game = false;
        module->Process(Event(216, 0));
        Drain(*module);
        EXPECT_EQ(pluginRuns(), std::vector<std::string>{"a:230"});
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
        module.reset();
    }
}

// A plug-in that uploads one element.
struct UploadingManager : NullPluginManager {
    plugin::DynamicBufferResult ExecutePlugin(const char*, const char*, const char*&,
                                              const plugin::PluginExecutionPolicy&, plugin::IPluginExecutor*,
                                              plugin::IValidator*) override {
        const std::string output = json{{"upload", {{{"gun", "g"}, {"data", {{"k", 1}}}}}}}.dump();
        std::vector<char> bytes(output.begin(), output.end());
        bytes.push_back('\0');
        return plugin::DynamicBufferResult(std::move(bytes));
    }
    Error GetPluginDescription(const char* name, const char*, plugin::PluginDescriptionResult& result,
                               plugin::IValidator*) override {
        result.isLoaded = true;
        result.isSignatureValid = true;
        result.name = name;
        result.version = "1.0.0";
        return {};
    }
};

// A module over real collectors whose plug-in uploads one element, on a connectivity the test answers.
struct UploadingModule {
    UploadingModule(Journal& journal, const fs::path& scratch) : journal(journal) {
        connectivity->SetConsent(true);
        Utils::SaveJsonFile(scratch / kSystemStatusConfigFileName, json::object());
        checker = std::make_shared<BusyChecker>(scratch / kSystemStatusConfigFileName);
        config = scratch / kTelemetryConfigFileName;
        Utils::SaveJsonFile(config,
                            {{"collectors", {Entry("a", {{{"dwControl", 230}, {"dwEventType", 20}}})}}});
    }
    std::unique_ptr<TelemetryModule> Make() {
        TelemetryModule::Environment env;
        env.makeCollector = [this](const json& entry) {
            return std::make_shared<Collector>(entry, connectivity, manager, nullptr, nullptr, crypto, true);
        };
        env.makeCustomCollector = [this] {
            return std::make_shared<Collector>(connectivity, manager, nullptr, nullptr, crypto, true);
        };
        return std::make_unique<TelemetryModule>(
            config, connectivity, manager,
            [this](TelemetryEvent item) { journal.Callback("", item.Type.dwControl); },
            [this](Error error, TelemetryEvent item) { journal.Callback(error.what(), item.Type.dwControl); },
            nullptr, nullptr, checker, crypto, true, false, env);
    }

    std::shared_ptr<zelko::testing::FakeConnectivity> connectivity =
        std::make_shared<zelko::testing::FakeConnectivity>();
    std::shared_ptr<plugin::IPluginManager> manager = std::make_shared<UploadingManager>();
    std::shared_ptr<crypto::Cryptography> crypto = std::make_shared<crypto::Cryptography>("SNR0001");
    std::shared_ptr<BusyChecker> checker;
    fs::path config;
    Journal& journal;
};

size_t ResendRecords() {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ResendFolder(), ec)) count += entry.is_regular_file();
    return count;
}

shared::iot::IoTResult Refused() {
    shared::iot::IoTResult refused;
    refused.httpCode = 500;
    return refused;
}

// A publish held until the test releases it, then answered with the given result.
class HeldPublish {
  public:
    HeldPublish(zelko::testing::FakeConnectivity& connectivity, shared::iot::IoTResult result) {
        connectivity.SetPubByHttp([this, result](const std::string&, const std::string&) {
            std::unique_lock guard(lock_);
            publishing_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
            return result;
        });
    }
    bool WaitUntilPublishing() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return publishing_; });
    }
    void Release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool publishing_ = false;
    bool released_ = false;
};

// A postponed run replayed while the cloud refuses it: its record goes once the run is kept for
// resend, and stays when the resend folder is full as well.
TEST_F(TelemetryModuleTest, AReplayedRunKeepsItsRecordWhenItCanBeNeitherSentNorKeptForResend) {
    UploadingModule stores(journal, scratch());
    auto module = stores.Make();
    stores.connectivity->SetPubByHttpResult(Refused());
    stores.checker->cpu = true;
    module->Process(Event(230, 20));
    Drain(*module);
    ASSERT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", "cpu")});
    stores.checker->cpu = false;
    {
        zelko::testing::LogCapture log;
        const platform::ScopedFullDisk full(ResendFolder());
        module->Process(Event(216, 0));
        Drain(*module);
        EXPECT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", "cpu")});
        EXPECT_TRUE(log.Contains(logging::warning, "Collector SaveJsonFile failed with exception for plugin a"));
        EXPECT_TRUE(log.Contains(logging::warning, "stays for a later pass"));
    }
    EXPECT_EQ(ResendRecords(), 0u);
    EXPECT_EQ(stores.connectivity->PublishCalls(), 1);

    // With room, the refused run is kept for resend and its record goes.
    module->Process(Event(216, 0));
    Drain(*module);
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    EXPECT_EQ(ResendRecords(), 1u);
    EXPECT_EQ(stores.connectivity->PublishCalls(), 2);
}

// New runs meet a closed gate while the Postponed folder is full: each waits in memory, meets its gate
// again at each pass (written once the disk is freed) and runs once when the gate opens.
TEST_F(TelemetryModuleTest, NewRunsAClosedGateCannotWriteWaitInMemoryAndRunOnce) {
    Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
    for (const std::string gate : {"cpu", "game"}) {
        SCOPED_TRACE(gate);
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        journal.types.clear();
        auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
        auto module =
            Make({{"collectors", {Entry("a", {{{"dwControl", 13}, {"dwEventType", -1}}})}}}, checker);
        std::atomic<bool>& closed = gate == "cpu" ? checker->cpu : checker->game;
        closed = true;
        {
            zelko::testing::LogCapture log;
            const platform::ScopedFullDisk full(PostponedFolder());
            for (uint32_t i = 1; i <= 3; ++i) module->Process(Event(13, i));
            Drain(*module);
            // The line names what it knows of the plug-in, which has not run yet, and the run's fate.
            EXPECT_EQ(log.Count(logging::warning,
                                "SavePostponed failed for plugin a version not yet known (>=1.0.0)"),
                      3);
            EXPECT_EQ(
                log.Count(logging::warning, "(" + gate + "): the run waits in memory to meet its gate again"),
                3);
            // The gate still closed, the disk still full: they wait on.
            module->Process(Event(216, 0));
            Drain(*module);
            EXPECT_EQ(
                log.Count(logging::warning, "(" + gate + "): the run waits in memory to meet its gate again"),
                6);
        }
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
        EXPECT_TRUE(Runs().empty());
        module->Process(Event(216, 0));
        Drain(*module);
        EXPECT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>(3, Kept("a", gate)));

        closed = false;
        for (int pass = 0; pass < 2; ++pass) {
            module->Process(Event(216, 0));
            Drain(*module);
        }
        EXPECT_EQ(Runs(), std::vector<std::string>(3, "a:13"));
        {
            std::lock_guard guard(journal.lock);
            EXPECT_EQ(journal.types, (std::vector<uint32_t>{1, 2, 3}));
        }
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    }
}

// A new run whose publish is refused while the resend folder is full stays in the agent and goes out
// once at the next pass, and the failure's closing line says so.
TEST_F(TelemetryModuleTest, ANewRunNeitherSentNorKeptForResendWaitsInMemoryAndGoesOutOnce) {
    UploadingModule stores(journal, scratch());
    auto module = stores.Make();
    stores.connectivity->SetPubByHttpResult(Refused());
    {
        zelko::testing::LogCapture log;
        const platform::ScopedFullDisk full(ResendFolder());
        module->Process(Event(230, 20));
        Drain(*module);
        EXPECT_TRUE(
            log.Contains(logging::warning, "Collector SaveJsonFile failed with exception for plugin a"));
        EXPECT_TRUE(log.Contains(
            logging::warning,
            "the run of collector a could be neither sent nor kept for resend: the run waits in memory"));
    }
    EXPECT_TRUE(stores.connectivity->Sent().empty());
    EXPECT_EQ(ResendRecords(), 0u);

    stores.connectivity->SetPubByHttpResult({});
    zelko::testing::LogCapture log;
    for (int pass = 0; pass < 2; ++pass) {
        module->Process(Event(216, 0));
        Drain(*module);
    }
    EXPECT_EQ(stores.connectivity->Sent().size(), 1u);
    EXPECT_EQ(stores.connectivity->PublishCalls(), 2);
    // The failure is said to have ended, once, with its count.
    EXPECT_EQ(log.Count(logging::info,
                        "TelemetryModule: collector runs are sent or kept for resend again (the run waits in "
                        "memory to meet its gate again) after 1 failure"),
              1);
    EXPECT_EQ(ResendRecords(), 0u);
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

// A full disk that ends while nothing more is written there is looked at again: its end is said once,
// with its count, and the stop says no failure under way. Each folder: the gate's runs waiting in
// memory (Postponed) and the runs refused by the cloud (Resend).
TEST_F(TelemetryModuleTest, AFullDiskThatEndsIsSaidToEndThoughNothingMoreIsWrittenThere) {
    const std::string quoted = [](const fs::path& folder) {
        return "\"" + folder.string() + "\"";
    }(PostponedFolder());
    {
        SCOPED_TRACE("postponed");
        Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
        auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
        auto module =
            Make({{"collectors", {Entry("a", {{{"dwControl", 13}, {"dwEventType", -1}}})}}}, checker);
        checker->cpu = true;
        zelko::testing::LogCapture log;
        {
            const platform::ScopedFullDisk full(PostponedFolder());
            for (uint32_t i = 1; i <= 3; ++i) module->Process(Event(13, i));
            Drain(*module);
            ASSERT_EQ(log.Count(logging::warning, "SavePostponed failed for plugin a"), 3);
        }
        const std::string ended = "SavePostponed writes runs again in " + quoted;
        EXPECT_TRUE(log.WaitFor(logging::info, ended, 1, std::chrono::seconds(20)));
        EXPECT_TRUE(log.Contains(logging::info, "after 3 failures"));
        log.Clear();
        module->Stop();
        EXPECT_EQ(log.Count(logging::info, ended), 0);
        EXPECT_FALSE(log.Contains(logging::warning, "SavePostponed failed"));
        EXPECT_FALSE(log.Contains(logging::error, "File could not be written"));
    }
    {
        SCOPED_TRACE("resend");
        UploadingModule stores(journal, scratch());
        auto module = stores.Make();
        stores.connectivity->SetPubByHttpResult(Refused());
        zelko::testing::LogCapture log;
        {
            const platform::ScopedFullDisk full(ResendFolder());
            for (int i = 0; i < 3; ++i) {
                module->Process(Event(230, 20));
                Drain(*module);
            }
        }
        const int failures =
            log.Count(logging::warning, "Collector SaveJsonFile failed with exception for plugin a");
        ASSERT_GE(failures, 3);
        const std::string ended = "Collector SaveJsonFile saves data for resend again in \"" +
                                  ResendFolder().string() + "\" after " + std::to_string(failures) +
                                  " failures";
        EXPECT_TRUE(log.WaitFor(logging::info, ended, 1, std::chrono::seconds(20)));
        log.Clear();
        module->Stop();
        EXPECT_FALSE(log.Contains(logging::warning, "Collector SaveJsonFile failed"));
    }
}

// A stop cuts the publish of a run past its plug-in, and the cloud then refuses it while the resend
// folder is full: a replayed run keeps its record, a new one is kept as the stop keeps its queue; the
// next start sends it once.
TEST_F(TelemetryModuleTest, ARunAStopCutsInItsPublishIsKeptWhenTheResendFolderIsFull) {
    for (const bool replayed : {true, false}) {
        SCOPED_TRACE(replayed ? "replayed" : "new");
        fs::remove_all(PostponedFolder());
        UploadingModule stores(journal, scratch());
        auto module = stores.Make();
        if (replayed) {
            stores.checker->cpu = true;
            module->Process(Event(230, 20));
            Drain(*module);
            ASSERT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", "cpu")});
            stores.checker->cpu = false;
        }
        HeldPublish held(*stores.connectivity, Refused());
        module->Process(replayed ? Event(216, 0) : Event(230, 20));
        ASSERT_TRUE(held.WaitUntilPublishing());
        {
            zelko::testing::LogCapture log;
            const platform::ScopedFullDisk full(ResendFolder());
            module->KeepForStop();
            held.Release();
            EXPECT_TRUE(
                log.WaitFor(logging::warning, "Collector SaveJsonFile failed with exception for plugin a"));
            // What the worker does with the run once its publish is answered, before the stop waits for it.
            EXPECT_TRUE(
                replayed ? log.WaitFor(logging::warning, "stays for a later pass")
                         : log.WaitFor(logging::info, "TelemetryModule::Stop kept the run of collector a"));
            module.reset();
            EXPECT_FALSE(log.Contains(logging::warning, "leaves the worker behind"));
        }
        EXPECT_EQ(ResendRecords(), 0u);
        EXPECT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", replayed ? "cpu" : "stop")});

        stores.connectivity->SetPubByHttpResult({});
        const size_t sent = stores.connectivity->Sent().size();
        module = stores.Make();
        module->Process(Event(replayed ? 216 : 215, 0));
        Drain(*module);
        EXPECT_EQ(stores.connectivity->Sent().size(), sent + 1);
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
        module.reset();
    }
}

// The runs a walk replays from disk keep several publishes in flight; each record goes once its publish
// is settled. One the cloud refuses in the middle of the window is kept for resend (and reported), and
// the runs after it go on.
TEST_F(TelemetryModuleTest, ReplayedRunsPublishSideBySideAndARefusedOneIsKeptForResend) {
    fs::remove_all(PostponedFolder());
    fs::remove_all(ResendFolder());
    UploadingModule stores(journal, scratch());
    auto module = stores.Make();
    constexpr int kRuns = 20;
    stores.checker->cpu = true;
    for (int i = 0; i < kRuns; ++i) module->Process(Event(230, 20));
    Drain(*module);
    ASSERT_EQ(TelemetryModule::PostponedRuns().size(), static_cast<size_t>(kRuns));
    stores.checker->cpu = false;
    std::mutex lock;
    std::condition_variable changed;
    int inFlight = 0;
    int most = 0;
    int calls = 0;
    stores.connectivity->SetPubByHttp([&](const std::string&, const std::string&) {
        std::unique_lock held(lock);
        most = std::max(most, ++inFlight);
        const bool refused = ++calls == 5;
        changed.notify_all();
        // A late answer: until another publish is under way beside it (not long, for the first).
        changed.wait_for(held, std::chrono::milliseconds(50), [&] { return inFlight > 1; });
        --inFlight;
        return refused ? Refused() : shared::iot::IoTResult{};
    });
    module->Process(Event(216, 0));
    Drain(*module);
    EXPECT_GT(most, 1);
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    EXPECT_EQ(stores.connectivity->Sent().size(), static_cast<size_t>(kRuns - 1));
    EXPECT_EQ(ResendRecords(), 1u);
    // Its later walks publish through the locals above: it goes before they do.
    module.reset();
    std::lock_guard held(journal.lock);
    EXPECT_EQ(std::count_if(journal.done.begin(), journal.done.end(),
                            [](const auto& done) { return done.first.find("\"http_code\":500") != std::string::npos; }),
              1);
}

// The service's stop in the middle of a replay, a window of publishes in flight and the worker's run in
// hand taken with the queue: no publish starts after the stop, those in flight are answered and the
// records of their runs go, and the runs not sent keep theirs for the next start, none as a resend
// record.
TEST_F(TelemetryModuleTest, AStopInTheMiddleOfAWindowSettlesWhatWasInFlightAndKeepsTheRest) {
    fs::remove_all(PostponedFolder());
    fs::remove_all(ResendFolder());
    UploadingModule stores(journal, scratch());
    auto module = stores.Make();
    constexpr size_t kRuns = 20;
    stores.checker->cpu = true;
    for (size_t i = 0; i < kRuns; ++i) module->Process(Event(230, 20));
    Drain(*module);
    ASSERT_EQ(TelemetryModule::PostponedRuns().size(), kRuns);
    stores.checker->cpu = false;
    std::mutex lock;
    std::condition_variable changed;
    size_t inFlight = 0;
    size_t afterTheStop = 0;
    bool answer = false;
    stores.connectivity->SetPubByHttp([&](const std::string&, const std::string&) {
        std::unique_lock held(lock);
        // As the connectivity does: no request starts after the run's stop.
        if (foundation::RunStopping()) {
            ++afterTheStop;
            return Refused();
        }
        ++inFlight;
        changed.notify_all();
        changed.wait(held, [&] { return answer; });
        return shared::iot::IoTResult{};
    });
    const auto answerAll = [&] {
        std::lock_guard held(lock);
        answer = true;
        changed.notify_all();
    };
    module->Process(Event(216, 0));
    {
        std::unique_lock held(lock);
        const bool full =
            changed.wait_for(held, std::chrono::seconds(5), [&] { return inFlight == kBacklogPublishWindow; });
        if (!full) {
            held.unlock();
            answerAll();
            module.reset();
            FAIL() << inFlight << " publishes in flight";
        }
    }
    foundation::TriggerRunStop();
    module->KeepForStop();
    answerAll();
    module.reset();
    foundation::BeginRun();
    EXPECT_EQ(afterTheStop, 0u);
    EXPECT_EQ(stores.connectivity->Sent().size(), kBacklogPublishWindow);
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), kRuns - kBacklogPublishWindow);
    EXPECT_EQ(ResendRecords(), 0u);
}

// A run past its plug-in when the service's stop takes the queue is still the worker's to send: however
// long the queue took to keep, the teardown gives the worker its whole wait to end the publish.
TEST_F(TelemetryModuleTest, ARunPastItsPluginWhenTheStopKeepsTheQueueHasTheWholeWaitToEndItsPublish) {
    UploadingModule stores(journal, scratch());
    auto module = stores.Make();
    HeldPublish held(*stores.connectivity, shared::iot::IoTResult{});
    module->Process(Event(230, 20));
    ASSERT_TRUE(held.WaitUntilPublishing());
    module->KeepForStop();
    // The time a slow keep takes.
    std::this_thread::sleep_for(kStopWorkerWait);
    zelko::testing::LogCapture log;
    std::thread destroy([&] { module.reset(); });
    EXPECT_TRUE(log.WaitFor(logging::info, "TelemetryModule::Stop", 1, std::chrono::seconds(5)));
    // Past the least wait, within the whole one.
    std::this_thread::sleep_for(kStopWorkerWait / 2);
    held.Release();
    destroy.join();
    EXPECT_FALSE(log.Contains(logging::warning, "leaves the worker behind"));
    EXPECT_EQ(stores.connectivity->Sent().size(), 1u);
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

// A gate that closes while the queue's records on disk pass the gate's cap (a flood's spill, here a
// stand-in of that size) writes its runs as usual: the gate's cap counts the gate's records only.
TEST_F(TelemetryModuleTest, AGateClosingWhileTheQueuesRecordsPassItsCapWritesItsRuns) {
    Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
    auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
    auto module = Make({{"collectors", {Entry("a", {{{"dwControl", 13}, {"dwEventType", -1}}})}}}, checker);
    fs::create_directories(PostponedFolder());
    const auto queued = PostponedFolder() / "queued_system_2026-01-01-00-00-00-0000000_1.ppnd";
    std::ofstream(queued).close();
    fs::resize_file(queued, kPostponedFolderCap + 1);
    checker->cpu = true;
    zelko::testing::LogCapture log;
    for (uint32_t i = 1; i <= 3; ++i) module->Process(Event(13, i));
    Drain(*module);
    EXPECT_FALSE(log.Contains(logging::warning, "storage overflow"));
    const auto runs = TelemetryModule::PostponedRuns();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), Kept("a", "cpu")), 3);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
