// The installer's download and signature check, and the keeping of an installed job's services.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>

#include "config/config_service.h"
#include "jobs/install_component.h"
#include "jobs/windows_paths.h"
#include "outside/http/http_errors.h"
#include "outside/plugin_manager/validator.h"
#include "platform/clock.h"
#include "platform/service_control.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

using nlohmann::json;
using shared::error::Error;
using shared::error::ErrorCategory;
using std::chrono::milliseconds;

// Stands in for the plugin validator by handing out scripted results in order, so a test fixes
// what each try of a signature check sees; the cases read 0 as a pass.
class ScriptedValidator : public shared::plugin::IValidator {
  public:
    // Keeps a pointer to the caller's vector, not a copy, so that vector must outlive the
    // validator, and each call consumes one result from it.
    explicit ScriptedValidator(std::vector<int32_t>* results) : results_(results) {}
    int32_t ValidateFile(const char*) override {
        // Once the script is used up, every further try gets 3, a non-zero result, so a check that
        // retries more often than scripted still sees failures.
        if (results_->empty()) return 3;
        int32_t result = results_->front();
        // The front entry is removed so the next call gets the next scripted result.
        results_->erase(results_->begin());
        return result;
    }

  private:
    std::vector<int32_t>* results_;
};

// Services by name: their state, what a query or a start of them does.
class FakeServiceHost : public ServiceHost {
  public:
    // Maps a service name to its state; a name missing from the map makes QueryService answer
    // Step::Service with code 1060 and state 0.
    std::map<std::string, uint32_t> states;
    std::vector<std::string> started;
    Query failure;  // used when failure.failed is not Ok
    // Returned by every StartService call, so one value applies to all starts.
    uint32_t startError = 0;
    Query QueryService(const std::string& name) override {
        // Passes run on the job's monitor task, so queries can come from another thread than the
        // test body; the same mutex guards every member the fake reads or writes.
        std::lock_guard lock(mutex);
        // A set failure overrides every query, whatever the name, so one value makes all services
        // unreadable.
        if (failure.failed != Step::Ok) return failure;
        auto it = states.find(name);
        if (it == states.end()) return {Step::Service, 1060, 0};
        return {Step::Ok, 0, it->second};
    }
    uint32_t StartService(const std::string& name) override {
        std::lock_guard lock(mutex);
        // Each start attempt is recorded before startError is returned, so a failed start is still
        // counted in started.
        started.push_back(name);
        return startError;
    }
    std::mutex mutex;
};

