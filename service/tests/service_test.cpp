#include "service/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <regex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "features/feature_finder.h"
#include "foundation/run_stop.h"
#include "jobs/acm_module.h"
#include "jobs/install_component.h"
#include "outside/attestation/device_attestation.h"
#include "outside/attestation/key_tools.h"
#include "outside/enrollment/enrollment.h"
#include "outside/http/http_errors.h"
#include "outside/iot/iot_info.h"
#include "platform/agent_folder.h"
#include "platform/last_error.h"
#include "platform/steady_clock.h"
#include "telemetry/telemetry_module.h"
#include "testing/fake_connectivity.h"
#include "testing/log_capture.h"
#include "testing/memory_folder.h"
#include "testing/notify_socket.h"
#include "testing/temp_system_root.h"
#include "testing/testable_service.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::plenar::agent {
namespace {

using logging::debug;
using logging::error;
using logging::info;
using logging::warning;

// A Service whose executable, and so its configuration folder and state files, lives in a folder
// of the test.
class TestService : public TestableService {
  public:
    ~TestService() override { EndPostedWork(); }
    explicit TestService(std::filesystem::path exe) : exe_(std::move(exe)) {}
    std::filesystem::path GetExecutablePath() override { return exe_; }
    using Service::HasFeature;
    using Service::TeardownModules;

  private:
    std::filesystem::path exe_;
};

class ServiceTest : public testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        std::filesystem::create_directories(scratch() / kConfigFolderName);
        // Keep the test process's own priority as it is.
        WriteConfig(R"({"run_in_background": false, "run_with_ecoqos": false})");
    }
    void WriteConfig(const std::string& text) {
        std::ofstream(scratch() / kConfigFolderName / kAgentConfigFileName) << text;
    }
    std::filesystem::path Exe() const { return scratch() / "zelko-plenar-agent-service"; }

    // Messages of the log, in order, that contain one of the texts.
    std::vector<std::string> LinesWith(const std::vector<std::string>& texts) const {
        std::vector<std::string> out;
        for (const auto& [severity, message] : log_.Lines()) {
            for (const auto& text : texts) {
                if (message.find(text) != std::string::npos) {
                    out.push_back(message);
                    break;
                }
            }
        }
        return out;
    }
    int StopPendingReports() const { return log_.Count(debug, kStopPending); }
    bool WaitForStopPendingReports(int count) const { return log_.WaitFor(debug, kStopPending, count); }

    static constexpr char kStopPending[] = "dwCurrentState 3 dwWaitHint 120000";

    zelko::testing::LogCapture log_;
};

ServiceState NamedState(const std::string& name, std::vector<std::string>* calls) {
    ServiceState state;
    state.name = name;
    state.OnEnter = [calls, name] { calls->push_back("enter " + name); };
    state.OnExit = [calls, name] { calls->push_back("exit " + name); };
    return state;
}

TEST_F(ServiceTest, SetStateRefusesTheCurrentStateAndEveryChangeOnceStopping) {
    TestService service(Exe());
    std::vector<std::string> calls;
    EXPECT_EQ(service.CurrentStateName(), "");

    service.SetState(NamedState("A", &calls));
    service.SetState(NamedState("A", &calls));
    EXPECT_EQ(calls, (std::vector<std::string>{"enter A"}));
    EXPECT_TRUE(log_.Contains(debug, "Service state is already A"));
    EXPECT_TRUE(log_.Contains(info, "Service state changed to A"));

    service.SetState(NamedState("Stopping", &calls));
    service.SetState(NamedState("B", &calls));
    service.SetState(NamedState("Stopping", &calls));
    EXPECT_EQ(calls, (std::vector<std::string>{"enter A", "exit A", "enter Stopping"}));
    EXPECT_EQ(service.CurrentStateName(), "Stopping");
    EXPECT_TRUE(log_.Contains(debug, "Service is stopping, final state won't change to B"));
    EXPECT_TRUE(log_.Contains(debug, "Service state is already Stopping"));
}

TEST_F(ServiceTest, ControlHandlersRunOnTheStateTheyFoundWhileStatesChange) {
    TestService service(Exe());
    std::atomic<int> handled{0};
    std::vector<ServiceState> states(2);
    for (int i = 0; i < 2; ++i) {
        states[i].name = "S" + std::to_string(i);
        states[i].OnProcess = [&handled, i](uint32_t control, uint32_t, uint32_t, uint32_t, void*, uint64_t) {
            if (control == 211) handled += i + 1;
        };
    }
    service.SetState(states[0]);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; i < 2000; ++i) service.SetState(states[i % 2 == 0 ? 1 : 0]);
        done = true;
    });
    int calls = 0;
    while (!done) {
        service.SvcCtrlHandlerImpl(211, 0, nullptr);
        ++calls;
    }
    changer.join();
    EXPECT_GE(handled.load(), calls);
    EXPECT_LE(handled.load(), 2 * calls);
}

TEST_F(ServiceTest, StopControlReachesStoppingOnlyOnceAStateIsEntered) {
    // The sleep event cannot be made (its folder is a file): the service must still stop on request.
    std::ofstream(root() / "Objects") << "not a folder";
    TestService service(Exe());
    EXPECT_TRUE(log_.Contains(warning, "Initialilizing modern sleep event failed"));

    service._svc_stop_event_handle = platform::Event::Create(true, false);
    ServiceControlHandler(platform::kServiceControlStop, 0, nullptr, &service);
    EXPECT_EQ(service.CurrentStateName(), "");  // nothing is current yet: the control has no effect

    service.InitBaseStates();
    service.SetState(service.Initializing);
    ServiceControlHandler(150, 0, nullptr, &service);
    EXPECT_EQ(service.CurrentStateName(), "Initializing");
    ServiceControlHandler(platform::kServiceControlStop, 0, nullptr, &service);
    EXPECT_EQ(service.CurrentStateName(), "Stopping");
    EXPECT_EQ(service.WaitForObject(service._svc_stop_event_handle.get(), 0), platform::kWaitObject0);
    EXPECT_TRUE(log_.Contains(info, "Service received stop event. Stopping.OnEnter"));
    EXPECT_TRUE(log_.Contains(info, "Stopping.OnEnter exiting."));
}

