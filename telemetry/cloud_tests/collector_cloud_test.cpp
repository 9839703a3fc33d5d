// Collector runs against the local cloud that the CTest fixture started, through the real plug-in
// manager and the real connectivity module: the module filters by the rules the cloud's data valve
// serves, wraps the result in its own envelope and publishes it by HTTP (or stores it as an object
// when large); a publish the cloud refuses leaves a resend record. A module stopped with runs still
// queued hands them to the next one, which delivers each once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "connectivity/connectivity_module.h"
#include "foundation/cryptography.h"
#include "foundation/utils.h"
#include "outside/plugin_manager/plugin_manager.h"
#include "outside/s3/s3_client.h"
#include "telemetry/collector.h"
#include "telemetry/resend_record.h"
#include "telemetry/telemetry_module.h"
#include "testing/enrolled_device.h"
#include "testing/fake_device_info.h"
#include "testing/local_cloud.h"
#include "testing/log_capture.h"
#include "testing/named_features.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' builds run a few times slower: they look for misuse, the plain build holds the 2 s.
constexpr auto kStopBound = std::chrono::seconds(4);
#else
constexpr auto kStopBound = std::chrono::seconds(2);
#endif

namespace fs = std::filesystem;
using cloud::test::Admin;
using cloud::test::Cloud;
using nlohmann::json;
using shared::error::Error;
using shared::http::HttpMethod;

constexpr const char* kGun =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.DeviceBkcStatus.version.1";
constexpr const char* kUnnamedGun =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.NotInTheRules.version.1";

int ServicesPort() {
    std::ifstream in(std::getenv("ZELKO_TEST_CLOUD"));
    return json::parse(in).at("services_port").get<int>();
}

std::vector<fs::path> ResendFiles() {
    std::vector<fs::path> files;
    if (fs::exists(ResendFolder()))
        for (const auto& entry : fs::directory_iterator(ResendFolder())) files.push_back(entry.path());
    return files;
}

class CollectorCloudTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        Admin(HttpMethod::DEL, "/faults");
        Admin(HttpMethod::DEL, "/device-faults");
        ASSERT_EQ(Admin(HttpMethod::POST, "/broker/start").first, 200);
        // The valve lets through two paths of the collector's gun and names no other gun.
        ASSERT_EQ(Admin(HttpMethod::PUT, "/valve-rules",
                        {{"rules", {{{"gun", kGun}, {"allow", {"battery", "nested.keep"}}}}}})
                      .first,
                  200);
        zelko::testing::TrustLocalCloud(scratch());
        zelko::testing::ConsentToTelemetry(device_->systemUuid);

        const auto library = scratch() / "inmem" / "uploader" / "1.0.0" / "uploader.so";
        fs::create_directories(library.parent_path());
        fs::copy_file(ZELKO_COLLECTOR_TEST_PLUGIN, library);
        manager_ = std::make_shared<shared::plugin::PluginManager>(
            (scratch() / "collectors").c_str(), "info", ZELKO_PLUGIN_EXECUTOR,
            shared::plugin::ValidatorSettings{scratch() / "no-key.pem", true});
        manager_->InitializeInMemoryPlugins((scratch() / "inmem").c_str());

        // An enrolled device: its certificate store and "iot-info.dat" beside the program.
        thing_ = cloud::test::UniqueName("collector");
        device_->snrId = thing_;
        zelko::testing::WriteEnrolledDevice(scratch(), thing_);

        const std::string services = "https://127.0.0.1:" + std::to_string(ServicesPort());
        json stack = zelko::testing::LocalCloudStack("$aws/rules/telemetry/");
        stack["iot"]["publish_data_s3_uri"] = "arn:aws:s3:::telemetry/" + thing_;
        stack["dataValve"] = {{"endpointUrl", services + "/clientdatavalvecontroller"}};
        const auto config = zelko::testing::WriteConnectivityConfig(scratch() / "Configuration Files", stack);
        ConnectivityModule::Environment environment;
        environment.executableFolder = scratch();
        // A managed device without an MQTT connection: consent is valid, telemetry goes by HTTP.
        connectivity_ = std::make_shared<ConnectivityModule>(
            "dev", config.string(), nullptr, zelko::testing::FinderOf({"Managed"}), device_,
            nullptr, nullptr, std::make_shared<shared::s3::S3Client>(nullptr, services + "/objects"), false,
            nullptr, environment);
        const Error credentials = connectivity_->GetCredentials(false);
        ASSERT_FALSE(credentials) << credentials.what();
        topic_ = connectivity_->GetTelemetryTopic();
        ASSERT_EQ(topic_, "$aws/rules/telemetry/" + thing_);
    }

    void TearDown() override {
        Admin(HttpMethod::DEL, "/faults");
        Admin(HttpMethod::DEL, "/device-faults");
        Admin(HttpMethod::PUT, "/valve-rules", {{"rules", {{{"gun", "*"}, {"allow", {"*"}}}}}});
        ::unsetenv("ZELKO_CLOUD_CA_FILE");
    }

    Error Run(const json& upload) {
        const json entry = {{"name", "uploader"},
                            {"version", ">=1.0.0"},
                            {"configuration", {{"answer", {{"upload", upload}}}}},
                            {"events", {{{"dwControl", 230}}}}};
        Collector collector(entry, connectivity_, manager_, nullptr, nullptr, crypto_, true);
        TelemetryEvent event;
        event.Type = {230, 0, 0, 0};
        event.SysEvent = Event(230, 0);
        return collector.Process(event);
    }

    json Recorded() { return Admin(HttpMethod::GET, "/messages?topic=" + topic_).second; }

    std::shared_ptr<zelko::testing::FakeDeviceInfo> device_ = std::make_shared<zelko::testing::FakeDeviceInfo>();
    std::shared_ptr<shared::plugin::PluginManager> manager_;
    std::shared_ptr<ConnectivityModule> connectivity_;
    std::shared_ptr<crypto::Cryptography> crypto_ = std::make_shared<crypto::Cryptography>("SNR-CLOUD");
    std::string thing_;
    std::string topic_;
};

