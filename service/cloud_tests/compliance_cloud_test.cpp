// A compliance job against the local cloud that the CTest fixture started: the job's shadow names
// an object, the compliance module downloads it, the engine runs it, the service records the
// outcome in the status shadow and leaves the report in a message file, and the send-message
// plug-in's collector run publishes it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "connectivity/connectivity_module.h"
#include "foundation/cryptography.h"
#include "foundation/run_stop.h"
#include "jobs/acm_module.h"
#include "outside/device_info/virtual_device_info.h"
#include "outside/plugin_manager/plugin_manager.h"
#include "outside/s3/s3_client.h"
#include "platform/clock.h"
#include "service/service.h"
#include "telemetry/collector.h"
#include "testing/enrolled_device.h"
#include "testing/fake_device_info.h"
#include "testing/local_cloud.h"
#include "testing/log_capture.h"
#include "testing/named_features.h"
#include "testing/temp_system_root.h"
#include "testing/thread_fault/thread_fault.h"
#include "testing/testable_service.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using cloud::test::Admin;
using cloud::test::Cloud;
using nlohmann::json;
using shared::error::Error;
using shared::http::HttpMethod;

constexpr const char* kReportGun =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.deviceBkcStatus.version.1";
constexpr int64_t kTenSeconds = 10 * platform::kTicksPerSecond;

int ServicesPort() {
    std::ifstream in(std::getenv("ZELKO_TEST_CLOUD"));
    return json::parse(in).at("services_port").get<int>();
}

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Records what the service puts on its bus and delivers it as the service does.
class BusService : public TestableService {
  public:
    ~BusService() override { EndPostedWork(); }
    explicit BusService(fs::path exe) : exe_(std::move(exe)) {}
    fs::path GetExecutablePath() override { return exe_; }
    void SendEventToModules(uint32_t control, uint32_t event_type, const void* data, uint64_t size) override {
        {
            std::lock_guard lock(mutex_);
            sent_.emplace_back(control, data ? std::string(static_cast<const char*>(data), size) : "");
            changed_.notify_all();
        }
        Service::SendEventToModules(control, event_type, data, size);
    }
    // The data of the first event of that code, once it was sent.
    std::optional<std::string> WaitFor(uint32_t control) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& [code, data] : sent_) {
                if (code == control) found = data;
            }
            return found.has_value();
        });
        return found;
    }

  private:
    fs::path exe_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<uint32_t, std::string>> sent_;
};

// The real module, telling the test when a status update starts.
class WatchedConnectivity : public ConnectivityModule {
  public:
    using ConnectivityModule::ConnectivityModule;
    Error UpdateShadow(const std::string& name, const std::string& document) override {
        {
            std::lock_guard lock(mutex_);
            ++updates_;
        }
        changed_.notify_all();
        return ConnectivityModule::UpdateShadow(name, document);
    }
    bool WaitForUpdate() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return updates_ > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int updates_ = 0;
};

class ComplianceCloudTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        Admin(HttpMethod::DEL, "/faults");
        Admin(HttpMethod::DEL, "/device-faults");
        ASSERT_EQ(Admin(HttpMethod::POST, "/broker/start").first, 200);
        ASSERT_EQ(
            Admin(HttpMethod::PUT, "/valve-rules", {{"rules", {{{"gun", "*"}, {"allow", {"*"}}}}}}).first,
            200);
        zelko::testing::TrustLocalCloud(scratch());
        zelko::testing::ConsentToTelemetry(device_->systemUuid);

        // An enrolled device: its certificate store and "iot-info.dat" beside the program.
        thing_ = cloud::test::UniqueName("compliance");
        device_->snrId = thing_;
        zelko::testing::WriteEnrolledDevice(scratch(), thing_);

        const std::string services = "https://127.0.0.1:" + std::to_string(ServicesPort());
        json stack = zelko::testing::LocalCloudStack("$aws/rules/telemetry/");
        stack["iot"]["publish_data_s3_uri"] = "arn:aws:s3:::telemetry/" + thing_;
        stack["dataValve"] = {{"endpointUrl", services + "/clientdatavalvecontroller"}};
        const auto configFolder = scratch() / "Configuration Files";
        zelko::testing::WriteConnectivityConfig(configFolder, stack);
        WriteText(
            configFolder / "acm-module-config.json",
            json{{"workFolder", "%programdata%/Zelko/ACM/"}, {"sendReport", true}, {"defaultSchedule", 600}}
                .dump());
        ConnectivityModule::Environment environment;
        environment.executableFolder = scratch();
        connectivity_ = std::make_shared<WatchedConnectivity>(
            "dev", (configFolder / "connectivity-module-config.json").string(), nullptr,
            zelko::testing::FinderOf({"Managed"}), device_, nullptr, nullptr,
            std::make_shared<shared::s3::S3Client>(nullptr, services + "/objects"), false, nullptr,
            environment);
        const Error credentials = connectivity_->GetCredentials(false);
        ASSERT_FALSE(credentials) << credentials.what();

        // The send-message plug-in decrypts with the device's own id, as the service encrypts.
        const auto real = MakeDeviceInfo(json::object(), configFolder);
        crypto_ = std::make_shared<crypto::Cryptography>(real->GetDeviceSNRId());
        service_ = std::make_unique<BusService>(scratch() / "zelko-plenar-agent-service");
        service_->_config_folder = configFolder;
        service_->_modules.conn_module = connectivity_;
        service_->_modules.cryptography = crypto_;
    }

    void TearDown() override {
        foundation::BeginRun();
        if (service_ && service_->_modules.acm_module) service_->_modules.acm_module->Stop();
        service_.reset();
        Admin(HttpMethod::DEL, "/faults");
        Admin(HttpMethod::DEL, "/device-faults");
        ::unsetenv("ZELKO_CLOUD_CA_FILE");
    }

    // Waits until the event was asked of the scheduler with a delay of ten seconds.
    bool WaitForTenSecondRequest(uint32_t code) {
        return log_.WaitFor(logging::info, "AcmModule reschedule " + std::to_string(code) + " in 0h0m10s0ms");
    }
    // Moves the time on by ten seconds at a time until the line has been logged `count` times: a
    // request may reach the scheduler just after the time moved.
    bool AdvanceUntil(const std::string& line, int count) {
        for (int i = 0; i < 20; ++i) {
            clock_.Advance(kTenSeconds);
            if (log_.WaitFor(logging::info, line, count, std::chrono::milliseconds(200))) return true;
        }
        return false;
    }

    // Publishes a job that checks one marker file and hands its entry to a started module; the job's
    // object as the store names its reads, of this device alone.
    std::string PublishAndReceiveJob(const std::string& id) {
        PublishJob(id);
        ReceiveJob();
        return "acm-jobs/" + thing_ + "/" + id + ".json";
    }
    // Publishes a job that checks one marker file: its object and the job shadow naming it.
    void PublishJob(const std::string& id) {
        WriteText(root() / "ProgramData" / "Zelko" / "compliance-marker.txt", "enforced");
        const json job = {{"id", id},
                          {"checks",
                           {{{"id", "marker"},
                             {"type", "file"},
                             {"path", "%programdata%/Zelko/compliance-marker.txt"},
                             {"contains", "enforced"}}}}};
        EXPECT_FALSE(
            connectivity_->UploadToS3("s3://acm-jobs", thing_ + "/" + id + ".json", json(job.dump())));
        const std::string url = "s3://acm-jobs/" + thing_ + "/" + id + ".json";
        EXPECT_EQ(Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/job-acm-bkc-cfg",
                        {{"state", {{"desired", {{"data", url}}}}}})
                      .first,
                  200);
    }
    // Starts the module and hands it the job's entry, as the remote jobs task does.
    void ReceiveJob() {
        service_->InitAcmModule();
        EXPECT_TRUE(service_->_modules.acm_module);
        service_->SendEventToModules(AcmBkcEnable, 0, nullptr, 0);
        const std::string entry = json{{"name", "job-acm-bkc-cfg"}, {"ival", "720"}, {"ts", "1"}}.dump();
        service_->SendEventToModules(AcmJobReceived, 0, entry.c_str(), entry.size() + 1);
    }
    // The status shadow's message once the cloud holds one, or "" after 10 s.
    std::string WaitForStatusMessage() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            const auto [code, status] =
                Admin(HttpMethod::GET, "/shadows/" + thing_ + "/status-job-acm-bkc-cfg");
            if (code == 200) return status["state"]["desired"]["data"].value("message", "");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return "";
    }
    // The service's stop as far as the compliance module goes: the run's stop, then the module's.
    std::chrono::steady_clock::duration Stop() {
        const auto start = std::chrono::steady_clock::now();
        foundation::TriggerRunStop();
        service_->_modules.acm_module->Stop();
        // Released on the scheduler's worker, as the service's teardown does: after what the worker
        // still ran for the module.
        std::promise<void> released;
        service_->_scheduler.timedScheduler->run_at(WallClock::now(), [this, &released] {
            service_->_modules.acm_module.reset();
            released.set_value();
        });
        EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return std::chrono::steady_clock::now() - start;
    }

    zelko::testing::LogCapture log_;
    platform::ScopedFakeClock clock_{platform::NowTicks()};
    std::shared_ptr<zelko::testing::FakeDeviceInfo> device_ =
        std::make_shared<zelko::testing::FakeDeviceInfo>();
    std::shared_ptr<WatchedConnectivity> connectivity_;
    std::shared_ptr<crypto::Cryptography> crypto_;
    std::unique_ptr<BusService> service_;
    std::string thing_;
};