// Each test gets a temporary system root with a config file and an "installed" marker in its
// scratch folder, plus a fake clock, a fake service host and recorders for the reruns the job asks
// for.
class InstallKeepingTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        // An empty JSON object is enough for the job's configuration file to load.
        std::ofstream(scratch() / "install-component.json") << "{}";
        // The file check in Make's validationParams looks for this file; deleting it is how a test
        // makes the installation stop verifying.
        std::ofstream(scratch() / "installed") << "x";
    }
    // A null services argument leaves the "services" key out of validationParams, the same as a
    // document that names none.
    std::unique_ptr<InstallComponent> Make(const json& services = json()) {
        auto job = std::make_unique<InstallComponent>(
            (scratch() / "install-component.json").string(), configService, "k", nullptr,
            [this](bool, milliseconds delay, std::string) {
                std::lock_guard lock(mutex);
                processReruns.push_back(delay.count());
            },
            nullptr, nullptr,
            [this](bool, int32_t minutes, std::string) {
                std::lock_guard lock(mutex);
                monitorReruns.push_back(minutes);
                cv.notify_all();
            },
            json::object(), "C:\\A\\a.exe");
        // Service queries and starts go to the fake host, so the tests set service states through
        // host->states.
        job->serviceHost = host;
        // Deleting the scheduled task is a no-op here, so no real task is ever touched.
        job->actions.deleteTask = [](const std::string&) {};
        job->validationParams = {{"files", {{{"path", (scratch() / "installed").string()}}}}};
        if (!services.is_null()) job->validationParams["services"] = services;
        // Only names already in host->states are registered, so a test must fill host->states
        // before Make for its services to be known to the service database.
        for (const auto& [name, state] : host->states) {
            // The verification looks the service up in the service database.
            platform::ServiceConfig config;
            config.service_name = name;
            config.binary_path_name = "/bin/true";
            auto manager = platform::OpenSCManager(nullptr, nullptr, platform::kScManagerAllAccess);
            // CreateService may return no handle; only a returned handle is closed, while the
            // manager handle is always closed.
            if (auto service = platform::CreateService(manager, config)) platform::CloseServiceHandle(service);
            platform::CloseServiceHandle(manager);
        }
        // Called last, once validationParams and the fake host are in place.
        job->SetupServiceMap();
        return job;
    }
    // The pass the job asked for comes due.
    void Arrive(InstallComponent& job) {
        // The clock is only moved forward; when the pass is already due, time stays where it is.
        if (job.keepingPassDue > clock.Now()) clock.Set(job.keepingPassDue);
    }
    // One keeping pass through Monitor, as the one asked for arrives, waited for.
    void Pass(InstallComponent& job) {
        // Making the pass due first matters, since Monitor checks keepingPassDue against the
        // clock.
        Arrive(job);
        job.Monitor();
        // Monitor may start the pass on monitorTask and return at once; waiting on it under
        // taskMutex means the assertions see the finished pass, and an invalid future means no
        // pass was started.
        std::lock_guard lock(job.taskMutex);
        if (job.monitorTask.valid()) job.monitorTask.wait();
    }

    // 2026-03-02 10:00:00 UTC.
    platform::ScopedFakeClock clock{1772445600LL * platform::kTicksPerSecond};
    // A fresh configuration service is shared with every job this fixture makes.
    std::shared_ptr<config::ConfigService> configService = std::make_shared<config::ConfigService>();
    std::shared_ptr<FakeServiceHost> host = std::make_shared<FakeServiceHost>();
    // Guards processReruns and monitorReruns, which the job's callbacks fill from its task
    // threads.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int64_t> processReruns;
    std::vector<int32_t> monitorReruns;
    // Captures the log for the whole test, while the tests open their own captures to check only
    // the lines of one step.
    zelko::testing::LogCapture log;
};