TEST_F(CollectorCloudTest, UploadArrivesFilteredInTheModulesEnvelope) {
    const json data = {{"battery", 97}, {"owner", "someone"}, {"nested", {{"keep", 1}, {"drop", 2}}}};
    const Error error = Run({{{"gun", kGun}, {"data", data}}});
    ASSERT_FALSE(error) << error.what();
    const json recorded = Recorded();
    ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
    EXPECT_EQ(recorded[0]["via"], "http");
    const json envelope = json::parse(recorded[0]["payload"].get<std::string>());
    const json& detail = envelope["originator"]["originatorDetail"];
    EXPECT_EQ(detail["serialNumber"], device_->serialNumber);
    EXPECT_EQ(detail["deviceUuid"], "4c4c4544-0031-3910-8050-b4c04f4e3732");
    ASSERT_EQ(envelope["events"].size(), 1u);
    EXPECT_EQ(envelope["events"][0]["eventCategory"], "DeviceBkcStatus");
    EXPECT_EQ(envelope["events"][0]["eventDetailType"], kGun);
    EXPECT_EQ(envelope["events"][0]["eventDetail"], json({{"battery", 97}, {"nested", {{"keep", 1}}}}));
    EXPECT_TRUE(ResendFiles().empty());

    // A gun the cloud's rules do not name has no remote consent: nothing goes and nothing is kept.
    const Error refused = Run({{{"gun", kUnnamedGun}, {"data", data}}});
    EXPECT_EQ(refused.code(), 13) << refused.what();
    EXPECT_EQ(Recorded().size(), 1u);
    EXPECT_TRUE(ResendFiles().empty());
}