TEST_F(ServiceTest, BaseStatesAndPoliciesAreBoundFromTheBuiltInRetryDocument) {
    TestService service(Exe());
    service.InitBaseStates();
    EXPECT_EQ(service.Initializing.name, "Initializing");
    EXPECT_TRUE(service.Stopping.policy);
    EXPECT_FALSE(service.Discovery.policy);
    service.InitializePolicies();
    EXPECT_EQ(service.Discovery.name, "Discovery");
    EXPECT_TRUE(service.Discovery.policy);
    EXPECT_EQ(service.WaitingForNetwork.name, "WaitingForNetwork");
    EXPECT_TRUE(service.Feedback().PerformanceMeasure().policy);
    EXPECT_TRUE(service._retry_config["policies"].contains("local_delay"));
    EXPECT_TRUE(log_.Contains(info, "Using attest by default WaitingForNetwork"));
}

// Reports fixed feature names.
class NamesSource : public ISource {
  public:
    explicit NamesSource(std::vector<std::string> names) : names_(std::move(names)) {}
    std::string GetName() const override { return "NamesSource"; }
    FeatureList GetFeatures() override {
        FeatureList features;
        for (const auto& name : names_) features.push_back(MakeFeature(name));
        return features;
    }

  private:
    std::vector<std::string> names_;
};