// Each case scripts the installer transfer, then the signature transfer, and checks the result,
// the fetch calls, the complete flag and the log line; the job is reused across cases.
TEST_F(InstallKeepingTest, DownloadResultFollowsTheTransfer) {
    const Error cut(ErrorCategory::EC_Component, 4, "Cannot write x.part");
    struct Case {
        const char* name;
        Error error;
        bool complete;
        // Error of the second fetch, the one for the signature; an empty Error means it succeeded.
        Error signatureError;
        DownloadResult result;
        const char* line;
    } cases[] = {
        {"failed", cut, false, Error(), DownloadResult::Failed,
         "Install component: k failed to download the updates: Cannot write x.part"},
        {"complete", Error(), true, Error(), DownloadResult::Complete,
         "Install component: k Successfully downloaded the updates... Bytes: 700"},
        {"interrupted", Error(), false, Error(), DownloadResult::Interrupted,
         "Install component: k Download interruptedBytes: 700"},
        {"signature transfer failed", Error(), true,
         Error(ErrorCategory::EC_Component, 404, "no such object"), DownloadResult::Failed,
         "Install component: k failed to download the installer's signature: no such object"},
        // Only the store's answer that the object is absent means there is no signature; an answer
        // that throttles, times out or fails on the server's side is a failed download, retried as one.
        {"signature absent", Error(), true, shared::http::MakeStatusError(404, "absent"),
         DownloadResult::Complete,
         "Install component: k the installer's signature s3://installers/k.sh.sig cannot be had"},
        {"signature 408", Error(), true, shared::http::MakeStatusError(408, "timed out"),
         DownloadResult::Failed,
         "Install component: k failed to download the installer's signature: timed out"},
        {"signature 429", Error(), true, shared::http::MakeStatusError(429, "throttled"),
         DownloadResult::Failed,
         "Install component: k failed to download the installer's signature: throttled"},
        {"signature 500", Error(), true, shared::http::MakeStatusError(500, "server"), DownloadResult::Failed,
         "Install component: k failed to download the installer's signature: server"},
        {"signature 503", Error(), true, shared::http::MakeStatusError(503, "slow down"),
         DownloadResult::Failed,
         "Install component: k failed to download the installer's signature: slow down"},
    };
    auto job = Make();
    // DownloadInstaller passes fetch the native form of the Windows target path, and the signature
    // goes next to it with ".sig" added.
    const std::string native = winpath::ToNative("C:\\U\\k\\k.sh").string();
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> calls;
        uint64_t seen_start = 0;
        // The second call is the signature fetch: it is complete only when signatureError is
        // empty, and it leaves the byte count untouched.
        job->actions.fetch = [&](const std::string& url, const std::string& path, uint64_t& bytes, bool& complete) {
            calls.emplace_back(url, path);
            if (calls.size() == 2) {
                complete = !c.signatureError;
                return c.signatureError;
            }
            // The count passed in is recorded to prove the transfer starts from the caller's
            // bytes, then the transfer reports 700.
            seen_start = bytes;
            bytes = 700;
            complete = c.complete;
            return c.error;
        };
        // 300 stands for bytes already downloaded: fetch must see 300 going in, and the log
        // reports the 700 it gives back, as in "Bytes: 700".
        uint64_t bytes = 300;
        bool complete = false;
        zelko::testing::LogCapture lines;
        EXPECT_EQ(job->DownloadInstaller("s3://installers/k.sh", "C:\\U\\k\\k.sh", bytes, complete), c.result) << c.name;
        EXPECT_EQ(seen_start, 300u) << c.name;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], std::make_pair(std::string("s3://installers/k.sh"), native)) << c.name;
        // The signature is fetched only after a complete installer transfer; a failed or
        // interrupted one makes exactly one call.
        if (c.complete) {
            ASSERT_EQ(calls.size(), 2u) << c.name;
            EXPECT_EQ(calls[1], std::make_pair(std::string("s3://installers/k.sh.sig"), native + ".sig")) << c.name;
        } else {
            EXPECT_EQ(calls.size(), 1u) << c.name;
        }
        // The caller's complete flag ends true only for a Complete result: "signature absent"
        // gives Complete and true, while "signature 503" gives Failed and false although the
        // installer transfer itself completed.
        EXPECT_EQ(complete, c.result == DownloadResult::Complete) << c.name;
        // Failures and the absent signature are logged at error level, while a completed or
        // interrupted download is logged at info level.
        const bool said_as_error =
            c.result == DownloadResult::Failed || std::string(c.name) == "signature absent";
        EXPECT_TRUE(lines.Contains(said_as_error ? logging::error : logging::info, c.line)) << c.name;
    }
    // Without a connectivity module there is nothing to download with.
    job->actions.fetch = nullptr;
    // With fetch cleared, the result is Failed before any transfer is tried.
    uint64_t bytes = 0;
    bool complete = false;
    EXPECT_EQ(job->DownloadInstaller("s3://installers/k.sh", "C:\\U\\k\\k.sh", bytes, complete), DownloadResult::Failed);
}

