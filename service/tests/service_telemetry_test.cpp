// The telemetry step of module set-up: the optional status checker, the module over the service's
// members, the schedule types it registers and the event-log subscriptions it creates.

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>

#include "foundation/utils.h"
#include "jobs/acm_module.h"
#include "service/service.h"
#include "telemetry/system_status_checker.h"
#include "telemetry/telemetry_module.h"
#include "testing/fake_connectivity.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/testable_service.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::plenar::agent {
namespace {

using logging::info;
using logging::warning;
using nlohmann::json;

// Test double of the service: the executable, and so what the service places beside it, sits in
// the test's scratch folder, and the destructor calls EndPostedWork before the base class is torn
// down.
class TestService : public TestableService {
  public:
    ~TestService() override { EndPostedWork(); }
    explicit TestService(std::filesystem::path exe) : exe_(std::move(exe)) {}
    std::filesystem::path GetExecutablePath() override { return exe_; }

  private:
    std::filesystem::path exe_;
};

class ServiceTelemetryTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        service = std::make_unique<TestService>(scratch() / "zelko-plenar-agent-service");
        service->_config_folder = scratch() / "Configuration Files";
        std::filesystem::create_directories(service->_config_folder);
        service->_modules.conn_module = std::make_shared<zelko::testing::FakeConnectivity>();
        // The "prod" stack makes the service refuse the minute-based schedule, which the first
        // test expects as a warning.
        service->_stack = "prod";
        // Of the two events configured below, the first test expects exactly one to reach the
        // event log as a subscription.
        const json event_log = {{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 0}};
        // Rewritten before every test, so each test starts from the same telemetry configuration.
        Utils::SaveJsonFile(service->_config_folder / kTelemetryModuleConfigFileName,
                            {{"pluginsFolder", (scratch() / "collectors").string()},
                             {"collectors",
                              {{{"name", "a"},
                                {"version", ">=1.0.0"},
                                {"events", {{{"dwControl", 230}, {"dwEventType", 1}}, event_log}}}}}});
    }
    void TearDown() override { service.reset(); }

    zelko::testing::LogCapture log;
    std::unique_ptr<TestService> service;
};

TEST_F(ServiceTelemetryTest, WithoutStatusConfigTheModuleIsBuiltWithoutAChecker) {
    // No status file exists here: the checker fails to load, yet the telemetry module is still
    // built and running.
    service->InitTelemetry();
    EXPECT_FALSE(service->_modules.system_status_checker);
    EXPECT_TRUE(
        log.Contains(warning, "Failed to load System Status Checker Module [json.exception.type_error.306]"));
    ASSERT_TRUE(service->_modules.telemetry_module);
    EXPECT_TRUE(service->_modules.telemetry_module->IsRunning());
    EXPECT_EQ(service->EventLog().plain().size(), 1u);
    EXPECT_TRUE(log.Contains(
        warning,
        "Bad minute schedule request, the event is not scheduled (minute-based not allowed in Prod)"));
    EXPECT_TRUE(log.Contains(info, "Loading telemetry module completed."));
}

TEST_F(ServiceTelemetryTest, WithStatusConfigTheCheckerSamples) {
    std::ofstream(service->_config_folder / kSystemStatusConfigFileName)
        << R"({"metric_collection_frequency": 3600})";
    service->InitTelemetry();
    ASSERT_TRUE(service->_modules.system_status_checker);
    // Sampling starts on the checker's own thread, so the test waits for the line rather than
    // checking it at once.
    EXPECT_TRUE(log.WaitFor(info, "SystemStatusChecker:  Started collecting Monitoring Metrics"));
    ASSERT_TRUE(service->_modules.telemetry_module);
}

// A checker whose sampling thread cannot be made stays the service's and starts sampling at its retry.
TEST_F(ServiceTelemetryTest, ACheckerWithoutItsSamplingThreadIsKeptAndStartedAgain) {
    std::ofstream(service->_config_folder / kSystemStatusConfigFileName)
        << R"({"metric_collection_frequency": 3600})";
    // The failure counter is not reset between tests, so only the difference from this baseline is
    // checked.
    const int failed_before = zelko::testing::FailedThreadCreations();
    zelko::testing::FailNextThreadCreations(1);
    service->InitTelemetry();
    // Back to 0 right after set-up, so the checker's retry can create its thread.
    zelko::testing::FailNextThreadCreations(0);
    EXPECT_EQ(zelko::testing::FailedThreadCreations() - failed_before, 1);
    EXPECT_TRUE(log.Contains(warning, "System Status Checker cannot start its sampling: "));
    ASSERT_TRUE(service->_modules.system_status_checker);
    // The retry comes later on another thread, so the wait is bounded at 5 seconds.
    EXPECT_TRUE(log.WaitFor(info, "SystemStatusChecker:  Started collecting Monitoring Metrics", 1,
                            std::chrono::seconds(5)));
}

// A stop that gives up on a teardown held before the telemetry step has the telemetry module keep its
// queue all the same (its own stop), and the teardown's later steps do not run.
struct HangingAcm : AcmModule {
    explicit HangingAcm(std::latch& hold) : hold(hold) {}
    // Blocks until the test counts the latch down, so the ACM step (3) cannot end within the
    // stop's bound.
    void Stop() override { hold.wait(); }
    std::latch& hold;
};

TEST_F(ServiceTelemetryTest, AStopThatLeavesTheTeardownBehindStillStopsTheTelemetryModule) {
    service->InitTelemetry();
    ASSERT_TRUE(service->_modules.telemetry_module);
    std::latch hold(1);
    service->_modules.acm_module = std::make_shared<HangingAcm>(hold);

    // Gives up at the ACM step, yet the telemetry module is expected to be stopped, so its stop
    // does not depend on the teardown reaching step 4.
    service->StopService();
    EXPECT_TRUE(service->ended_process);
    EXPECT_TRUE(log.Contains(logging::error, "the ACM step (3) did not end"));
    EXPECT_FALSE(service->_modules.telemetry_module->IsRunning());
    // The latch must be released before EndPostedWork, or the worker would stay in Stop and
    // EndPostedWork would never return.
    hold.count_down();
    service->EndPostedWork();
    // After the release the worker finishes the ACM step, but the later steps, the telemetry
    // step's log line included, never run.
    EXPECT_FALSE(log.Contains(info, "telemetry module stopped."));
}

}  // namespace
}  // namespace zelko::plenar::agent