TEST_F(ComplianceCloudTest, AJobFromTheCloudRunsAndItsReportIsPublished) {
    WriteText(root() / "ProgramData" / "Zelko" / "compliance-marker.txt", "enforced");
    const json job = {{"id", "bkc-cloud-1"},
                      {"checks",
                       {{{"id", "marker"},
                         {"type", "file"},
                         {"path", "%programdata%/Zelko/compliance-marker.txt"},
                         {"contains", "enforced"}},
                        {{"id", "forbidden"},
                         {"type", "file"},
                         {"path", "%programdata%/Zelko/forbidden.txt"},
                         {"exists", false}}}}};
    ASSERT_FALSE(connectivity_->UploadToS3("s3://acm-jobs", thing_ + "/job.json", json(job.dump())));
    const std::string url = "s3://acm-jobs/" + thing_ + "/job.json";
    ASSERT_EQ(Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/job-acm-bkc-cfg",
                    {{"state", {{"desired", {{"data", url}}}}}})
                  .first,
              200);

    service_->InitAcmModule();
    ASSERT_TRUE(service_->_modules.acm_module);
    service_->SendEventToModules(AcmBkcEnable, 0, nullptr, 0);
    const std::string entry = json{{"name", "job-acm-bkc-cfg"}, {"ival", "720"}, {"ts", "1"}}.dump();
    service_->SendEventToModules(AcmJobReceived, 0, entry.c_str(), entry.size() + 1);

    // The update thread downloads the job into the cache and asks for 451 in ten seconds.
    ASSERT_TRUE(WaitForTenSecondRequest(AcmJobStored));
    EXPECT_TRUE(log_.Contains(logging::info, "Found ACM job url " + url));
    ASSERT_TRUE(AdvanceUntil("ACM setup corvane BKC event!", 1));  // 451: joined, 452 asked for
    ASSERT_TRUE(WaitForTenSecondRequest(AcmRunJob));
    ASSERT_TRUE(AdvanceUntil("ACM run corvane BKC event!", 1));  // 452: the engine runs the cached job

    const auto file_event = service_->WaitFor(217);
    ASSERT_TRUE(file_event.has_value()) << "no report file event";
    const fs::path file = json::parse(*file_event)["params"]["file"].get<std::string>();
    EXPECT_TRUE(fs::exists(file));

    // The cloud holds the outcome; the job's shadow is gone.
    const auto [status_code, status] =
        Admin(HttpMethod::GET, "/shadows/" + thing_ + "/status-job-acm-bkc-cfg");
    ASSERT_EQ(status_code, 200) << status.dump();
    EXPECT_EQ(status["state"]["desired"]["data"]["code"], "0");
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Bkc bkc-cloud-1 succeeded!");
    EXPECT_EQ(Admin(HttpMethod::GET, "/shadows/" + thing_ + "/job-acm-bkc-cfg").first, 404);

    // The collector of event 217 runs the send-message plug-in on the file and publishes the report.
    const auto library = scratch() / "inmem" / "zelko-send-message" / "1.0.0" / "zelko-send-message.so";
    fs::create_directories(library.parent_path());
    fs::copy_file(ZELKO_SEND_MESSAGE_PLUGIN, library);
    auto manager = std::make_shared<shared::plugin::PluginManager>(
        (scratch() / "collectors").c_str(), "info", ZELKO_PLUGIN_EXECUTOR,
        shared::plugin::ValidatorSettings{scratch() / "no-key.pem", true});
    manager->InitializeInMemoryPlugins((scratch() / "inmem").c_str());
    const json collector_entry = {{"name", "zelko-send-message"},
                                  {"version", ">=1.0.0"},
                                  {"configuration", json::object()},
                                  {"events", {{{"dwControl", 217}}}}};
    Collector collector(collector_entry, connectivity_, manager, nullptr, nullptr, crypto_, true);
    TelemetryEvent event;
    event.Type = {217, 0, 0, 0};
    event.SysEvent = Event(217, 0, file_event->data(), file_event->size());
    const Error run = collector.Process(event);
    ASSERT_FALSE(run) << run.what();
    EXPECT_FALSE(fs::exists(file)) << "the plug-in deletes the file it answered";

    const json recorded =
        Admin(HttpMethod::GET, "/messages?topic=" + connectivity_->GetTelemetryTopic()).second;
    ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
    const json envelope = json::parse(recorded[0]["payload"].get<std::string>());
    ASSERT_EQ(envelope["events"].size(), 1u);
    EXPECT_EQ(envelope["events"][0]["eventDetailType"], kReportGun);
    const json& detail = envelope["events"][0]["eventDetail"];
    EXPECT_EQ(detail["bkcConfigId"], "bkc-cloud-1");
    ASSERT_EQ(detail["bkcStatus"].size(), 2u);
    EXPECT_EQ(detail["bkcStatus"][0]["quenloExitStatus"], "success");
    EXPECT_EQ(detail["bkcStatus"][1]["quenloExitStatus"], "success");
}