// Results {3, 2, 1} trace as: wait 15, fail, wait 30, fail, wait 45, fail, then false; each wait
// is 15 seconds longer than the one before, and one comes even before the first try.
TEST_F(InstallKeepingTest, SignatureCheckWaitsBeforeEachTry) {
    struct Case {
        std::vector<int32_t> results;
        bool valid;
        std::vector<int64_t> waits;
        // How many "retry i" lines are expected, for i counted from 0; a first-try pass logs none.
        int retries;
    } cases[] = {
        {{0}, true, {15}, 0},
        {{3, 0}, true, {15, 30}, 1},
        {{3, 2, 1}, false, {15, 30, 45}, 3},
    };
    // Not const, because the validator consumes the case's own results vector.
    for (auto& c : cases) {
        auto job = Make();
        std::vector<int64_t> waits;
        int validators = 0;
        // Waits are recorded instead of slept, so the check runs at once and its back-off can be
        // compared.
        job->actions.sleep = [&](std::chrono::seconds wait) { waits.push_back(wait.count()); };
        // Counts validators made, to prove one validator serves every try of the check.
        job->actions.makeValidator = [&] {
            ++validators;
            return std::make_unique<ScriptedValidator>(&c.results);
        };
        zelko::testing::LogCapture lines;
        EXPECT_EQ(job->ValidateInstallerSignature("C:\\U\\k\\k.sh"), c.valid);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(validators, 1) << "one validator for the whole check";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(lines.Contains(logging::info, "Install component: retry " + std::to_string(i)), i < c.retries);
        }
        EXPECT_EQ(lines.Contains(logging::info, "Install component: k Installer signature validated..."), c.valid);
        EXPECT_EQ(lines.Contains(logging::error, "Installer signature validation failed... "), !c.valid);
    }
}

TEST_F(InstallKeepingTest, RealValidatorChecksTheDetachedSignature) {
    // An unsigned file fails with the built-in settings: no key, no signature file.
    auto job = Make();
    // No-op sleep so the real validator's failing tries do not wait 15, 30 and 45 seconds.
    job->actions.sleep = [](std::chrono::seconds) {};
    std::ofstream(scratch() / "setup.sh") << "echo hi";
    EXPECT_FALSE(job->ValidateInstallerSignature((scratch() / "setup.sh").string()));
    // With ValidatorSettings{{}, true}, the same unsigned file passes the check that failed just
    // above.
    job->actions.makeValidator = [] {
        return std::make_unique<shared::plugin::Validator>(shared::plugin::ValidatorSettings{{}, true});
    };
    EXPECT_TRUE(job->ValidateInstallerSignature((scratch() / "setup.sh").string()));
}

// A succeeded job whose marker file is gone fails its keeping pass and is sent back to Downloaded
// for a fresh run.
TEST_F(InstallKeepingTest, InstallationThatNoLongerVerifiesIsRepaired) {
    auto job = Make(json::array({{{"name", "svc"}}}));
    host->states["svc"] = platform::kServiceRunning;
    job->SetJobStatus(Succeeded, false);
    std::filesystem::remove(scratch() / "installed");
    Pass(*job);
    EXPECT_TRUE(log.Contains(logging::error, "Install Component: k - Installed verion requires a repair"));
    EXPECT_EQ(job->LastStatus(), Downloaded);
    // Only one log entry remains after the status change, since the change replaces the last entry
    // rather than adding one.
    EXPECT_EQ(job->updateLog.size(), 1u) << "the last entry is replaced";
    // A process rerun with delay 0 asks for the repair run at once, and no further keeping pass is
    // asked for.
    EXPECT_EQ(processReruns, (std::vector<int64_t>{0}));
    EXPECT_TRUE(monitorReruns.empty());
}