TEST_F(ServiceTest, FeaturesAndTheRetryVariantComeFromTheHeldFeatureFinder) {
    struct Case {
        const char* what;
        bool finder;
        std::vector<std::string> features;
        nlohmann::json config;
        const char* variant_line;  // nullptr: the standard document, no variant asked
    } cases[] = {
        {"no finder yet", false, {}, nullptr, nullptr},
        {"finder without ss or te", true, {"commercialManaged", "SS", "tee"}, nullptr, nullptr},
        {"ss", true, {"ss"}, nullptr, "Config file Subscription"},
        {"te with another sub_type", true, {"te"}, {{"sub_type", "fetch"}}, "Config file Fetch5mins"},
        {"te with a sub_type that is not a text",
         true,
         {"te"},
         {{"sub_type", 5}},
         "Config file Subscription"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zelko::testing::LogCapture log;
        TestService service(Exe());
        if (c.finder) {
            service._modules.feature_finder = std::make_shared<FeatureFinder>(
                std::vector<std::shared_ptr<ISource>>{std::make_shared<NamesSource>(c.features)});
        }
        service._agent_config = c.config;
        for (const auto& name : c.features) EXPECT_TRUE(service.HasFeature(name)) << name;
        EXPECT_FALSE(service.HasFeature("ss") && !c.variant_line);
        service.InitializePolicies();
        EXPECT_TRUE(service.Discovery.policy);
        if (c.variant_line) {
            EXPECT_TRUE(log.Contains(info, c.variant_line));
            EXPECT_TRUE(log.Contains(debug, "Retry Policies - Corvane"));
        } else {
            EXPECT_FALSE(log.Contains(info, "Config file "));
            EXPECT_FALSE(log.Contains(debug, "Retry Policies - Corvane"));
        }
    }
}

TEST_F(ServiceTest, RunsUnderTheDispatcherReportingStartAndStopUntilStoppedByTheStopControl) {
    zelko::testing::NotifySocket notify(root() / "notify");
    TestService service(Exe());
    ASSERT_TRUE(service.InitConfig(kConfigFolderName, kAgentConfigFileName, ""));
    std::thread dispatcher(
        [&] { EXPECT_TRUE(platform::StartServiceCtrlDispatcher(kServiceName, [&] { service.SvcMain(); })); });

    const std::string first = zelko::testing::NotifyStatus(notify.Next());
    const std::string second = zelko::testing::NotifyStatus(notify.Next());
    const std::string running = notify.Next();
    EXPECT_NE(first.find("Start pending (state 2, checkpoint "), std::string::npos) << first;
    EXPECT_NE(first.find("wait hint 5000 ms"), std::string::npos) << first;
    EXPECT_NE(second.find("wait hint 100000 ms"), std::string::npos) << second;
    EXPECT_NE(running.find("READY=1"), std::string::npos);
    EXPECT_NE(running.find("Running (state 4, checkpoint 0, wait hint 0 ms"), std::string::npos) << running;
    EXPECT_TRUE(log_.Contains(info, "Service state changed to Initializing"));
    EXPECT_TRUE(log_.Contains(info, "Modern Sleep not detected, registering to Sleep events."));
    // Its state on the control channel, whatever the log level: the name, the changes so far and the
    // times it entered each state, Initializing first.
    const auto state = platform::SendServiceRequest(kServiceName, "state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::regex_match(*state, std::regex("state [A-Za-z]+ [1-9][0-9]* Initializing:1( [A-Za-z]+:[1-9][0-9]*)*")))
        << *state;
    EXPECT_EQ(platform::SendServiceRequest(kServiceName, "state now"), "error 87");

    EXPECT_TRUE(platform::ControlService(kServiceName, platform::kServiceControlStop));
    dispatcher.join();
    std::vector<std::string> stopping;
    for (std::string message = notify.Next(); !message.empty(); message = notify.Next()) {
        stopping.push_back(zelko::testing::NotifyStatus(message));
        if (message.find("Stopped") != std::string::npos) break;
    }
    ASSERT_GE(stopping.size(), 2u);
    for (size_t i = 0; i + 1 < stopping.size(); ++i) {
        EXPECT_NE(stopping[i].find("Stop pending (state 3"), std::string::npos) << stopping[i];
        EXPECT_NE(stopping[i].find("wait hint 120000 ms"), std::string::npos) << stopping[i];
    }
    EXPECT_EQ(stopping.back(), "Stopped (state 1, checkpoint 0, wait hint 1000 ms, exit code 0)");
    EXPECT_TRUE(log_.Contains(info, "Service has stopped."));
    EXPECT_EQ(service.LastReportedStatus().dwCurrentState, platform::kServiceStopped);
}

TEST_F(ServiceTest, BadRetryConfigurationBindsTheBaseStatesFromTheBuiltInDocument) {
    std::ofstream(scratch() / kConfigFolderName / kRetriesConfigFileName)
        << R"({"states": {"Initializing": 5}})";
    TestService service(Exe());
    ASSERT_NO_THROW(service.InitBaseStates());
    EXPECT_TRUE(service.Initializing.policy);
    EXPECT_TRUE(log_.Contains(warning, "zelko-retries-config.json cannot bind Initializing: key "
                                       "\"states\".\"Initializing\" is not a text"));
}

// Records its release in the log, so the teardown order shows among the teardown's own lines.
// A plug-in manager that finds every plug-in and runs none: the collectors below stand for the runs.
struct NoPlugins : shared::plugin::IPluginManager {
    shared::plugin::DynamicBufferResult ExecutePlugin(const char*, const char*, const char*&,
                                                      const shared::plugin::PluginExecutionPolicy&,
                                                      shared::plugin::IPluginExecutor*,
                                                      shared::plugin::IValidator*) override {
        return {};
    }
    shared::error::Error GetPluginDescription(const char*, const char*,
                                              shared::plugin::PluginDescriptionResult& result,
                                              shared::plugin::IValidator*) override {
        result.isLoaded = true;
        return {};
    }
    shared::error::Error GetError() const override { return {}; }
    shared::error::Error TerminatePlugin(const char*, const char*) override { return {}; }
    shared::error::Error StopPlugin(const char*, const char*, int64_t,
                                    shared::plugin::PluginTerminationState&) override {
        return {};
    }
    shared::error::Error InitializeInMemoryPlugins(const char*) override { return {}; }
};

struct ReleaseProbe {
    ReleaseProbe(std::string name, std::latch* hold, std::atomic<bool>* held)
        : name(std::move(name)), hold(hold), held(held) {}
    std::string name;
    std::latch* hold;
    std::atomic<bool>* held;
    ~ReleaseProbe() {
        if (hold != nullptr) {
            held->store(true);
            hold->wait();
        }
        LOG_INFO << "released " << name;
    }
};

// A module pointer of any (even incomplete) type whose release destroys the probe.
template <typename T>
std::shared_ptr<T> Probe(const std::string& name, std::latch* hold = nullptr,
                         std::atomic<bool>* held = nullptr) {
    auto probe = std::make_shared<ReleaseProbe>(name, hold, held);
    return std::shared_ptr<T>(probe, reinterpret_cast<T*>(probe.get()));
}

// A real telemetry module, which the stop reaches before its teardown, whose release destroys the
// probe first: a hold there holds the telemetry step before the module's own stop.
struct ProbedTelemetry : TelemetryModule {
    ProbedTelemetry(const std::filesystem::path& config, std::latch* hold, std::atomic<bool>* held,
                    Environment environment)
        : TelemetryModule(config, std::make_shared<zelko::testing::FakeConnectivity>(),
                          std::make_shared<NoPlugins>(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          true, false, std::move(environment)),
          probe("telemetry", hold, held) {}
    ReleaseProbe probe;
};

// Without a configuration there, the module has no collectors.
std::shared_ptr<TelemetryModule> TelemetryProbe(const std::filesystem::path& folder,
                                                std::latch* hold = nullptr, std::atomic<bool>* held = nullptr,
                                                TelemetryModule::Environment environment = {}) {
    const auto config = folder / kConfigFolderName / kTelemetryConfigFileName;
    if (!std::filesystem::exists(config)) std::ofstream(config) << R"({"collectors": []})";
    return std::make_shared<ProbedTelemetry>(config, hold, held, std::move(environment));
}

// A real job (the stop reaches it before the teardown), whose release destroys the probe it holds.
std::shared_ptr<InstallComponent> ProbedJob(const std::string& name, const std::filesystem::path& folder) {
    std::ofstream(folder / "install-component.json") << "{}";
    auto job = std::make_shared<InstallComponent>((folder / "install-component.json").string(), nullptr, name,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nlohmann::json{{"name", name}}, "C:\\A\\a.exe");
    auto probe = std::make_shared<ReleaseProbe>(name, nullptr, nullptr);
    job->cancelDownload = [probe](const std::string&) {};
    return job;
}

struct ReleasedConnectivity : zelko::testing::FakeConnectivity {
    ~ReleasedConnectivity() override { LOG_INFO << "released connectivity"; }
};

struct FailingAcm : AcmModule {
    void Stop() override { throw std::runtime_error("compliance would not pause"); }
    ~FailingAcm() override { LOG_INFO << "released acm"; }
};

TEST_F(ServiceTest, TeardownReleasesModulesInItsFixedOrderAndGoesOnAfterAFailingStep) {
    TestService service(Exe());
    service._modules.corvane_enrollment = Probe<corvane::Enrollment>("corvane");
    service._modules.performance_collector = Probe<PerformanceCollector>("perf");
    service._modules.acm_module = std::make_shared<FailingAcm>();
    service._modules.telemetry_module = TelemetryProbe(scratch());
    service._modules.remote_jobs["job-b"] = ProbedJob("job-b", scratch());
    service._modules.remote_jobs["job-a"] = nullptr;
    service.RemoteConfigurations().Follow("grants", Probe<RemoteConfigStates>("remote states"));
    service._modules.tavragent_config = Probe<config::RemoteConfig>("tavragent");
    service._modules.config_service = Probe<config::ConfigService>("config service");
    // A real module: the release ends its connection before letting it go.
    service._modules.conn_module = std::make_shared<ReleasedConnectivity>();
    service._modules.consent_bridge_module = Probe<ConsentBridgeModule>("consent");
    service._modules.http_client = Probe<shared::http::IHttpClient>("http");

    const int reports_before = StopPendingReports();
    service.StopService();

    const std::vector<std::string> expected = {
        "Stop event received, waiting for the modules to exit...",
        "Destroying smart pointer to corvane enrollment",
        "released corvane",
        "corvane enrollment module stopped.",
        "Destroying smart pointer to performance collector",
        "released perf",
        "performance collector module stopped.",
        "Pause and Stop ACM",
        "ACM failed to stop compliance would not pause",
        "Destroying smart pointer to telemetry module",
        "released telemetry",
        "telemetry module stopped.",
        "Stopping 1e remote jobs",
        "Job: job-a stopped.",
        "released job-b",
        "Job: job-b stopped.",
        "Destroying remote config states.",
        "released remote states",
        "released tavragent",
        "released config service",
        "Destroying smart pointer to connectivity module",
        "released connectivity",
        "connectivity module stopped.",
        "Destroying smart pointer to consent bridge module",
        "released consent",
        "consent bridge module stopped.",
        "Destroying smart pointer to http client",
        "released http",
        "http client stopped.",
        "Scheduler terminating...",
        "Scheduler fully destroyed.",
        "Service has stopped.",
    };
    EXPECT_EQ(LinesWith({"Stop event received", "Destroying", "released", "stopped.", "Pause and Stop ACM",
                         "ACM failed", "Stopping 1e", "Job:", "Scheduler", "Service has stopped."}),
              expected);
    // The first report, one after every step but the sixth (the failing one reports too), and no
    // waiting cycle since the teardown was done at once.
    EXPECT_EQ(StopPendingReports() - reports_before, 1 + 8);
    EXPECT_FALSE(log_.Contains(error, "Giving up"));
    EXPECT_TRUE(service._modules.acm_module);  // its stop failed before the release; it goes with the service
    EXPECT_TRUE(service._modules.remote_jobs.empty());  // no key stays behind for a later set-up
    auto status = service.LastReportedStatus();
    EXPECT_EQ(status.dwCurrentState, platform::kServiceStopped);
    EXPECT_EQ(status.dwWaitHint, 1000u);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_TRUE(service._stopping);
}

// A job's run that only a stop ends (a transfer the server holds silent), and the worker waiting in the
// job's Process for that run: the stop reaches the job at once, so the teardown queued behind the
// worker is not held, and the run asks for nothing more.
TEST_F(ServiceTest, StopEndsTheRunOfARemoteJobAtOnceThoughTheWorkerWaitsForIt) {
    TestService service(Exe());
    std::ofstream(scratch() / "install-component.json") << "{}";
    std::atomic<int> reruns{0};
    auto job = std::make_shared<InstallComponent>(
        (scratch() / "install-component.json").string(), nullptr, "job-held", nullptr,
        [&](bool, std::chrono::milliseconds, std::string) { ++reruns; }, nullptr, nullptr, nullptr,
        nlohmann::json{{"name", "job-held"}}, "C:\\A\\a.exe");
    InstallComponent* held = job.get();
    job->shadows.get = [](const std::string&, std::string& content) {
        content = R"({"state": {"desired": {"data": {"timestamp": "t1", "location_x64": "s3://b/x.sh"}}}})";
        return shared::error::Error();
    };
    std::promise<void> downloading;
    job->actions.download = [&](const std::string&, const std::string&, uint64_t& bytes, bool&) {
        downloading.set_value();
        held->stopWaiter.WaitUntil(platform::SteadyNowNanos() + 10'000'000'000,
                                   [&] { return held->Stopping(); });
        bytes = 7;
        return DownloadResult::Interrupted;
    };
    {
        std::lock_guard lock(service._modules.remote_jobs_mutex);
        service._modules.remote_jobs["job-held"] = job;
    }
    job->Process();
    ASSERT_EQ(downloading.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The rerun comes due on the worker while the run still downloads.
    service._scheduler.In(Duration(0), [&] { job->Process(); });
    ASSERT_TRUE(log_.WaitFor(info, "Install component: job-held Processing...", 2));

    const auto start = std::chrono::steady_clock::now();
    service.StopService();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(log_.Contains(info, "Service has stopped."));
    {
        std::lock_guard lock(job->taskMutex);
        if (job->processTask.valid()) job->processTask.wait();
    }
    // The cut transfer keeps its resume point and is no failed download; no rerun is asked for.
    EXPECT_EQ(job->LastStatus(), Downloading);
    EXPECT_EQ(job->History().back().downloadedbytes, 7u);
    EXPECT_EQ(reruns.load(), 0);
}

// A teardown step that never ends: the stop reports on every half second, gives up at its bound
// (real time, whatever a fake steady clock does) naming the step, reports stopped and ends the
// process, without waiting for the worker.
TEST_F(ServiceTest, StopLeavesAHangingTeardownBehindAtItsBoundAndEndsTheProcess) {
    TestService service(Exe());
    std::latch release(1);
    std::atomic<bool> held{false};
    service._modules.telemetry_module = TelemetryProbe(scratch(), &release, &held);
    service._modules.http_client = Probe<shared::http::IHttpClient>("http");

    const int before = StopPendingReports();
    const auto start = std::chrono::steady_clock::now();
    service.StopService();  // not held by the worker, which is still in the step
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(1900));
    EXPECT_TRUE(held);
    EXPECT_TRUE(log_.Contains(
        error, "Giving up on waiting for modules to stop (> 1.5 seconds): the telemetry module step (4) did not end"));
    // The first report, three of the steps before the hanging one, one after each of two cycles.
    EXPECT_EQ(StopPendingReports() - before, 1 + 3 + 2);
    EXPECT_TRUE(log_.Contains(info, "Service has stopped."));
    EXPECT_EQ(service.LastReportedStatus().dwCurrentState, platform::kServiceStopped);
    EXPECT_TRUE(service.ended_process);
    EXPECT_EQ(service.ended_process_with.load(), 0);
    EXPECT_FALSE(log_.Contains(info, "Scheduler terminating..."));

    // The worker goes on from the step, but the steps after it are left to the end of the process.
    release.count_down();
    service.EndPostedWork();
    EXPECT_TRUE(log_.Contains(info, "released telemetry"));
    EXPECT_FALSE(log_.Contains(debug, "Stopping 1e remote jobs"));
    EXPECT_FALSE(log_.Contains(info, "released http"));
}

// A collector whose runs last until the run's stop ends them, as it ends an executor's.
struct EndedByTheStop : Collector {
    explicit EndedByTheStop(const nlohmann::json& entry, std::atomic<int>& runs)
        : Collector(WithoutEvents(entry), nullptr, std::make_shared<NoPlugins>(), nullptr, nullptr, nullptr,
                    true),
          runs(runs) {
        events.push_back({230, 20, 0, 0});
    }
    static nlohmann::json WithoutEvents(nlohmann::json entry) {
        entry["version"] = ">=1.0.0";
        entry["events"] = nlohmann::json::array();
        return entry;
    }
    shared::error::Error Process(const TelemetryEvent&) override {
        ++runs;
        runs.notify_all();
        platform::SteadyWaiter waiter;
        foundation::WaitUntilOrStop(waiter, platform::SteadyNowNanos() + 10'000'000'000,
                                    [] { return false; });
        return MakeCollectorError(CollectorErrorEnum::ExecutionFailed, "plug-in run was stopped");
    }
    bool IsLoaded() override { return true; }
    bool IsHangingMoreThan(int32_t) override { return false; }
    void Stop(int64_t, bool) noexcept override {}
    std::atomic<int>& runs;
};

// The worker meets the run's stop before the teardown reaches the telemetry module: the run the stop
// ended and every run queued behind it are kept, none reported as failed. Nothing the test waits for
// runs against the bound the service gives its teardown: the run's stop, which the service's stop
// triggers first of all, is triggered and met before the service's stop begins, and the kept runs'
// folder, which each keeping syncs, lies in memory, as a loaded disk can take longer to sync than the
// whole bound.
TEST_F(ServiceTest, TheTelemetryModuleHearsTheStopBeforeTheTeardownReachesIt) {
    const zelko::testing::MemoryFolder memory;
    memory.Hold(PostponedFolder());
    TestService service(Exe());
    const auto config = scratch() / kConfigFolderName / kTelemetryConfigFileName;
    std::ofstream(config) << R"({"collectors": [{"name": "a"}, {"name": "b"}]})";
    std::atomic<int> runs{0};
    std::atomic<int> failed{0};
    TelemetryModule::Environment environment;
    environment.makeCollector = [&runs](const nlohmann::json& entry) {
        return std::make_shared<EndedByTheStop>(entry, runs);
    };
    auto telemetry = std::make_shared<TelemetryModule>(
        config, std::make_shared<zelko::testing::FakeConnectivity>(), std::make_shared<NoPlugins>(), nullptr,
        [&failed](shared::error::Error, TelemetryEvent) { ++failed; }, nullptr, nullptr, nullptr, nullptr,
        true, false, environment);
    service._modules.telemetry_module = telemetry;
    for (int i = 0; i < 4; ++i) telemetry->Process(Event(230, 20));
    telemetry.reset();
    runs.wait(0);

    foundation::TriggerRunStop();
    ASSERT_TRUE(log_.WaitFor(info, "TelemetryModule: the run of collector a was ended by the stop", 1,
                             std::chrono::seconds(5)));
    service.StopService();
    EXPECT_FALSE(log_.Contains(error, "Giving up on waiting for modules to stop"));

    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 8u);
}

// A collector whose run goes into its plug-in and stays there until released, as one inside the
// agent's process that the stop cannot end.
struct StaysInItsPlugin : Collector {
    // `inPlugin` false: the run is held outside its plug-in, as a publish or a gate may hold it.
    StaysInItsPlugin(const nlohmann::json& entry, std::shared_ptr<std::latch> release, std::atomic<int>& runs,
                     bool inPlugin = true)
        : Collector(EndedByTheStop::WithoutEvents(entry), nullptr, std::make_shared<NoPlugins>(), nullptr,
                    nullptr, nullptr, true),
          release(std::move(release)),
          runs(runs),
          inPlugin(inPlugin) {
        events.push_back({230, 20, 0, 0});
    }
    shared::error::Error Process(const TelemetryEvent&) override {
        const std::shared_ptr<PluginRunGate> gate = inPlugin ? std::atomic_load(&runGate) : nullptr;
        if (gate && !gate->Enter(*this)) return MakeCollectorError(CollectorErrorEnum::RunFailed, "Collector is done.");
        ++runs;
        runs.notify_all();
        release->wait();
        if (gate && !gate->Leave(*this, true)) return MakeCollectorError(CollectorErrorEnum::RunFailed, "Collector is done.");
        return {};
    }
    bool IsLoaded() override { return true; }
    bool IsHangingMoreThan(int32_t) override { return false; }
    void Stop(int64_t, bool) noexcept override {}
    std::shared_ptr<std::latch> release;
    std::atomic<int>& runs;
    const bool inPlugin;
};

// The teardown bound passes before the telemetry step while a plug-in run never returns: the queue
// and the run are kept at once, logged as kept, and the stop does not wait for the worker.
TEST_F(ServiceTest, TheTeardownBoundKeepsTheTelemetryQueueWithoutWaitingForAWorkerInItsPlugin) {
#if defined(__SANITIZE_ADDRESS__)
    // What the worker left behind holds is never released, by design: the process ends around it.
    const __lsan::ScopedDisabler left_behind;
#endif
    TestService service(Exe());
    std::latch teardown(1);
    std::atomic<bool> held{false};
    service._modules.performance_collector = Probe<PerformanceCollector>("perf", &teardown, &held);
    const auto config = scratch() / kConfigFolderName / kTelemetryConfigFileName;
    std::ofstream(config) << R"({"collectors": [{"name": "a"}]})";
    auto release = std::make_shared<std::latch>(1);
    std::atomic<int> runs{0};
    TelemetryModule::Environment environment;
    environment.makeCollector = [release, &runs](const nlohmann::json& entry) {
        return std::make_shared<StaysInItsPlugin>(entry, release, runs);
    };
    auto telemetry = std::make_shared<TelemetryModule>(config, std::make_shared<zelko::testing::FakeConnectivity>(),
                                                       std::make_shared<NoPlugins>(), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, true, false, environment);
    service._modules.telemetry_module = telemetry;
    for (int i = 0; i < 3; ++i) telemetry->Process(Event(230, 20));
    telemetry.reset();
    runs.wait(0);

    const auto start = std::chrono::steady_clock::now();
    service.StopService();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(service.ended_process);
    // The queue and the run in the plug-in are kept in one batch, before any wait for the worker: on
    // an idle disk within the keep's bound (a busy one may sync longer).
    ASSERT_TRUE(log_.WaitFor(info, "TelemetryModule::Stop kept 3 of 3 queued collector runs", 1,
                             std::chrono::seconds(5)));
    ASSERT_TRUE(log_.WaitFor(warning, "TelemetryModule::Stop leaves the worker behind", 1, std::chrono::seconds(5)));
    const auto lines = LinesWith({"TelemetryModule::Stop kept", "TelemetryModule::Stop leaves the worker behind"});
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_NE(lines.front().find("kept 3 of 3"), std::string::npos);
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 3u);

    release->count_down();
    teardown.count_down();
    service.EndPostedWork();
}

// The telemetry step itself held past the bound, as a loaded machine may hold it, with a run in its
// plug-in and two queued behind it: all three are on disk before the bound passes, the process ends
// at the bound, and the module's own stop, once it runs, keeps nothing twice.
TEST_F(ServiceTest, TheTelemetryQueueIsKeptThoughTheTelemetryStepIsHeldPastTheBound) {
#if defined(__SANITIZE_ADDRESS__)
    const __lsan::ScopedDisabler left_behind;
#endif
    TestService service(Exe());
    std::ofstream(scratch() / kConfigFolderName / kTelemetryConfigFileName)
        << R"({"collectors": [{"name": "a"}]})";
    auto release = std::make_shared<std::latch>(1);
    std::atomic<int> runs{0};
    TelemetryModule::Environment environment;
    environment.makeCollector = [release, &runs](const nlohmann::json& entry) {
        return std::make_shared<StaysInItsPlugin>(entry, release, runs);
    };
    std::latch teardown(1);
    std::atomic<bool> held{false};
    auto telemetry = TelemetryProbe(scratch(), &teardown, &held, environment);
    service._modules.telemetry_module = telemetry;
    for (int i = 0; i < 3; ++i) telemetry->Process(Event(230, 20));
    telemetry.reset();
    runs.wait(0);

    const auto start = std::chrono::steady_clock::now();
    service.StopService();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(held);
    EXPECT_TRUE(service.ended_process);
    EXPECT_TRUE(log_.Contains(error,
                              "Giving up on waiting for modules to stop (> 1.5 seconds): the telemetry "
                              "module step (4) did not end"));
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 3u);
    EXPECT_TRUE(log_.Contains(info, "TelemetryModule::Stop kept 3 of 3 queued collector runs"));

    release->count_down();
    teardown.count_down();
    service.EndPostedWork();
    EXPECT_TRUE(log_.Contains(info, "telemetry module stopped."));
    EXPECT_EQ(LinesWith({"TelemetryModule::Stop kept"}).size(), 1u);
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 3u);
}

