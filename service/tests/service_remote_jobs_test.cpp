/*
 * Tests how the service's remote jobs are built, kept, dropped, held and rerun from the "rjs" list
 * of an agent configuration. JobsService records every module event under a mutex. The fixture's
 * factory builds InstallComponent jobs whose shadow poll, monitor and sleep are replaced by
 * counters, so no job installs anything. Each test passes a document made by Document to Run or
 * Rerun and then checks the counters, the log or the job's flags. Job processing runs off the test
 * thread, so the tests wait on a condition variable that is signalled by each poll.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "config/remote_config.h"
#include "jobs/install_component.h"
#include "platform/clock.h"
#include "service/service.h"
#include "testing/fake_connectivity.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/testable_service.h"

namespace zelko::plenar::agent {
namespace {

using nlohmann::json;

class JobsService : public TestableService {
  public:
    // EndPostedWork runs in the destructor body, while events and mutex still exist.
    // SendEventToModules uses both of them.
    ~JobsService() override { EndPostedWork(); }
    explicit JobsService(std::filesystem::path exe) : exe_(std::move(exe)) {}
    std::filesystem::path GetExecutablePath() override { return exe_; }
    // Copies exactly size bytes, so a trailing NUL included in size stays in data. The lock is
    // there because events can arrive from worker threads.
    void SendEventToModules(uint32_t control, uint32_t event_type, const void* data, uint64_t size) override {
        std::lock_guard lock(mutex);
        events.push_back({control, event_type, std::string(static_cast<const char*>(data), size)});
    }
    struct Sent {
        uint32_t control, type;
        std::string data;
    };
    std::mutex mutex;
    std::vector<Sent> events;

  private:
    std::filesystem::path exe_;
};

// Builds a state with no-op enter and exit callbacks, so SetState changes only the name the jobs
// check.
ServiceState Named(const std::string& name) {
    ServiceState state;
    state.name = name;
    state.OnEnter = [] {};
    state.OnExit = [] {};
    return state;
}

// Wraps the entries into the {"data": {"config": {"rjs": ...}}} shape that Run reads.
json Document(const std::vector<json>& entries) { return {{"data", {{"config", {{"rjs", entries}}}}}}; }

class RemoteJobsTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        // The job configuration file is written before any job is built. Without it the factory
        // cannot make a job.
        std::ofstream(scratch() / "install-component.json") << "{}";
        service = std::make_unique<JobsService>(scratch() / "agent");
        service->Processing.name = "Processing";
        service->RequiredOnStarting.name = "RequiredOnStarting";
        service->Jobs().SetStatePoll(std::chrono::milliseconds(5));
        // The factory counts every call by name, even when the job then cannot be built.
        service->Jobs().SetFactory([this](const std::string& name, const json& entry) {
            ++created[name];
            auto job = std::make_shared<InstallComponent>(
                (scratch() / "install-component.json").string(), nullptr, name, nullptr,
                [this, name](bool run, std::chrono::milliseconds delay, std::string) {
                    // Only the rerun the test asks for reaches the service.
                    if (forward_reruns) service->Jobs().Rerun(run, delay, name);
                },
                nullptr, [](std::chrono::milliseconds, std::string) {}, nullptr, entry, "C:\\A\\a.exe");
            // Jobs here do not run: their Process is counted through the shadow poll.
            job->shadows.get = [this, name](const std::string&, std::string&) {
                std::lock_guard lock(mutex);
                ++polls[name];
                cv.notify_all();
                return shared::error::Error(shared::error::ErrorCategory::EC_Component, 1, "offline");
            };
            job->actions.monitor = [this, name] {
                std::lock_guard lock(mutex);
                ++monitors[name];
            };
            // A released update checks its installer first: at once here, and none is there.
            job->actions.sleep = [](std::chrono::seconds) {};
            return job;
        });
    }
    void TearDown() override {
        service.reset();
        SystemRootTest::TearDown();
    }
    std::shared_ptr<InstallComponent> Job(const std::string& name) { return service->Jobs().Find(name); }
    // Waits under taskMutex for a running pass to finish, then replaces the update log. The
    // statuses set here then do not race a pass in progress.
    void SetStatuses(const std::string& name, std::vector<int32_t> statuses) {
        auto job = Job(name);
        std::lock_guard lock(job->taskMutex);
        if (job->processTask.valid()) job->processTask.wait();
        job->updateLog.clear();
        for (int32_t status : statuses) {
            UpdateLogEntry entry;
            entry.status = status;
            job->updateLog.push_back(entry);
        }
    }
    // Waits at most 5 seconds and returns false on a timeout, so a missing poll fails the test
    // instead of hanging it.
    bool WaitForPolls(const std::string& name, int count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return polls[name] >= count; });
    }

    std::unique_ptr<JobsService> service;
    std::map<std::string, int> created;
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int> polls;
    std::map<std::string, int> monitors;
    bool forward_reruns = false;
    zelko::testing::LogCapture log;
};

TEST_F(RemoteJobsTest, ComplianceJobBecomesAnEventAndNoJob) {
    const json entry = {{"name", "job-acm-bkc-cfg"}, {"ival", "60"}, {"ts", "t"}};
    // Both runs send the event, so the compliance entry is turned into an event on each run.
    service->Jobs().Run(Document({entry}));
    service->Jobs().Run(Document({entry}));
    ASSERT_EQ(service->events.size(), 2u);
    EXPECT_EQ(service->events[0].control, 440u);
    EXPECT_EQ(service->events[0].type, 0u);
    // Control 440 with type 0 carries the entry's JSON text plus a NUL byte.
    EXPECT_EQ(service->events[0].data, entry.dump() + std::string(1, '\0'));
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(log.Contains(logging::info, "RemoteJobsProcessing will run in 24h0m0s0ms"));
}

// Without "install-component.json" no job is built; each job says why once, not at every pass
// of the task, and is built at the first pass after the file appears.
TEST_F(RemoteJobsTest, MissingConfigurationFileIsSaidOncePerJob) {
    std::filesystem::remove(scratch() / "install-component.json");
    const json one = {{"name", "job-one"}, {"ts", "t"}};
    const json two = {{"name", "job-two"}, {"ts", "t"}};
    // Three passes call the factory three times for each job. The error is still logged only once
    // per job.
    for (int pass = 0; pass < 3; ++pass) service->Jobs().Run(Document({one, two}));
    EXPECT_EQ(created["job-one"], 3);
    EXPECT_EQ(Job("job-one"), nullptr);
    const std::string said = " cannot be created: the configuration file " +
                             (scratch() / "install-component.json").string() + " is missing";
    EXPECT_EQ(log.Count(logging::error, "job-one" + said), 1);
    EXPECT_EQ(log.Count(logging::error, "job-two" + said), 1);
    EXPECT_EQ(log.Count(logging::error, "cannot use value()"), 0);

    std::ofstream(scratch() / "install-component.json") << "{}";
    // The first run after the file appears builds both jobs.
    service->Jobs().Run(Document({one, two}));
    EXPECT_NE(Job("job-one"), nullptr);
    EXPECT_NE(Job("job-two"), nullptr);
}

TEST_F(RemoteJobsTest, JobsAreCreatedOnceProcessedOnceAndDroppedOnlyWhenNotBusy) {
    service->Jobs().Run(Document({{{"name", "a"}}, {{"name", "b"}}}));
    ASSERT_TRUE(WaitForPolls("a", 1));
    ASSERT_TRUE(WaitForPolls("b", 1));
    // The second run with the same list neither rebuilds nor processes again: each job was created
    // once.
    service->Jobs().Run(Document({{{"name", "a"}}, {{"name", "b"}}}));
    EXPECT_EQ(created, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    EXPECT_TRUE(Job("a")->processStarted);

    // Gone from the list: a busy job stays, an idle or finished one is dropped.
    SetStatuses("a", {5});
    SetStatuses("b", {14});
    service->Jobs().Run(Document({}));
    EXPECT_NE(Job("a"), nullptr);
    EXPECT_EQ(Job("b"), nullptr);
    SetStatuses("a", {5, 0});
    service->Jobs().Run(Document({}));
    EXPECT_EQ(Job("a"), nullptr);

    // A list that cannot be read changes nothing and drops nothing.
    service->Jobs().Run(Document({{{"name", "c"}}}));
    // A null document, an array, and an "rjs" that is a text each leave job c in place.
    for (const json& damaged : {json(), json::array(), json{{"data", {{"config", {{"rjs", "x"}}}}}}}) {
        service->Jobs().Run(damaged);
        EXPECT_NE(Job("c"), nullptr);
    }
    service->Jobs().Run(Document({{{"name", 7}}, {{"x", "y"}}, "text"}));
    EXPECT_NE(Job("c"), nullptr) << "entries without a name are skipped, the rest of the run goes on";
    EXPECT_TRUE(log.Contains(logging::warning, "RemoteJobsProcessing: skipping an \"rjs\" entry without a text \"name\""));
}

TEST_F(RemoteJobsTest, InstalledJobIsKeptOnEveryRun) {
    service->Jobs().Run(Document({{{"name", "a"}}}));
    ASSERT_TRUE(WaitForPolls("a", 1));
    // Three runs across the two status logs leave two monitor calls.
    SetStatuses("a", {Succeeded, Idle});
    service->Jobs().Run(Document({{{"name", "a"}}}));
    service->Jobs().Run(Document({{{"name", "a"}}}));
    SetStatuses("a", {Failed, Idle});
    service->Jobs().Run(Document({{{"name", "a"}}}));
    EXPECT_EQ(monitors["a"], 2);
}

TEST_F(RemoteJobsTest, SelfUpdateIsHeldWhileAnotherJobIsBusy) {
    service->Jobs().Run(Document({{{"name", "job-zelkoplenaragent-update"}}, {{"name", "other"}}}));
    ASSERT_TRUE(WaitForPolls("job-zelkoplenaragent-update", 1));
    auto self = Job("job-zelkoplenaragent-update");
    EXPECT_TRUE(self->isSelfUpdate);
    // The self update is marked held, and the other job is left in state 3.
    SetStatuses("job-zelkoplenaragent-update", {SelfUpdateHeld});
    SetStatuses("other", {3});
    // While the other job is in state 3, the self update stays held and is rescheduled one hour
    // out.
    service->Jobs().HoldSelfUpdate(std::chrono::hours(1), "job-zelkoplenaragent-update");
    EXPECT_TRUE(log.Contains(logging::info, "Install component: job: otherin state: 3holding self update"));
    EXPECT_TRUE(log.Contains(logging::info, "Job: job-zelkoplenaragent-update will run in 1h0m0s0ms"));
    EXPECT_FALSE(self->selfUpdateReleased);

    // The other job now ends in 0, so the next HoldSelfUpdate releases the update.
    SetStatuses("other", {13, 0});
    // The worker waits until the flag is seen: the run the release posts consumes it.
    std::promise<void> gate;
    // The gate blocks the scheduler's worker. The run that the release posts cannot consume
    // selfUpdateReleased before it is checked.
    service->_scheduler.In(Duration::zero(), [opened = gate.get_future().share()] { opened.wait(); });
    service->Jobs().HoldSelfUpdate(std::chrono::hours(1), "job-zelkoplenaragent-update");
    EXPECT_TRUE(self->selfUpdateReleased);
    gate.set_value();
}

TEST_F(RemoteJobsTest, RerunThatFallsDueInAStateThatDoesNotAllowItWaitsForOne) {
    service->SetState(Named("Discovery"));
    service->Jobs().Run(Document({{{"name", "a"}}}));
    ASSERT_TRUE(WaitForPolls("a", 1));
    // Rerun is asked for both a known job and an unknown one. The unknown one only fails once it
    // actually runs.
    service->Jobs().Rerun(true, std::chrono::milliseconds(0), "a");
    service->Jobs().Rerun(true, std::chrono::milliseconds(0), "gone");
    // With a 5 ms state poll, 50 ms gives about ten looks at the state, and in Discovery none of
    // them runs the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several looks at the state
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(polls["a"], 1) << "nothing runs outside the allowed states";
    }
    // Entering Processing lets the waiting rerun go through, so job a is polled a second time.
    service->SetState(Named("Processing"));
    EXPECT_TRUE(WaitForPolls("a", 2));
    EXPECT_TRUE(log.WaitFor(logging::error, "Object not found for job_name: gone", 1));

    // RequiredOnStarting allows it only on a Corvane device (no connectivity module here).
    service->SetState(Named("RequiredOnStarting"));
    EXPECT_FALSE(service->Jobs().StateAllowed());
}

// A repair asks for a run at once; the run it starts asks for its next one as every run does. The
// schedule the job had before must then run nothing: two repairs leave one schedule, not three.
TEST_F(RemoteJobsTest, TwoRepairsLeaveTheJobOneSchedule) {
    // The clock is held at the current tick, so the hourly run falls due only when the test
    // advances it.
    platform::ScopedFakeClock clock(platform::NowTicks());
    service->SetState(Named("Processing"));
    forward_reruns = true;
    const std::string hourly = "Job: a will run in 1h0m0s0ms";
    // An "ival" of "60" means minutes, logged as a run in 1h0m0s0ms.
    service->Jobs().Run(Document({{{"name", "a"}, {"ival", "60"}}}));
    ASSERT_TRUE(log.WaitFor(logging::info, hourly, 1));

    auto job = Job("a");
    const std::filesystem::path marker = scratch() / "installed";
    SetStatuses("a", {Succeeded, Idle});
    // Validation checks that the marker file exists. The task that is created writes the marker,
    // so a removed marker leads to a repair that puts it back.
    job->validationParams = {{"files", {{{"path", marker.string()}}}}};
    job->actions.monitor = nullptr;
    job->actions.validateSignature = [](const std::string&) { return true; };
    job->actions.createTask = [marker] { return static_cast<bool>(std::ofstream(marker) << "x"); };
    job->shadows.update = [](const std::string&, const std::string&) { return shared::error::Error(); };
    const auto settle = [&] {
        std::lock_guard lock(job->taskMutex);
        if (job->processTask.valid()) job->processTask.wait();
        if (job->monitorTask.valid()) job->monitorTask.wait();
    };
    for (int repair = 1; repair <= 2; ++repair) {
        // Removing the marker before each Monitor makes the validation fail, so each pass is a
        // repair.
        std::filesystem::remove(marker);
        job->keepingPassDue = 0;
        job->Monitor();
        // Each repair's run asks for its next hourly run, so after repair n the hourly line has
        // been logged 1 + n times.
        ASSERT_TRUE(log.WaitFor(logging::info, hourly, 1 + repair)) << "repair " << repair;
        settle();
        ASSERT_EQ(job->LastStatus(), Idle);
    }
    EXPECT_EQ(log.Count(logging::error, "Installed verion requires a repair"), 2);

    const int runs = log.Count(logging::info, "Install component: a Processing...");
    // Moving 61 minutes past the last schedule makes exactly one run due, even though three
    // schedules were asked for.
    clock.Advance(61 * 60 * platform::kTicksPerSecond);
    ASSERT_TRUE(log.WaitFor(logging::info, hourly, 4));
    // Whatever else fell due has run once this has.
    std::promise<void> passed;
    // A zero-delay task posted now runs after whatever was already due. The 20 second wait only
    // bounds a hang.
    service->_scheduler.In(Duration::zero(), [&passed] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    settle();
    EXPECT_EQ(log.Count(logging::info, "Install component: a Processing..."), runs + 1);
    // Four hourly lines: the first run, the two repairs, and the single run that fell due.
    EXPECT_EQ(log.Count(logging::info, hourly), 4);
    EXPECT_FALSE(log.Contains(logging::info, "Existing job processing is already in progress"));
}

// Before the first fetch the agent configuration holds no data: the built-in document lists the
// jobs, so a device whose cloud has no agent configuration still gets its built-in job.
TEST_F(RemoteJobsTest, BuiltInJobIsMadeBeforeTheFirstFetch) {
    // The configuration is created with the built-in document as its content and is never fetched,
    // so its "data" is null.
    service->_modules.tavragent_config = config::RemoteConfig::Create(
        "tavragent-config", "tavragent-config", std::make_shared<zelko::testing::FakeConnectivity>(), "", false,
        nullptr, nlohmann::ordered_json(RemoteConfigs::TavragentConfigDefault(false)), scratch(), "RemoteConfigs");
    ASSERT_TRUE(service->_modules.tavragent_config->GetConfig()["data"].is_null());
    // Perform reads the jobs from the built-in document, which lists job-1e-install.
    service->Jobs().Perform();
    ASSERT_TRUE(WaitForPolls("job-1e-install", 1));
    EXPECT_EQ(created, (std::map<std::string, int>{{"job-1e-install", 1}}));
    EXPECT_TRUE(log.Contains(logging::info, "No agent configuration received yet, using the built-in one"));
}

TEST_F(RemoteJobsTest, AgentConfigurationIsTheBuiltInOneUntilReceivedAndWhileDamaged) {
    // The built-in "config" object is the expected result of every case that is not usable.
    const json built_in = RemoteConfigs::TavragentConfigDefault(false)["data"]["config"];
    const json received = {{"conn", "pers_mq"}, {"rjs", json::array()}};
    const struct {
        const char* what;
        json document;
        bool damaged;  // else nothing received yet
    } built_in_cases[] = {
        {"null", nullptr, false},
        {"no data", {{"version", 1}}, false},
        {"data null", {{"data", nullptr}}, false},
        {"not an object", json::array({1}), false},
        {"data a text", {{"data", "config"}}, true},
        {"data an array", {{"data", json::array()}}, true},
        {"data without config", {{"data", {{"grants", json::array()}}}}, true},
        {"config null", {{"data", {{"config", nullptr}}}}, true},
        {"config a number", {{"data", {{"config", 5}}}}, true},
        {"config an array", {{"data", {{"config", json::array({received})}}}}, true},
    };
    for (const auto& c : built_in_cases) {
        SCOPED_TRACE(c.what);
        zelko::testing::LogCapture log;
        EXPECT_EQ(service->RemoteConfigurations().AgentConfigOf(c.document), built_in);
        EXPECT_EQ(log.Count(logging::warning, "Agent configuration tavragent-config is damaged"), c.damaged ? 1 : 0);
    }
    // A usable "config" object is returned unchanged.
    EXPECT_EQ(service->RemoteConfigurations().AgentConfigOf({{"data", {{"config", received}}}}), received);
}

}  // namespace
}  // namespace zelko::plenar::agent