// A running service is settled at once, while a stopped one is started and judged only at the
// following call.
TEST_F(InstallKeepingTest, StoppedServiceIsStartedAndJudgedInTheNextPass) {
    host->states = {{"up", platform::kServiceRunning}, {"down", platform::kServiceStopped}};
    auto job = Make(json::array({{{"name", "up"}}, {{"name", "down"}}}));
    // The usual pass interval, in minutes, used once every service is settled.
    job->validationIntervalMin = 60;
    EXPECT_EQ(job->ManageInstalledJobs(), KeepingResult::LookAgainSoon);
    // Only the stopped service is started; the running one is left alone.
    EXPECT_EQ(host->started, (std::vector<std::string>{"down"}));
    EXPECT_EQ(job->serviceMap["up"], ServiceWatch::Settled);
    EXPECT_EQ(job->serviceMap["down"], ServiceWatch::Starting);
    EXPECT_TRUE(log.Contains(logging::info, "Install Component: k Service up - Service is already running"));
    EXPECT_TRUE(log.Contains(logging::info,
                             "Install Component: k Service down - Service start is pending. Waiting to be in running"));

    host->states["down"] = platform::kServiceRunning;
    // The second call finds "down" running and settles it without starting it again, as the
    // started count of 1 shows.
    EXPECT_EQ(job->ManageInstalledJobs(), KeepingResult::AllSettled);
    EXPECT_TRUE(log.Contains(logging::info, "Install Component: k Service down - Service successfully started"));
    EXPECT_TRUE(log.Contains(logging::info, "Install Component: k Service down Service successfully running"));
    EXPECT_EQ(host->started.size(), 1u);

    // Through Monitor: the result picks the next pass.
    host->states["down"] = platform::kServiceStopped;
    Pass(*job);
    Pass(*job);
    EXPECT_EQ(monitorReruns, (std::vector<int32_t>{5, 60}));
    EXPECT_TRUE(log.Contains(logging::warning, "Install Component: k Service down - Service did not start after "
                                               "attempting to start...continue monitoring"));
}

// Each case gives one stopped service a run_cond and checks whether it is started; a missing or
// unreadable condition starts it, and "true" parses but does not start it.
TEST_F(InstallKeepingTest, RunConditions) {
    struct Case {
        const char* name;
        json entry;
        bool started;
        const char* warning;
    } cases[] = {
        {"no condition", {{"name", "s"}}, true, nullptr},
        {"not json", {{"name", "s"}, {"run_cond", "{not json"}}, true, "Invalid run condition for service, starting by default: s "},
        {"not text", {{"name", "s"}, {"run_cond", {{"cond", "1"}}}}, true, "Invalid run condition for service, starting by default: s "},
        {"not a condition document", {{"name", "s"}, {"run_cond", "true"}}, false, nullptr},
    };
    for (const auto& c : cases) {
        // The host is shared across cases, so its states and starts are reset before each job is
        // made.
        host->states = {{"s", platform::kServiceStopped}};
        host->started.clear();
        auto job = Make(json::array({c.entry}));
        zelko::testing::LogCapture lines;
        // A started service means one more pass is needed, while an unstarted one leaves
        // everything settled.
        EXPECT_EQ(job->ManageInstalledJobs(), c.started ? KeepingResult::LookAgainSoon : KeepingResult::AllSettled) << c.name;
        EXPECT_EQ(host->started.size(), c.started ? 1u : 0u) << c.name;
        if (c.warning) {
            EXPECT_TRUE(lines.Contains(logging::warning, c.warning)) << c.name;
        }
    }
}

// Every query fails at the step a case sets, or the services list has the wrong type, and each
// gives its result and error line.
TEST_F(InstallKeepingTest, UnusableServicesAndManagerFailures) {
    struct Case {
        const char* name;
        json services;
        ServiceHost::Query failure;
        KeepingResult result;
        const char* line;
    } cases[] = {
        // A list of another type proves nothing: the installation counts as needing a repair.
        {"not an array",
         json::object(),
         {},
         KeepingResult::NeedsRepair,
         "Install Component: Job k Validation failed: "},
        // An entry without a usable name or an unknown service fails the verification first (a repair).
        {"service",
         json::array({{{"name", "s"}}}),
         {ServiceHost::Step::Service, 1060, 0},
         KeepingResult::LookAgainSoon,
         "Install Component: k - OpenService failed with error: 1060"},
        {"manager",
         json::array({{{"name", "s"}}}),
         {ServiceHost::Step::Manager, 5, 0},
         KeepingResult::LookAgainSoon,
         "Install Component: k - OpenSCManager failed with error: 5"},
        {"status",
         json::array({{{"name", "s"}}}),
         {ServiceHost::Step::Status, 6, 0},
         KeepingResult::LookAgainSoon,
         "Install Component: k - QueryServiceStatusEx failed with error: 6"},
    };
    for (const auto& c : cases) {
        host->states = {{"s", platform::kServiceRunning}};
        host->failure = c.failure;
        // Make is called without services, so the services of a case are placed in
        // validationParams only afterwards.
        auto job = Make();
        job->validationParams["services"] = c.services;
        zelko::testing::LogCapture lines;
        EXPECT_EQ(job->ManageInstalledJobs(), c.result) << c.name;
        EXPECT_TRUE(lines.Contains(logging::error, c.line)) << c.name;
    }
}