// The scheduler's worker never starts the teardown while the telemetry worker holds a run outside any
// plug-in: the stop keeps that run, the rest of its event and the queue at once, and logs no loss.
TEST_F(ServiceTest, TheRunInHandIsKeptAtOnceThoughTheTeardownNeverStarts) {
#if defined(__SANITIZE_ADDRESS__)
    const __lsan::ScopedDisabler left_behind;
#endif
    TestService service(Exe());
    const auto config = scratch() / kConfigFolderName / kTelemetryConfigFileName;
    std::ofstream(config) << R"({"collectors": [{"name": "a"}, {"name": "b"}]})";
    auto release = std::make_shared<std::latch>(1);
    std::atomic<int> runs{0};
    TelemetryModule::Environment environment;
    environment.makeCollector = [release, &runs](const nlohmann::json& entry) {
        return std::make_shared<StaysInItsPlugin>(entry, release, runs, false);
    };
    auto telemetry = std::make_shared<TelemetryModule>(config, std::make_shared<zelko::testing::FakeConnectivity>(),
                                                       std::make_shared<NoPlugins>(), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, true, false, environment);
    service._modules.telemetry_module = telemetry;
    for (int i = 0; i < 3; ++i) telemetry->Process(Event(230, 20));
    telemetry.reset();
    runs.wait(0);
    std::latch busy_release(1);
    std::promise<void> busy;
    service._scheduler.In(Duration(0), [&] {
        busy.set_value();
        busy_release.wait();
    });
    busy.get_future().wait();

    const auto start = std::chrono::steady_clock::now();
    service.StopService();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(service.ended_process);
    // The run in hand, its event's other run and the two queued events' runs, in one batch.
    EXPECT_TRUE(log_.Contains(info, "TelemetryModule::Stop kept 6 of 6 queued collector runs"));
    EXPECT_FALSE(log_.Contains(error, "The telemetry runs still queued could not be kept in time"));
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 6u);

    release->count_down();
    busy_release.count_down();
    service.EndPostedWork();
    EXPECT_EQ(LinesWith({"TelemetryModule::Stop kept"}).size(), 1u);
    EXPECT_EQ(TelemetryModule::PostponedRuns().size(), 6u);
}

