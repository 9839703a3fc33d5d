#include <gtest/gtest.h>

#include <fstream>
#include <latch>

#include "jobs/install_component.h"
#include "jobs/windows_paths.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::plenar::agent {
namespace {

using nlohmann::json;
using shared::error::Error;
using shared::error::ErrorCategory;
using std::chrono::milliseconds;

// A retry policy that gives the listed delays, then none.
class ScriptedPolicy : public IRandomValue {
  public:
    std::vector<int64_t> delays;
    size_t next = 0;
    int resets = 0;
    std::optional<milliseconds> Next() override {
        if (next < delays.size()) return milliseconds(delays[next++]);
        return std::nullopt;
    }
    void Reset() override {
        ++resets;
        next = 0;
    }
    uint64_t GetCount() override { return next; }
    json ToJson() const override { return json::object(); }
};

class InstallRunTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        std::ofstream(scratch() / "install-component.json") << config_text;
    }
    std::shared_ptr<InstallComponent> Make(json entry = {{"ival", "30"}}, const std::string& name = "j") {
        std::ofstream(scratch() / "install-component.json") << config_text;
        auto job = std::make_shared<InstallComponent>(
            (scratch() / "install-component.json").string(), nullptr, name, nullptr,
            [this](bool schedule, milliseconds delay, std::string) {
                if (schedule) reruns.push_back(delay.count());
            },
            [this](Error error) { reported.push_back(error); },
            [this](milliseconds, std::string) { ++holds; }, nullptr, entry, "C:\\A\\a.exe");
        job->installPolicy = policy;
        job->shadows.get = [this](const std::string& name, std::string& content) {
            content = shadow;
            return shadow_error;
        };
        job->shadows.update = [this](const std::string& name, const std::string& document) {
            status_shadows.emplace_back(name, json::parse(document));
            return update_error;
        };
        job->shadows.remove = [this](const std::string& name) {
            ++removed;
            return Error();
        };
        job->actions.download = [this](const std::string&, const std::string&, uint64_t& bytes, bool& complete) {
            bytes = 1000;
            complete = download_result == DownloadResult::Complete;
            return download_result;
        };
        job->actions.validateSignature = [this](const std::string&) { return signature_ok; };
        job->actions.createTask = [this] {
            ++launches;
            if (launch_creates) std::ofstream(scratch() / "installed") << "x";
            return launch_ok;
        };
        job->actions.hasInternet = [this] { return online; };
        job->actions.monitor = [this] { ++monitors; };
        job->actions.deleteTask = [this](const std::string&) { ++deleted_tasks; };
        return job;
    }
    void RunOnce(InstallComponent& job) {
        job.Process();
        std::lock_guard lock(job.taskMutex);
        if (job.processTask.valid()) job.processTask.wait();
    }
    std::vector<int32_t> Statuses(const InstallComponent& job) {
        std::vector<int32_t> out;
        for (const auto& e : job.updateLog) out.push_back(e.status);
        return out;
    }
    std::string Shadow(const std::string& timestamp, const json& validation) {
        return json{{"state",
                     {{"desired",
                       {{"data",
                         {{"timestamp", timestamp},
                          {"location_x64", "https://b/k/setup.sh"},
                          {"validationParams", validation}}}}}}}}
            .dump();
    }
    json FileCheck() { return {{"files", {{{"path", (scratch() / "installed").string()}}}}}; }

    std::string config_text = R"({"TaskScheduler": [{"RetryAttempts": 3}]})";
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    std::string shadow;
    Error shadow_error;
    Error update_error;
    DownloadResult download_result = DownloadResult::Complete;
    bool signature_ok = true, launch_ok = true, launch_creates = true, online = true;
    std::vector<int64_t> reruns;
    std::vector<Error> reported;
    std::vector<std::pair<std::string, json>> status_shadows;
    int holds = 0, removed = 0, launches = 0, monitors = 0, deleted_tasks = 0;
};