// Whether the object's read has begun: the store keeps the reads of every earlier test, so only the
// name of this test's own object counts.
bool WaitForRead(const std::string& object) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& read : Admin(HttpMethod::GET, "/object-reads").second)
            if (read["object"].get<std::string>() == object) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The job's download held silent by the object store: the stop ends it at once, and what it cut
// is no failure: nothing logged as one and no retry asked for.
TEST_F(ComplianceCloudTest, AStopEndsTheJobDownloadTheCloudHoldsSilentAtOnceAndCountsNoFailure) {
    ASSERT_EQ(Admin(HttpMethod::POST, "/device-faults",
                    {{"endpoint", "objects-get"}, {"delay_ms", 45000}, {"count", 1}})
                  .first,
              200);
    const std::string object = PublishAndReceiveJob("bkc-held-download");
    ASSERT_TRUE(WaitForRead(object));
    EXPECT_LT(Stop(), std::chrono::seconds(2));
    EXPECT_FALSE(log_.Contains(logging::error, "ACM job S3 download failed"));
    EXPECT_FALSE(log_.Contains(logging::info, "AcmModule reschedule 450"));
    EXPECT_TRUE(log_.Contains(logging::info, "ACM job S3 download was left for the stop"));
}

// The status update of a finished run held silent: the stop ends it at once and counts no failure;
// the status stays pending and the next start writes it.
TEST_F(ComplianceCloudTest, AStatusUpdateTheStopCutIsWrittenAtTheNextStart) {
    PublishAndReceiveJob("bkc-held-status");
    ASSERT_TRUE(WaitForTenSecondRequest(AcmJobStored));
    ASSERT_TRUE(AdvanceUntil("ACM setup corvane BKC event!", 1));
    ASSERT_TRUE(WaitForTenSecondRequest(AcmRunJob));
    // Held, then dropped unanswered: the cloud never applies the held update.
    ASSERT_EQ(Admin(HttpMethod::POST, "/faults",
                    {{"endpoint", "shadow-update"}, {"delay_ms", 30000}, {"close", true}, {"count", 1}})
                  .first,
              200);
    ASSERT_TRUE(AdvanceUntil("ACM run corvane BKC event!", 1));
    ASSERT_TRUE(connectivity_->WaitForUpdate());
    const fs::path pending =
        fs::path(service_->_modules.acm_module->WorkFolder()) / "acm_status_pending.json";

    EXPECT_LT(Stop(), std::chrono::seconds(2));
    Admin(HttpMethod::DEL, "/faults");
    EXPECT_FALSE(log_.Contains(logging::error, "failed to updated the status to shadow"));
    EXPECT_EQ(Admin(HttpMethod::GET, "/shadows/" + thing_ + "/status-job-acm-bkc-cfg").first, 404);
    EXPECT_TRUE(fs::exists(pending));

    // The next start, on the same folder and cloud.
    foundation::BeginRun();
    service_->InitAcmModule();
    service_->SendEventToModules(AcmBkcEnable, 0, nullptr, 0);
    ASSERT_TRUE(log_.WaitFor(logging::info, "the pending status was written"));
    const auto [code, status] = Admin(HttpMethod::GET, "/shadows/" + thing_ + "/status-job-acm-bkc-cfg");
    ASSERT_EQ(code, 200) << "the pending status was never written";
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Bkc bkc-held-status succeeded!");
    EXPECT_FALSE(fs::exists(pending));
}