// The worker held by other work never starts the teardown: the stop ends all the same.
TEST_F(ServiceTest, StopEndsThoughTheWorkerNeverStartsTheTeardown) {
    TestService service(Exe());
    std::latch release(1);
    std::promise<void> busy;
    service._scheduler.In(Duration(0), [&] {
        busy.set_value();
        release.wait();
    });
    busy.get_future().wait();

    service.StopService();
    EXPECT_TRUE(log_.Contains(error, "Giving up on waiting for modules to stop (> 1.5 seconds): the scheduler's "
                                     "worker did not start the teardown"));
    EXPECT_TRUE(service.ended_process);
    release.count_down();
    service.EndPostedWork();
    EXPECT_FALSE(log_.Contains(debug, "Destroying smart pointer to corvane enrollment"));
}

TEST_F(ServiceTest, InstallThenRemoveWritesAndDeletesTheUnitUnderTheSystemRoot) {
    TestService service(Exe());
    ASSERT_TRUE(service.SvcInstallService());
    auto installed = platform::ReadInstalledService(kServiceName);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->config.binary_path_name, "\"" + platform::ExecutablePath().string() + "\"");
    EXPECT_EQ(installed->config.start_type, platform::kServiceDemandStart);
    EXPECT_TRUE(log_.Contains(info, "Service installed successfully"));

    EXPECT_FALSE(service.SvcInstallService());
    EXPECT_EQ(service.LastShellFailure(), "CreateService failed - GetLastError: 1073");

    ASSERT_TRUE(service.SvcRemoveService());
    EXPECT_FALSE(platform::ReadInstalledService(kServiceName));
    EXPECT_TRUE(log_.Contains(info, "Successfully uninstalled service"));
    EXPECT_FALSE(service.SvcRemoveService());
    EXPECT_EQ(service.LastShellFailure(), "Removing service failed, GetLastError: 1060");

    // The removal before an install finds nothing to remove and says nothing about it.
    const auto errors_before = log_.Count(error, "Removing service failed");
    EXPECT_FALSE(service.SvcRemoveService(false));
    EXPECT_EQ(log_.Count(error, "Removing service failed"), errors_before);
}