TEST_F(InstallRunTest, AlreadyInstalledEndsTheCycleAtOnce) {
    std::ofstream(scratch() / "installed") << "x";
    shadow = Shadow("T1", FileCheck());
    auto job = Make();
    RunOnce(*job);
    EXPECT_EQ(Statuses(*job), (std::vector<int32_t>{Succeeded, Idle}));
    ASSERT_EQ(status_shadows.size(), 1u);
    EXPECT_EQ(status_shadows[0].first, "status-j");
    EXPECT_EQ(status_shadows[0].second["state"]["desired"]["data"]["code"], "0");
    EXPECT_EQ(status_shadows[0].second["state"]["desired"]["data"]["message"], "Success");
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(monitors, 1);
    EXPECT_EQ(deleted_tasks, 2);  // before the download, and at the end of the cycle
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(reruns, (std::vector<int64_t>{30 * 60000}));
    EXPECT_GE(policy->resets, 1);
    EXPECT_EQ(job->installerPath, job->jobFolder + "\\j.sh");

    // The same job again is in sync: no new cycle.
    RunOnce(*job);
    EXPECT_EQ(Statuses(*job).size(), 2u);
}

json CacheOf(const InstallComponent& job) {
    std::ifstream in(winpath::ToNative(job.jobFolder + "\\Cache.json"));
    return json::parse(in);
}

// A status the cloud did not take stays pending in the cache, through later runs and a restart,
// until it is written; the job shadow goes only after it, as for a status written at once.
TEST_F(InstallRunTest, AStatusTheCloudDidNotTakeIsWrittenAtALaterRunOrTheNextStart) {
    std::ofstream(scratch() / "installed") << "x";
    shadow = Shadow("T1", FileCheck());
    update_error = Error(ErrorCategory::EC_Network, 28, "timed out");
    {
        auto job = Make();
        RunOnce(*job);
        EXPECT_EQ(Statuses(*job), (std::vector<int32_t>{Succeeded, Idle}));
        EXPECT_EQ(removed, 0) << "the job shadow stays until its status is written";
        EXPECT_EQ(CacheOf(*job)["PendingStatus"]["message"], "Success");
        // The next run tries again first; the cloud still refuses.
        RunOnce(*job);
        EXPECT_EQ(status_shadows.size(), 2u);
        EXPECT_EQ(removed, 0);
        EXPECT_TRUE(CacheOf(*job).contains("PendingStatus"));
    }

    // The agent starts again over the same cache, and the cloud takes it.
    update_error = Error();
    auto job = Make();
    RunOnce(*job);
    ASSERT_EQ(status_shadows.size(), 3u);
    EXPECT_EQ(status_shadows[2].first, "status-j");
    EXPECT_EQ(status_shadows[2].second["state"]["desired"]["data"]["message"], "Success");
    EXPECT_EQ(status_shadows[2].second, status_shadows[0].second) << "the status as it was first written";
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(CacheOf(*job).contains("PendingStatus"));
    RunOnce(*job);
    EXPECT_EQ(status_shadows.size(), 3u) << "written once";
}