TEST_F(CollectorCloudTest, RefusedPublishLandsInAResendRecord) {
    ASSERT_EQ(
        Admin(HttpMethod::POST, "/faults", {{"endpoint", "publish"}, {"status", 503}, {"count", 1}}).first,
        200);
    const Error error = Run({{{"gun", kGun}, {"data", {{"battery", 12}, {"owner", "someone"}}}}});
    EXPECT_EQ(error.code(), 14);
    EXPECT_THAT(error.what(), ::testing::HasSubstr(R"("http_code":503)"));
    EXPECT_TRUE(Recorded().empty());

    const auto files = ResendFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto record = LoadResendRecord(files[0], *crypto_);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["reason"], "pub");
    EXPECT_EQ((*record)["collector"], "uploader");
    EXPECT_EQ((*record)["gun"], kGun);
    // The plug-in's data as it was: the resend pass filters again under the rules of its day.
    EXPECT_EQ((*record)["data"], json({{"battery", 12}, {"owner", "someone"}}));

    // The fault was for one call: the next run goes through.
    EXPECT_FALSE(Run({{{"gun", kGun}, {"data", {{"battery", 13}}}}}));
    EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(CollectorCloudTest, LargeEnvelopeIsStoredAsAnObjectOrKeptWhenRefused) {
    const json large = {{"battery", std::string(140 * 1024, 'x')}};
    const Error error = Run({{{"gun", kGun}, {"data", large}}});
    ASSERT_FALSE(error) << error.what();
    EXPECT_TRUE(Recorded().empty());
    const json objects = Admin(HttpMethod::GET, "/objects").second;
    const std::string prefix = "telemetry/" + thing_ + "/" + thing_ + "_";
    const json* stored = nullptr;
    for (const auto& object : objects)
        if (object["object"].get<std::string>().starts_with(prefix)) stored = &object;
    ASSERT_NE(stored, nullptr) << objects.dump().substr(0, 400);
    EXPECT_THAT((*stored)["object"].get<std::string>(), ::testing::EndsWith("_devicebkcstatus.json"));
    EXPECT_GT((*stored)["size"].get<size_t>(), 140u * 1024);

    ASSERT_EQ(Admin(HttpMethod::POST, "/device-faults", {{"endpoint", "objects-put"}, {"status", 500}, {"count", 1}})
                  .first,
              200);
    EXPECT_EQ(Run({{{"gun", kGun}, {"data", large}}}).code(), 14);
    const auto files = ResendFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto record = LoadResendRecord(files[0], *crypto_);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["reason"], "pub");
    EXPECT_EQ((*record)["data"], large);
}

// The cloud's rules follow the device's consent there: refused or absent, nothing passes the valve
// and a Corvane device is told to fetch them again; given again, the data goes once more.
TEST_F(CollectorCloudTest, CloudConsentOfTheDeviceOpensAndClosesTheValve) {
    connectivity_->isCorvaneDevice = true;
    const json data = {{"battery", 41}};
    const std::string consents = "/consents/" + Utils::ToLower(device_->systemUuid);
    const json opted_out = {{{"purposeId", zelko::testing::kSupportPurpose}, {"state", "OptedOut"}}};
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "opted out");
        if (deleted) {
            ASSERT_EQ(Admin(HttpMethod::DEL, consents).first, 200);
        } else {
            ASSERT_EQ(Admin(HttpMethod::PUT, consents, opted_out).first, 200);
        }
        ASSERT_FALSE(connectivity_->ResetDataValveClient());
        const Error refused = Run({{{"gun", kGun}, {"data", data}}});
        EXPECT_EQ(refused.code(), 16) << refused.what();
        EXPECT_TRUE(Recorded().empty());
        if (deleted) continue;
        // The refused data waits for the consent, as any filtering failure does.
        const auto files = ResendFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ((*LoadResendRecord(files[0], *crypto_))["reason"], "cdm");
    }

    zelko::testing::ConsentToTelemetry(device_->systemUuid);
    ASSERT_FALSE(connectivity_->ResetDataValveClient());
    ASSERT_FALSE(Run({{{"gun", kGun}, {"data", data}}}));
    const json recorded = Recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(json::parse(recorded[0]["payload"].get<std::string>())["events"][0]["eventDetail"], data);
}