// An uninstall takes the device's keys and enrolment with it, so a reinstall starts afresh; a
// removal refused because the service still runs leaves them in place.
TEST_F(ServiceTest, RemovalOfAStoppedServiceDeletesTheKeyStoresAndTheDiscoveryToken) {
    const std::vector<std::filesystem::path> kept = {
        shared::keys::StoreFolder(shared::attestation::kAttestationStore),
        shared::keys::StoreFolder(shared::enrollment::kMakerCertificateStore),
        shared::keys::StoreFolder(shared::enrollment::kCertificateStore1E)};
    const std::filesystem::path token = platform::AgentFolder() / shared::enrollment::kDiscoveryTokenFile;
    for (const auto& store : kept) {
        ASSERT_TRUE(shared::keys::WritePrivateFile(store / shared::iot::kStorePrivateKeyFile, "key"));
    }
    ASSERT_TRUE(shared::keys::WritePrivateFile(token, "{}"));
    auto all_there = [&] {
        bool there = std::filesystem::exists(token);
        for (const auto& store : kept) there = there && std::filesystem::exists(store);
        return there;
    };

    TestService service(Exe());
    ASSERT_TRUE(service.SvcInstallService());
    std::latch running(1);
    std::latch stop(1);
    std::thread dispatcher([&] {
        platform::StartServiceCtrlDispatcher(kServiceName, [&] {
            platform::ServiceStatusHandle handle = platform::RegisterServiceCtrlHandlerEx(
                kServiceName, [](uint32_t, uint32_t, void*, void*) { return 0u; }, nullptr);
            platform::ServiceStatus status{};
            status.dwServiceType = platform::kServiceWin32OwnProcess;
            status.dwCurrentState = platform::kServiceRunning;
            platform::SetServiceStatus(handle, status);
            running.count_down();
            stop.wait();
        });
    });
    running.wait();
    EXPECT_FALSE(service.SvcRemoveService());
    EXPECT_TRUE(all_there());
    stop.count_down();
    dispatcher.join();

    ASSERT_TRUE(service.SvcRemoveService());
    for (const auto& store : kept) EXPECT_FALSE(std::filesystem::exists(store)) << store;
    EXPECT_FALSE(std::filesystem::exists(token));
}