// Caches of earlier builds have no pending status; a damaged one is no status, said with the file.
TEST_F(InstallRunTest, APendingStatusOfAnEarlierOrDamagedCacheIsNothingPending) {
    shadow_error = Error(ErrorCategory::EC_Network, 1, "offline");
    const json entry = {{"laststatusupdatetime", "t"},
                        {"uploadedtime", "T1"},
                        {"hash", "1"},
                        {"version", ""},
                        {"status", Idle},
                        {"retryattempted", 0},
                        {"downloadedbytes", 0}};
    const struct {
        const char* name;
        json pending;  // null: absent, as earlier builds wrote it
        bool damaged;
    } cases[] = {
        {"earlier build", nullptr, false},
        {"not an object", "Success", true},
        {"a list", json::array({"0", "Success"}), true},
        {"empty", json::object(), true},
        {"code a number", {{"code", 0}, {"message", "Success"}}, true},
        {"message missing", {{"code", "0"}}, true},
        {"deletejob a text", {{"code", "0"}, {"message", "Success"}, {"deletejob", "yes"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status_shadows.clear();
        removed = 0;
        auto job = Make();
        json cache = {{"UpdateLog", {entry}}};
        if (!c.pending.is_null()) cache["PendingStatus"] = c.pending;
        std::ofstream(winpath::ToNative(job->jobFolder + "\\Cache.json")) << cache.dump();
        zelko::testing::LogCapture lines;
        RunOnce(*job);
        EXPECT_TRUE(status_shadows.empty());
        EXPECT_EQ(removed, 0);
        EXPECT_EQ(Statuses(*job), (std::vector<int32_t>{Idle}));
        EXPECT_EQ(
            lines.Contains(logging::error, "Install component: j the pending status in " + job->jobFolder +
                                               "\\Cache.json is damaged and treated as missing"),
            c.damaged);
        job.reset();
    }
}

TEST_F(InstallRunTest, ARestartOverAJobInstalledWithNothingToCheckLaunchesNothing) {
    launch_creates = false;
    shadow = Shadow("T1", json::object());
    {
        auto job = Make();
        RunOnce(*job);
        auto statuses = Statuses(*job);
        EXPECT_EQ(std::vector<int32_t>(statuses.end() - 2, statuses.end()),
                  (std::vector<int32_t>{Succeeded, Idle}));
        EXPECT_EQ(launches, 1);
    }
    ASSERT_EQ(status_shadows.size(), 1u);

    // The agent starts again over the same cache: the job is run and its keeping pass started, as
    // the service does for a job whose cache shows a success.
    auto job = Make();
    job->actions.monitor = nullptr;
    zelko::testing::LogCapture log;
    RunOnce(*job);
    job->Monitor();
    {
        std::lock_guard lock(job->taskMutex);
        if (job->monitorTask.valid()) job->monitorTask.wait();
    }
    EXPECT_FALSE(log.Contains(logging::error, "Installed verion requires a repair"));
    EXPECT_EQ(job->LastStatus(), Idle);
    RunOnce(*job);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(status_shadows.size(), 1u);

    // A new job document proves nothing until its own installer has run.
    shadow = Shadow("T2", json::object());
    launch_ok = false;
    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), ReadyToInstall);
    EXPECT_FALSE(job->VerifyInstallation());
}

TEST_F(InstallRunTest, NewJobWaitsThenTimesOutRetriesAndFails) {
    launch_creates = false;
    policy->delays = {5000};
    shadow = Shadow("T1", FileCheck());
    auto job = Make();
    RunOnce(*job);
    EXPECT_EQ(job->jobStatus, AwaitingInstall);
    EXPECT_EQ(reruns.back(), 5000);
    EXPECT_EQ(launches, 1);

    // The policy has ended: timed out, reported, and retried up to the limit of 3.
    RunOnce(*job);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].code(), -1);
    EXPECT_EQ(reported[0].what(), "no installation was done");
    EXPECT_EQ(job->jobStatus, RetryPending);
    EXPECT_EQ(reruns.back(), 120000);
    zelko::testing::LogCapture log;
    for (int i = 0; i < 20 && status_shadows.empty(); ++i) RunOnce(*job);
    ASSERT_EQ(status_shadows.size(), 1u);
    EXPECT_EQ(status_shadows[0].second["state"]["desired"]["data"]["message"], "Failure");
    EXPECT_TRUE(log.Contains(logging::info, " Retry attempts: 2Limit Reached"));
    EXPECT_EQ(launches, 4);
    EXPECT_EQ(job->LastStatus(), Idle);
    EXPECT_EQ(removed, 0);
    // Reset when the job was taken and when its cycle ended, so the next job waits afresh.
    EXPECT_EQ(policy->resets, 2);
}

TEST_F(InstallRunTest, DownloadFailures) {
    struct Case {
        bool online;
        DownloadResult result;
        int32_t status;
        uint64_t bytes;
        int64_t rerun;
    } cases[] = {
        // The job shadow is looked at every short retry; the download itself waits its hour.
        {true, DownloadResult::Failed, DownloadPending, 0, 120000},
        {false, DownloadResult::Failed, Downloading, 1000, 120000},
        {true, DownloadResult::Interrupted, Downloading, 1000, 120000},
    };
    shadow = Shadow("T1", FileCheck());
    int n = 0;
    for (const auto& c : cases) {
        online = c.online;
        download_result = c.result;
        reruns.clear();
        auto job = Make({{"ival", "30"}}, "job" + std::to_string(n++));
        RunOnce(*job);
        EXPECT_EQ(job->jobStatus, c.status);
        EXPECT_EQ(job->updateLog.back().downloadedbytes, c.bytes);
        EXPECT_EQ(reruns, (std::vector<int64_t>{c.rerun}));
    }
}