// Event-log entries raised at once and a stop right after: the runs still queued are kept, and the
// module of the next start (its SendPostponed task) delivers every entry, none twice.
TEST_F(CollectorCloudTest, EventLogEntriesQueuedAtAStopArriveOnceAfterTheRestart) {
    const json everything = {{"rules", {{{"gun", kGun}, {"allow", {"*"}}}}}};
    ASSERT_EQ(Admin(HttpMethod::PUT, "/valve-rules", everything).first, 200);
    const json system506 = {{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 0}};
    const auto config = scratch() / kTelemetryConfigFileName;
    std::ofstream(config) << json{{"spread_collectors_interval_sec", 1},
                                  {"collectors",
                                   {{{"name", "uploader"},
                                     {"version", ">=1.0.0"},
                                     {"configuration", {{"mode", "echo"}, {"gun", kGun}}},
                                     {"events", {system506}}}}}}
                                 .dump();
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    const auto make = [&] {
        return std::make_unique<TelemetryModule>(
            config, connectivity_, manager_,
            [&](TelemetryEvent) {
                std::lock_guard lock(mutex);
                ++done;
                changed.notify_all();
            },
            [](Error error, TelemetryEvent) { ADD_FAILURE() << error.what(); }, nullptr, nullptr, nullptr,
            crypto_, true, false);
    };

    constexpr int kEntries = 100;  // enough that a test thread the machine holds back still finds some queued
    zelko::testing::LogCapture log;
    auto module = make();
    for (int i = 0; i < kEntries; ++i) {
        const std::string entry = "entry-" + std::to_string(i);
        module->Process(Event(240, 506, entry.data(), entry.size()));
    }
    {
        // Stopped once the first has gone, with the next one under way.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done >= 1; }));
    }
    module.reset();
    EXPECT_TRUE(log.Contains(logging::info, "TelemetryModule::Stop kept "));

    module = make();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return done >= kEntries; }))
            << done << " of " << kEntries << " delivered";
    }
    module.reset();

    std::map<std::string, int> arrived;
    for (const auto& message : Recorded()) {
        const json envelope = json::parse(message["payload"].get<std::string>());
        const json& bytes = envelope["events"][0]["eventDetail"]["event"]["lpEventData"]["bytes"];
        const std::vector<uint8_t> data = bytes.get<std::vector<uint8_t>>();
        ++arrived[std::string(data.begin(), data.end())];
    }
    ASSERT_EQ(arrived.size(), static_cast<size_t>(kEntries));
    for (const auto& [entry, count] : arrived) EXPECT_EQ(count, 1) << entry;
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
}

// A backlog behind publishes the cloud answers late: the stop ends within its bound and keeps the
// whole queue, and the next start sends it with its resend, long before any spreading interval.
TEST_F(CollectorCloudTest, ABacklogBehindSlowPublishesIsKeptWholeAndSentAtTheNextStart) {
    const json everything = {{"rules", {{{"gun", kGun}, {"allow", {"*"}}}}}};
    ASSERT_EQ(Admin(HttpMethod::PUT, "/valve-rules", everything).first, 200);
    ASSERT_EQ(
        Admin(HttpMethod::POST, "/faults", {{"endpoint", "publish"}, {"delay_ms", 50}, {"count", -1}}).first,
        200);
    const json system506 = {{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 0}};
    const auto config = scratch() / kTelemetryConfigFileName;
    std::ofstream(config) << json{{"collectors",
                                   {{{"name", "uploader"},
                                     {"version", ">=1.0.0"},
                                     {"configuration", {{"mode", "echo"}, {"gun", kGun}}},
                                     {"events", {system506}}}}}}
                                 .dump();
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    const auto make = [&] {
        return std::make_unique<TelemetryModule>(
            config, connectivity_, manager_,
            [&](TelemetryEvent) {
                std::lock_guard lock(mutex);
                ++done;
                changed.notify_all();
            },
            [](Error error, TelemetryEvent) { ADD_FAILURE() << error.what(); }, nullptr, nullptr, nullptr,
            crypto_, true, false);
    };

    constexpr int kEntries = 400;
    auto module = make();
    for (int i = 0; i < kEntries; ++i) {
        const std::string entry = "entry-" + std::to_string(i);
        module->Process(Event(240, 506, entry.data(), entry.size()));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done >= 2; }));
    }
    zelko::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    module.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopBound);
    EXPECT_FALSE(log.Contains(logging::warning, "TelemetryModule::Stop dropped"));
    Admin(HttpMethod::DEL, "/faults");

    module = make();
    module->Process(Event(215, 0));  // as the next start's Processing does
    {
        std::unique_lock lock(mutex);
        // Every entry once, and the resend's own report.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return done >= kEntries + 1; }))
            << done << " of " << kEntries << " delivered";
    }
    module.reset();

    std::map<std::string, int> arrived;
    for (const auto& message : Recorded()) {
        const json envelope = json::parse(message["payload"].get<std::string>());
        const json& bytes = envelope["events"][0]["eventDetail"]["event"]["lpEventData"]["bytes"];
        const std::vector<uint8_t> data = bytes.get<std::vector<uint8_t>>();
        ++arrived[std::string(data.begin(), data.end())];
    }
    ASSERT_EQ(arrived.size(), static_cast<size_t>(kEntries));
    for (const auto& [entry, count] : arrived) EXPECT_EQ(count, 1) << entry;
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    EXPECT_TRUE(ResendFiles().empty());
}

}  // namespace
}  // namespace zelko::plenar::agent::test