TEST_F(ServiceTest, ProgramReturnsNonZeroAfterAFailedRemovalOrDispatcherStart) {
    TestService service(Exe());
    char program[] = "zelko-plenar-agent-service";
    char remove[] = "REMOVE";
    char* remove_args[] = {program, remove};
    EXPECT_NE(ServiceProgramMain(service, 2, remove_args), 0);
    EXPECT_TRUE(log_.Contains(info, "Starting zelko-plenar-agent service."));

    // Another instance holds the service's place: the dispatcher cannot start.
    std::latch started(1);
    std::latch stop(1);
    std::thread other([&] {
        platform::StartServiceCtrlDispatcher(kServiceName, [&] {
            started.count_down();
            stop.wait();
        });
    });
    started.wait();
    char* run_args[] = {program};
    EXPECT_NE(ServiceProgramMain(service, 1, run_args), 0);
    EXPECT_TRUE(log_.Contains(error, "StartServiceCtrlDispatcher failed with 1056"));
    stop.count_down();
    other.join();

    // No thread for the service: the log names the cause, not a device failure.
    const int failed_before = zelko::testing::FailedThreadCreations();
    zelko::testing::FailNextThreadCreations(1);
    EXPECT_NE(ServiceProgramMain(service, 1, run_args), 0);
    zelko::testing::FailNextThreadCreations(0);
    EXPECT_EQ(zelko::testing::FailedThreadCreations() - failed_before, 1);
    EXPECT_TRUE(log_.Contains(error,
                              "Service cannot start its dispatcher: the service's thread cannot be started: "
                              "Resource temporarily unavailable"));
    EXPECT_FALSE(log_.Contains(error, "StartServiceCtrlDispatcher failed with 31"));

    // An empty main configuration runs on the defaults and says so in the log.
    WriteConfig("{}");
    TestService empty_config(Exe());
    EXPECT_NE(ServiceProgramMain(empty_config, 2, remove_args), -1);
    EXPECT_TRUE(log_.Contains(warning, "holds no settings ({}); using the built-in defaults."));
}