// A location that keeps failing holds nothing: while its download waits for the hour, each short
// retry looks at the job shadow, and a new job document replaces the failing job at once.
TEST_F(InstallRunTest, AFailingDownloadWaitsItsHourWhileANewJobDocumentReplacesIt) {
    std::vector<std::string> locations;
    shadow = Shadow("T1", FileCheck());
    auto job = Make();
    job->actions.download = [&](const std::string& url, const std::string&, uint64_t& bytes, bool& complete) {
        locations.push_back(url);
        const bool good = url == "https://b/k/fixed.sh";
        bytes = good ? 1000 : 0;
        complete = good;
        return good ? DownloadResult::Complete : DownloadResult::Failed;
    };
    RunOnce(*job);
    EXPECT_EQ(job->jobStatus, DownloadPending);
    EXPECT_EQ(reruns, (std::vector<int64_t>{120000}));

    // Within the hour: the shadow is polled, nothing is downloaded.
    int polls = 0;
    job->shadows.get = [&](const std::string&, std::string& content) {
        ++polls;
        content = shadow;
        return Error();
    };
    RunOnce(*job);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(locations.size(), 1u);
    EXPECT_EQ(job->jobStatus, DownloadPending);
    EXPECT_EQ(reruns, (std::vector<int64_t>{120000, 120000}));

    // Past the hour the same location is tried again.
    *job->failedDownloadAt -= std::chrono::hours(1);
    RunOnce(*job);
    EXPECT_EQ(locations.size(), 2u);

    // A corrected document: the old job is superseded and the new installer fetched in the same run.
    json fixed = json::parse(Shadow("T2", FileCheck()));
    fixed["state"]["desired"]["data"]["location_x64"] = "https://b/k/fixed.sh";
    shadow = fixed.dump();
    RunOnce(*job);
    EXPECT_EQ(locations.back(), "https://b/k/fixed.sh");
    EXPECT_EQ(Statuses(*job), (std::vector<int32_t>{Superseded, Succeeded, Idle}));
    EXPECT_EQ(job->jobTimestamp, "T2");
    EXPECT_EQ(launches, 1);
}

// A check list of another type cannot be read: the document is not taken, so nothing is launched
// and nothing reads as a success.
TEST_F(InstallRunTest, MistypedCheckListsNeverReadAsSuccess) {
    launch_creates = false;
    const json mistyped[] = {
        {{"files", {{"path", "C:\\x"}}}},
        {{"processes", {{"path", "C:\\x"}}}},
        {{"services", "svc"}},
        {{"files", 1}},
        {{"files", json::array()}, {"services", {{"name", "svc"}}}},
    };
    int n = 0;
    for (const json& params : mistyped) {
        shadow = Shadow("T1", params);
        zelko::testing::LogCapture log;
        auto job = Make({{"ival", "30"}}, "job-m" + std::to_string(n++));
        RunOnce(*job);
        RunOnce(*job);
        EXPECT_EQ(job->jobStatus, Idle) << params.dump();
        EXPECT_TRUE(log.Contains(logging::error, "Install component: " + job->jobName + " the job shadow")) << params.dump();
        EXPECT_TRUE(log.Contains(logging::error, "is not a list")) << params.dump();
        // A document held in memory whose lists are mistyped does not verify either, even past a launch.
        job->validationParams = params;
        job->installerLaunched = true;
        EXPECT_FALSE(job->VerifyInstallation()) << params.dump();
    }
    EXPECT_EQ(launches, 0);
    EXPECT_TRUE(status_shadows.empty());
}

TEST_F(InstallRunTest, FourFailedSignatureChecksAreReported) {
    signature_ok = false;
    shadow = Shadow("T1", FileCheck());
    auto job = Make();
    zelko::testing::LogCapture log;
    for (int i = 0; i < 4; ++i) RunOnce(*job);
    for (const char* n : {"re-downloading - 1", "re-downloading - 2", "re-downloading - 3"}) {
        EXPECT_TRUE(log.Contains(logging::error, n)) << n;
    }
    EXPECT_TRUE(log.Contains(logging::error, "Max download attempts exceeded"));
    auto statuses = Statuses(*job);
    EXPECT_EQ(std::vector<int32_t>(statuses.end() - 2, statuses.end()), (std::vector<int32_t>{Failed, Idle}));
    ASSERT_EQ(status_shadows.size(), 1u);
    EXPECT_EQ(status_shadows[0].second["state"]["desired"]["data"]["code"], "1");
    EXPECT_EQ(launches, 0);
}