// The README's own job document names no services and no interval: the usual case. Nothing to keep
// ends the keeping quietly, and the document is said to have no services once, when it is read.
TEST_F(InstallKeepingTest, ADocumentWithoutServicesIsQuietAtEveryPass) {
    // The job document as read from the shadow; its validationParams carry only the file check on
    // the marker.
    const json readme_form = {
        {"state",
         {{"desired",
           {{"data",
             {{"timestamp", "2026-12-01T12:00:00Z"},
              {"location_x64", "s3://installers/setup.sh"},
              {"executor", "/bin/sh"},
              {"arguments", ""},
              {"validationParams", {{"files", {{{"path", (scratch() / "installed").string()}}}}}}}}}}}}};
    // Covers both forms of no services: the key absent (null) and an empty list.
    for (const json& services : {json(), json::array()}) {
        SCOPED_TRACE(services.dump());
        json document = readme_form;
        if (!services.is_null())
            document["state"]["desired"]["data"]["validationParams"]["services"] = services;
        auto job = Make();
        zelko::testing::LogCapture lines;
        // Status writes succeed, and the shadow poll fails with a 404-shaped error text.
        job->shadows.update = [](const std::string&, const std::string&) { return Error(); };
        job->shadows.get = [](const std::string&, std::string&) {
            return Error(ErrorCategory::EC_Component, 1, R"({"error":"gone","http_code":404})");
        };
        // Writing the document into the job folder and reading it back makes the job take its
        // validationParams from the document itself.
        job->WriteContentToFile(job->jobFolder, document.dump());
        job->ReadShadowContentFromFile(job->jobFolder + "\\k");
        // Cleared so only the reruns of this variant are counted.
        monitorReruns.clear();
        for (int pass = 0; pass < 3; ++pass) Pass(*job);
        // A success keeps the installation afresh: one more pass, as quiet.
        job->PerformPostInstallTasks(true);
        {
            std::lock_guard lock(job->taskMutex);
            if (job->monitorTask.valid()) job->monitorTask.wait();
        }
        EXPECT_TRUE(monitorReruns.empty()) << "stopping the keeping ends the chain";
        // The job's own lines (the retry policy's state file has no folder here).
        EXPECT_EQ(lines.Count(logging::error, "Install"), 0);
        EXPECT_EQ(lines.Count(logging::warning, "Install"), 0);
        EXPECT_EQ(lines.Count(logging::warning, "validationIntervalMin"), 0);
        EXPECT_EQ(lines.Count(logging::info, "services"), 1);
        EXPECT_TRUE(lines.Contains(logging::info, "Install Component: k Monitoring is stopped..."));
    }
}