TEST_F(ServiceTest, FailedInstallAndRemovalSayWhatFailedOnStandardErrorAndReturnNonZero) {
    // The unit folder cannot be made: its parent is a file.
    const std::filesystem::path units = platform::ServiceUnitFolder();
    ASSERT_EQ(units.string().rfind(root().string(), 0), 0u) << units;
    std::filesystem::create_directories(units.parent_path().parent_path());
    std::ofstream(units.parent_path()) << "not a folder";
    platform::ScopedFakeSteadyClock clock;  // the install waits 2 s after its removal

    struct Case {
        std::string command;
        std::string said;
    } cases[] = {
        {"install", "install failed: OpenSCManager failed - GetLastError: 5"},
        {"REMOVE", "remove failed: Removing service failed, GetLastError: 1060"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        TestService service(Exe());
        char program[] = "zelko-plenar-agent-service";
        char* args[] = {program, c.command.data()};
        ::testing::internal::CaptureStderr();
        auto exit_code = std::async(std::launch::async, [&] { return ServiceProgramMain(service, 2, args); });
        if (c.command == "install") {
            // Under a loaded sanitizer run the program can reach its sleep late: keep moving the
            // clock until it returns, so a slow start never leaves the future blocking for good.
            EXPECT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(30)));
            for (int i = 0; i < 3000 && exit_code.wait_for(std::chrono::milliseconds(10)) !=
                                            std::future_status::ready;
                 ++i) {
                clock.Advance(std::chrono::seconds(2));
            }
        }
        EXPECT_NE(exit_code.get(), 0);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(std::string(kServiceName) + ": " + c.said), std::string::npos) << said;
        EXPECT_TRUE(log_.Contains(error, c.said.substr(c.said.find(": ") + 2)));
    }
}

TEST_F(ServiceTest, AStopEventThatCannotBeMadeEndsTheStartStoppedInsteadOfHanging) {
    TestService service(Exe());
    // Every descriptor below the limit is taken, so the event gets none.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_NOFILE, &old_limit);
    rlimit none_left = old_limit;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &none_left);
    service.SvcInit();
    ::setrlimit(RLIMIT_NOFILE, &old_limit);

    const auto status = service.LastReportedStatus();
    EXPECT_EQ(status.dwCurrentState, platform::kServiceStopped);
    EXPECT_EQ(status.dwWin32ExitCode, platform::ErrorFromErrno(EMFILE));
    EXPECT_EQ(service.CurrentStateName(), "");
}

TEST_F(ServiceTest, MainConfigurationAndLogSeverity) {
    struct Case {
        const char* file;  // null: no file
        int32_t severity;
        bool emptied;  // replaced by the defaults with a warning
    } cases[] = {
        {nullptr, logging::info, false},
        {"not json", logging::info, false},
        {"{}", logging::info, true},
        {"null", logging::info, true},
        {"[]", logging::info, true},
        {R"({"log_severity": "warning"})", logging::warning, false},
        {R"({"log_severity": "d"})", logging::debug, false},
        {R"({"log_severity": "x"})", logging::none, false},
        {R"({"log_severity": ""})", logging::none, false},
        {R"({"log_severity": 5})", logging::info, false},
        {R"([1, 2])", logging::info, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(missing)");
        std::filesystem::remove(scratch() / kConfigFolderName / kAgentConfigFileName);
        if (c.file != nullptr) WriteConfig(c.file);
        TestService service(Exe());
        EXPECT_TRUE(service.InitConfig(kConfigFolderName, kAgentConfigFileName, ""));
        EXPECT_EQ(service.ReadLogSeverity(), c.severity);
        EXPECT_TRUE(service.ConfigBool("run_in_background", true));
        if (c.emptied) {
            EXPECT_NE(service.ConfigWarning().find(kAgentConfigFileName), std::string::npos);
        } else {
            EXPECT_EQ(service.ConfigWarning(), "");
        }
    }
    TestService service(Exe());
    EXPECT_FALSE(service.InitConfig(kConfigFolderName, kAgentConfigFileName, (root() / "missing").string()));
}

TEST_F(ServiceTest, QueuedNetworkWorkRunsOnceInOrderWhenTheNetworkComesBack) {
    TestService service(Exe());
    std::vector<int> ran;
    std::mutex mutex;
    std::condition_variable cv;
    auto work = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            ran.push_back(n);
            cv.notify_all();
        };
    };
    // Queued on the worker, as the states do.
    service._scheduler.In(Duration::zero(), [&] {
        service.RequestToRunOnNetwork(work(1));
        service.RequestToRunOnNetwork(work(2));
    });
    service.OnNetworkConnected();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    lock.unlock();
    service.OnNetworkConnected();
    std::latch drained(1);
    service._scheduler.In(Duration::zero(), [&] { drained.count_down(); });
    drained.wait();
    EXPECT_TRUE(service._network_wait_queue.empty());
    EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
}  // namespace zelko::plenar::agent