// What is launched is the installer whose signature passed in this run of the agent: after a
// restart, or once the file has changed, it is checked again, and one that fails is not launched.
TEST_F(InstallRunTest, AnInstallerIsCheckedAgainBeforeALaunchItsCheckDoesNotCover) {
    launch_creates = false;
    shadow = Shadow("T1", FileCheck());
    struct Case {
        const char* what;
        bool restart;
        bool still_valid;
    } cases[] = {
        {"restart", true, true},
        {"restart over an installer replaced by an invalid one", true, false},
        {"installer rewritten with an invalid one", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "checked" + std::to_string(n++);
        int checks = 0;
        auto counted = [&](std::shared_ptr<InstallComponent> job) {
            job->actions.validateSignature = [&](const std::string&) { return ++checks, signature_ok; };
            return job;
        };
        signature_ok = true;
        launch_ok = false;
        launches = 0;
        auto job = counted(Make({{"ival", "30"}}, name));
        RunOnce(*job);  // checked, but its launch fails: waits to be launched
        ASSERT_EQ(job->LastStatus(), ReadyToInstall);
        ASSERT_EQ(checks, 1);
        ASSERT_EQ(launches, 1);

        if (c.restart) {
            job = counted(Make({{"ival", "30"}}, name));
        } else {
            const auto installer = winpath::ToNative(job->installerPath);
            std::filesystem::create_directories(installer.parent_path());
            std::ofstream(installer) << "another installer";
        }
        signature_ok = c.still_valid;
        launch_ok = true;
        RunOnce(*job);
        EXPECT_EQ(checks, 2);
        EXPECT_EQ(launches, c.still_valid ? 2 : 1);
        if (!c.still_valid) {
            EXPECT_EQ(job->LastStatus(), DownloadPending);
        }
    }
}

TEST_F(InstallRunTest, AHeldSelfUpdateReleasedAfterARestartIsCheckedFirst) {
    shadow = Shadow("T1", FileCheck());
    launch_creates = false;
    {
        auto job = Make();
        job->isSelfUpdate = true;
        RunOnce(*job);
        ASSERT_EQ(job->LastStatus(), SelfUpdateHeld);
    }
    auto job = Make();
    job->isSelfUpdate = true;
    job->selfUpdateReleased = true;
    signature_ok = false;
    RunOnce(*job);
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(job->LastStatus(), DownloadPending);
}

// A task of an earlier launch would start whatever lies at the installer's path on its next run:
// it is ended before a download puts a new file there.
TEST_F(InstallRunTest, ADownloadFirstEndsTheTaskOfAnEarlierLaunch) {
    shadow = Shadow("T1", FileCheck());
    auto job = Make();
    int deleted_before_download = -1;
    job->actions.download = [&](const std::string&, const std::string&, uint64_t& bytes, bool& complete) {
        deleted_before_download = deleted_tasks;
        bytes = 1000;
        complete = true;
        return DownloadResult::Complete;
    };
    RunOnce(*job);
    EXPECT_EQ(deleted_before_download, 1);
}

TEST_F(InstallRunTest, MissingShadowAndIval) {
    shadow_error = Error(ErrorCategory::EC_Network, 1, R"({"http_code": 404})");
    struct Case {
        json ival;
        int64_t minutes;
    } cases[] = {{"30", 30},   {"abc", 720}, {"12a", 12},       {30, 720},
                 {" -5", 720}, {"0", 720},   {"-43200000", 720}};
    for (const auto& c : cases) {
        reruns.clear();
        auto job = Make({{"ival", c.ival}});
        RunOnce(*job);
        RunOnce(*job);
        RunOnce(*job);
        EXPECT_EQ(reruns, (std::vector<int64_t>{120000, c.minutes * 60000, 120000})) << c.ival.dump();
    }
    {
        // The log names the job whose "ival" is damaged.
        zelko::testing::LogCapture log;
        Make({{"ival", "abc"}}, "job-abc")->RunInterval();
        EXPECT_TRUE(log.Contains(logging::error,
                                 "Install Component: job-abc Invalid ival value, defaulting to 12 hours: "));
    }
    // Zero or less is damaged: the default, with a warning naming the job and the key.
    zelko::testing::LogCapture warnings;
    reruns.clear();
    auto negative = Make({{"ival", "-60000"}}, "job-negative");
    RunOnce(*negative);
    RunOnce(*negative);
    EXPECT_EQ(reruns, (std::vector<int64_t>{120000, 720 * 60000}));
    EXPECT_TRUE(
        warnings.Contains(logging::warning, "Setting \"ival\" of remote job job-negative is out of range"));
    // Other poll failures are nothing new.
    shadow_error = Error(ErrorCategory::EC_Network, 1, "not json");
    reruns.clear();
    zelko::testing::LogCapture log;
    auto job = Make();
    RunOnce(*job);
    EXPECT_EQ(reruns, (std::vector<int64_t>{30 * 60000}));
    EXPECT_TRUE(log.Contains(logging::error, "Polling the job shadow failed: not json"));
}

TEST_F(InstallRunTest, BusyRunFaultsAndSelfUpdateHold) {
    shadow = Shadow("T1", FileCheck());
    auto job = Make();
    job->taskWaitLimit = milliseconds(20);
    std::latch release(1);
    job->actions.download = [&](const std::string&, const std::string&, uint64_t&, bool&) {
        release.wait();
        return DownloadResult::Interrupted;
    };
    job->Process();
    zelko::testing::LogCapture log;
    job->Process();
    EXPECT_TRUE(log.Contains(logging::info, "Existing job processing is already in progress..."));
    EXPECT_EQ(reruns, (std::vector<int64_t>{120000}));
    release.count_down();
    {
        std::lock_guard lock(job->taskMutex);
        job->processTask.wait();
    }

    // An exception inside a run asks for a short retry instead of stopping the job.
    reruns.clear();
    job->actions.download = [](const std::string&, const std::string&, uint64_t&, bool&) -> DownloadResult {
        throw std::runtime_error("boom");
    };
    RunOnce(*job);
    EXPECT_EQ(reruns, (std::vector<int64_t>{120000}));

    // The agent's own update is held at 7; a release whose launch fails stays at 7 and retries.
    job->actions.download = [](const std::string&, const std::string&, uint64_t&, bool& complete) {
        complete = true;
        return DownloadResult::Complete;
    };
    job->isSelfUpdate = true;
    launch_creates = false;
    RunOnce(*job);
    EXPECT_EQ(job->jobStatus, SelfUpdateHeld);
    EXPECT_EQ(holds, 1);
    job->selfUpdateReleased = true;
    launch_ok = false;
    reruns.clear();
    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), SelfUpdateHeld);
    EXPECT_EQ(reruns, (std::vector<int64_t>{120000}));
    job->selfUpdateReleased = true;
    launch_ok = true;
    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), Installing);
}