// A damaged job document counts as missing: the cached job stays, the shadow is looked at again
// after the short retry, and the corrected document put meanwhile runs then.
TEST_F(ComplianceCloudTest, ADamagedJobDocumentIsLookedAtAgainSoonAndTheCorrectedOneRuns) {
    ASSERT_EQ(Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/job-acm-bkc-cfg",
                    {{"state", {{"desired", {{"data", 5}}}}}})
                  .first,
              200);
    ReceiveJob();
    ASSERT_TRUE(log_.WaitFor(logging::info, "AcmModule reschedule 440 in 0h2m0s0ms"));
    EXPECT_TRUE(log_.Contains(logging::error,
                              "ACM: the job shadow job-acm-bkc-cfg is damaged and treated as missing: "));
    EXPECT_FALSE(log_.Contains(logging::info, "ACM update corvane BKC event!"));

    PublishJob("bkc-corrected");
    clock_.Advance(2 * 60 * platform::kTicksPerSecond);
    ASSERT_TRUE(WaitForTenSecondRequest(AcmJobStored));
    ASSERT_TRUE(AdvanceUntil("ACM setup corvane BKC event!", 1));
    ASSERT_TRUE(WaitForTenSecondRequest(AcmRunJob));
    ASSERT_TRUE(AdvanceUntil("ACM run corvane BKC event!", 1));
    EXPECT_EQ(WaitForStatusMessage(), "Bkc bkc-corrected succeeded!");
    // Found whole, the job's next look is after its interval again.
    EXPECT_TRUE(log_.Contains(logging::info, "AcmModule reschedule 440 in 12h0m0s0ms"));
}

// The engine's thread cannot be made at the first start: the start is logged and tried again by the
// module alone, and the job whose entry came meanwhile runs and reports success.
TEST_F(ComplianceCloudTest, AJobRunsAndSucceedsAfterTheEngineFailedToStartOnce) {
    PublishJob("bkc-late-engine");
    const int failed = zelko::testing::FailedThreadCreations();
    zelko::testing::FailNextThreadCreationsFor("AcmController::Start", 1);
    ReceiveJob();
    ASSERT_TRUE(AdvanceUntil("ACM run corvane BKC event!", 1));
    EXPECT_EQ(WaitForStatusMessage(), "Bkc bkc-late-engine succeeded!");
    EXPECT_EQ(log_.Count(logging::info, "ACM Finished"), 1);
    EXPECT_EQ(zelko::testing::FailedThreadCreations(), failed + 1);
    EXPECT_EQ(log_.Count(logging::error, "ACM cannot start now: Resource temporarily unavailable"), 1);
    EXPECT_EQ(log_.Count(logging::info, "AcmModule reschedule 410 in 0h0m10s0ms"), 1);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