// Over five simulated days, each daily Monitor trigger and each pass the job asks for are
// delivered in time order, and the passes must form one chain rather than a new one per trigger.
TEST_F(InstallKeepingTest, DailyTriggersOverDaysKeepOneChainOfPasses) {
    host->states = {{"s", platform::kServiceRunning}};
    auto job = Make(json::array({{{"name", "s"}}}));
    // 720 minutes, so each pass asks for the next one 12 hours later.
    job->validationIntervalMin = 720;
    // The service's side in virtual time: each asked pass is delivered when due.
    std::vector<int64_t> asked;
    // Turns the asked minutes into a due time in clock ticks: 720 minutes asked at time t gives t
    // plus 43,200 seconds of ticks.
    job->rerunMonitor = [&](bool, int32_t minutes, std::string) {
        std::lock_guard lock(mutex);
        asked.push_back(clock.Now() + int64_t(minutes) * 60 * platform::kTicksPerSecond);
    };
    const auto wait = [&] {
        std::lock_guard lock(job->taskMutex);
        if (job->monitorTask.valid()) job->monitorTask.wait();
    };
    // One day of virtual time, in the clock's ticks.
    const int64_t day = 24LL * 3600 * platform::kTicksPerSecond;
    const int64_t start = clock.Now();
    for (int d = 0; d < 5; ++d) {
        clock.Set(start + d * day);
        job->Monitor();  // the remote jobs task's daily run
        wait();
        // The requests due before the next day's trigger are delivered, earliest first, each at
        // its own due time.
        for (;;) {
            std::vector<int64_t>::iterator next;
            {
                std::lock_guard lock(mutex);
                next = std::min_element(asked.begin(), asked.end());
                // Stops when nothing is asked or the earliest request falls at or after the next
                // trigger, which the next day's loop delivers.
                if (next == asked.end() || *next >= start + (d + 1) * day) break;
                clock.Set(*next);
                // The request is consumed and the lock released before Monitor runs, since the
                // pass's rerunMonitor call takes the same mutex.
                asked.erase(next);
            }
            job->Monitor();
            wait();
        }
        std::lock_guard lock(mutex);
        // At most one request pending at the end of a day means the triggers did not fork the
        // chain.
        EXPECT_LE(asked.size(), 1u) << "day " << d;
    }
    // One pass every 12 hours, whatever the number of triggers.
    EXPECT_EQ(log.Count(logging::info, "Install Component: k Service s - Service is already running"), 10);
    EXPECT_TRUE(log.Contains(logging::info, "Install component: k a keeping pass is already on its way"));
}

// A pass is refused while another pass or a processing run holds its task, and a job that is being
// processed again is not kept at all.
TEST_F(InstallKeepingTest, NoPassWhileAPassOrARunIsUnderWayOrTheJobIsBusy) {
    auto job = Make(json::array({{{"name", "s"}}}));
    host->states = {{"s", platform::kServiceRunning}};
    std::promise<void> release;
    {
        std::lock_guard lock(job->taskMutex);
        // A keeping pass that cannot finish until the promise is set, assigned under taskMutex as
        // the job's own tasks are.
        job->monitorTask = std::async(std::launch::async, [f = release.get_future()]() mutable { f.wait(); });
    }
    job->Monitor();
    // The busy job asks to be looked at again in 1 minute instead of starting a second pass.
    EXPECT_EQ(monitorReruns, (std::vector<int32_t>{1}));
    EXPECT_TRUE(log.Contains(logging::info, "Install component: k monitoring is already in progress..."));
    release.set_value();
    {
        std::lock_guard lock(job->taskMutex);
        job->monitorTask.wait();
    }

    std::promise<void> release_run;
    {
        std::lock_guard lock(job->taskMutex);
        job->processTask = std::async(std::launch::async, [f = release_run.get_future()]() mutable { f.wait(); });
    }
    // Makes the pass requested above due, so the refusal comes from the busy processing task and
    // not from timing.
    Arrive(*job);
    job->Monitor();
    EXPECT_EQ(monitorReruns, (std::vector<int32_t>{1, 1}));
    EXPECT_TRUE(log.Contains(logging::info, "Install component: k processing of job is in progress..."));
    release_run.set_value();
    {
        std::lock_guard lock(job->taskMutex);
        job->processTask.wait();
    }

    // A job that is being processed again is not kept.
    job->SetJobStatus(Downloading, false);
    // With the status back at Downloading, the pass neither asks for another pass nor starts a
    // service.
    Pass(*job);
    EXPECT_EQ(monitorReruns.size(), 2u);
    EXPECT_TRUE(host->started.empty());
}

}  // namespace
}  // namespace zelko::plenar::agent