// A run the system gives no thread (or no memory for its state) is logged with that cause, not as a
// fault of the job, and asked for again after the short retry; the next pass runs.
TEST_F(InstallRunTest, ARunWithoutAThreadNamesTheCauseAndIsAskedForAgain) {
    shadow = Shadow("T1", FileCheck());
    auto job = Make();
    const struct {
        const char* name;
        void (*fail)();
        const char* cause;
    } cases[] = {
        {"no thread", [] { zelko::testing::FailNextThreadCreationsFor("InstallComponent::Process", 1); },
         "Resource temporarily unavailable"},
        {"no memory for the thread's state", [] { zelko::testing::FailNextThreadStates(1); },
         "std::bad_alloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reruns.clear();
        zelko::testing::LogCapture log;
        c.fail();
        job->Process();
        zelko::testing::FailNextThreadCreations(0);
        zelko::testing::FailNextThreadStates(0);
        EXPECT_EQ(
            log.Count(logging::error, std::string("Install component failed to process, unknown exception: "
                                                  "no thread for the run of j: ") +
                                          c.cause),
            1);
        EXPECT_EQ(reruns, (std::vector<int64_t>{120000}));
        EXPECT_EQ(launches, 0);
    }
    RunOnce(*job);
    EXPECT_EQ(launches, 1);
}

}  // namespace
}  // namespace zelko::plenar::agent