namespace zelko::plenar::agent {
namespace {

// Each damaged form of the job shadow is logged with its reason and handled exactly as a missing
// shadow: nothing is taken or stored.
TEST_F(InstallKeepingTest, DamagedJobShadowIsTreatedAsMissing) {
    const json good = {{"state",
                        {{"desired",
                          {{"data", {{"timestamp", "T1"}, {"location_x64", "s3://b/k.sh"}, {"validationParams", json::object()}}}}}}}};
    const std::string text = good.dump();
    // Returns the good document with the value at one JSON pointer replaced, so each case damages
    // exactly one field.
    auto with = [&](const char* pointer, json value) {
        json copy = good;
        copy[json::json_pointer(pointer)] = std::move(value);
        return copy.dump();
    };
    struct Case {
        const char* name;
        std::string content;
        const char* why;
    } cases[] = {
        {"empty", "", "it is empty"},
        {"cut", text.substr(0, text.size() / 2), "it is not JSON"},
        {"not json", "timestamp=T1", "it is not JSON"},
        {"wrong shape", R"({"state": {"reported": {}}})", "it has no \"desired\" object"},
        {"array", "[1, 2]", "it has no \"state\" object"},
        {"data not object", with("/state/desired/data", "x"), "\"data\" is not an object"},
        {"timestamp number", with("/state/desired/data/timestamp", 5), "\"timestamp\" is not a text"},
        {"location null", with("/state/desired/data/location_x64", nullptr), "\"location_x64\" is not a text"},
        {"arguments array", with("/state/desired/data/arguments", json::array()), "\"arguments\" is not a text"},
        {"validation text", with("/state/desired/data/validationParams", "x"), "\"validationParams\" is not an object"},
        {"huge", with("/state/desired/data/checksum", std::string(2 << 20, 'a')), "it is larger than 1048576 bytes"},
        {"deep", std::string(1 << 20, '['), "it is not JSON"},
    };
    auto job = Make();
    std::string content;
    // Every poll succeeds and returns whatever content currently holds.
    job->shadows.get = [&](const std::string&, std::string& out) {
        out = content;
        return Error();
    };
    for (const auto& c : cases) {
        content = c.content;
        zelko::testing::LogCapture lines;
        // As a missing shadow: the first of consecutive polls asks for the short retry.
        job->missingJobPolls = 0;
        EXPECT_EQ(job->GetJobContent("k"), JobContent::FirstMissing) << c.name;
        // A second poll of the same damage is no longer the first missing one and reports nothing
        // new.
        EXPECT_EQ(job->GetJobContent("k"), JobContent::NothingNew) << c.name;
        EXPECT_TRUE(lines.Contains(logging::error, std::string("Install component: k the job shadow k is damaged and "
                                                               "treated as missing: ") + c.why))
            << c.name;
        EXPECT_EQ(job->jobTimestamp, "") << c.name;
        // The damaged content is never written to the job folder.
        EXPECT_FALSE(std::filesystem::exists(winpath::ToNative(job->jobFolder + "\\k"))) << c.name;
    }
    // Runs over a damaged shadow leave the job idle and look again as for a missing one: after the
    // short retry, then, still damaged, after the usual interval.
    content = "{";
    job->missingJobPolls = 0;
    std::vector<int64_t> reruns;
    job->rerunProcess = [&](bool, milliseconds delay, std::string) { reruns.push_back(delay.count()); };
    for (int run = 0; run < 2; ++run) {
        job->Process();
        std::lock_guard lock(job->taskMutex);
        job->processTask.wait();
    }
    EXPECT_EQ(job->LastStatus(), Idle);
    // 120,000 ms is the 2-minute short retry; 720 × 60,000 = 43,200,000 ms is the 12-hour default
    // interval, used because Make's entry has no "ival".
    EXPECT_EQ(reruns, (std::vector<int64_t>{120000, 720 * 60000}));
    // The sound document is taken.
    content = text;
    // Once the content is sound again, the document is taken and its timestamp kept.
    EXPECT_EQ(job->GetJobContent("k"), JobContent::Taken);
    EXPECT_EQ(job->jobTimestamp, "T1");
}

}  // namespace
}  // namespace zelko::plenar::agent
