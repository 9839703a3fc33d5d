// The connectivity module's own operations walk the identity road against the running local cloud
// (CTest fixture): attest, proof of possession, discovery, pre-enroll, enroll, poll until ready,
// "iot-info.dat", credentials and the MQTT connection with the issued certificate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "connectivity/connectivity_module.h"
#include "connectivity/device_attestation_module.h"
#include "foundation/run_stop.h"
#include "outside/http/http_client.h"
#include "outside/iot/iot_device.h"
#include "state_machine/error_tests.h"
#include "testing/fake_device_info.h"
#include "testing/local_cloud.h"
#include "testing/log_capture.h"
#include "testing/named_features.h"
#include "testing/temp_system_root.h"

namespace zelko::cloud::test {
namespace {

using nlohmann::json;
using plenar::agent::ConnectivityModule;
using shared::attestation::AttestationMode;

// Reads the service API port from the JSON file named by ZELKO_TEST_CLOUD, which ctest supplies.
// Outside ctest the variable is unset, so every test stops at once with that message instead of
// dialing a wrong port. A missing file, bad JSON or an absent "services_port" key throws from
// json::parse or at().
int ServicesPort() {
    const char* file = std::getenv("ZELKO_TEST_CLOUD");
    if (file == nullptr) throw std::runtime_error("ZELKO_TEST_CLOUD is not set: run these tests through ctest");
    std::ifstream in(file);
    return json::parse(in).at("services_port").get<int>();
}

// Gives each test a scratch system root, a config whose every enrollment and attestation URI
// points at the local cloud, a device identity unique to the test, and cloud state cleared of
// faults scripted by earlier tests.
class IdentityRoadTest : public testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        // The cloud's CA certificate is written into scratch and named through
        // ZELKO_CLOUD_CA_FILE. TearDown unsets the variable so it does not outlive the test.
        caFile_ = (scratch() / "cloud-ca.pem").string();
        std::ofstream(caFile_) << Cloud().caPem;
        ::setenv("ZELKO_CLOUD_CA_FILE", caFile_.c_str(), 1);
        // A fresh SNR per test keeps this device apart from others in the shared cloud. Later the
        // /devices listing is searched by exactly this id, and iot-info.dat must carry it as the
        // thing name.
        device_->snrId = UniqueName("SNR");
        device_->serialNumber = device_->snrId + "-serial";
        // Enrollment, attestation and data-valve URIs use the services port. The credential URI
        // uses Cloud().https, a different listener.
        const std::string api = "https://127.0.0.1:" + std::to_string(ServicesPort());
        const json stack = {
            {"stackName", "dev"},
            {"iot",
             {{"telemetryTopic", "$aws/rules/telemetry/"},
              {"credentialUri", "https://127.0.0.1:" + std::to_string(Cloud().https) +
                                    "/role-aliases/zelko-device/credentials"}}},
            {"dataValve", {{"endpointUrl", api + "/clientdatavalvecontroller"}}},
            {"enrollment_v2",
             {{"discoveryUri", api + "/v2/services"},
              {"enrollmentUri", api + "/pciot-enrollment/v1/tpm"},
              {"enrollmentStatusUri", api + "/pciot-enrollment/v1/status"},
              {"preEnrollmentUri", api + "/pciot-enrollment/v1/challenge"}}},
            {"enrollment_1e",
             {{"preEnrollmentUri", api + "/pciot-attestation/v1/{deviceUniqueId}/pre"},
              {"enrollmentUri", api + "/pciot-attestation/v1/{deviceUniqueId}/attestnotpm"}}},
            {"attestation",
             {{"attestUri", api + "/pciot-attestation/v1/{deviceUniqueId}/attest"},
              {"possesionUri", api + "/pciot-attestation/v1/{deviceUniqueId}/pop"},
              {"certificateUri", api + "/pciot-attestation/v1/{deviceUniqueId}/iak/mock_device_1"}}}};
        configPath_ = scratch() / "connectivity-module-config.json";
        // The stack is stored under cloud.stacks.dev, and Make passes "dev" as the stack name, so
        // the two names must stay equal.
        std::ofstream(configPath_) << json{{"cloud", {{"stacks", {{"dev", stack}}}}}}.dump();
        // Clears device faults left by another test, so the first enroll or status call is
        // answered normally.
        Admin(shared::http::HttpMethod::DEL, "/device-faults");
        // The cloud answers the first two status polls as not ready. The loop of two polls in the
        // first test relies on this count.
        Admin(shared::http::HttpMethod::PUT, "/enrollment", {{"not_ready_polls", 2}});
    }
    void TearDown() override {
        ::unsetenv("ZELKO_CLOUD_CA_FILE");
        Admin(shared::http::HttpMethod::DEL, "/device-faults");
    }

    // Builds a module from the config written in SetUp, sharing the fixture's HTTP client, finder
    // and fake device. executableFolder is scratch, which is where the tests look for
    // iot-info.dat.
    std::shared_ptr<ConnectivityModule> Make() {
        ConnectivityModule::Environment environment;
        environment.executableFolder = scratch();
        return std::make_shared<ConnectivityModule>(
            "dev", configPath_.string(), http_,
            finder_, device_,
            nullptr, nullptr, nullptr, true, nullptr, environment);
    }

    // Attestation, proof of possession, discovery and the challenge.
    void UpToPreEnroll(ConnectivityModule& module) {
        // The order is required: Attestate fills attestationValue, which ProofOfPossesion then
        // consumes, and the pre-enroll challenge follows discovery. The value is zeroed first so
        // nothing from an earlier call is read. These calls return an error that is false on
        // success, hence ASSERT_FALSE.
        auto& attestation = *module.attestationModule;
        EXPECT_FALSE(attestation.IsAttestated());
        attestation.attestationValue = 0;
        ASSERT_FALSE(attestation.attestation->Attestate(true, AttestationMode::SoftwareKey, &attestation.attestationValue));
        ASSERT_FALSE(attestation.attestation->ProofOfPossesion(attestation.attestationValue));
        EXPECT_TRUE(attestation.IsAttestated());
        const auto discovered = module.Discovery(false);
        ASSERT_FALSE(discovered) << discovered.what();
        // The finder now reads the service names of the token the enrollment library cached.
        EXPECT_FALSE(finder_->GetFeaturesByName("pciot-telemetry").empty());
        const auto pre = module.PreEnrollZelko();
        ASSERT_FALSE(pre) << pre.what();
    }

    // The path of the CA file, kept so SetUp can export it through the environment.
    std::string caFile_;
    std::filesystem::path configPath_;
    std::shared_ptr<shared::http::HttpClient> http_ = std::make_shared<shared::http::HttpClient>(nullptr, nullptr);
    std::shared_ptr<zelko::testing::FakeDeviceInfo> device_ = std::make_shared<zelko::testing::FakeDeviceInfo>();
    // The finder starts with two named features. After discovery it also answers for the service
    // names of the cached token.
    std::shared_ptr<plenar::agent::FeatureFinder> finder_ =
        zelko::testing::FinderOf({"ZelkoPlenarSubscription", "Corvane"});
};

TEST_F(IdentityRoadTest, FromAttestationToTheBrokerWithTheIssuedCertificate) {
    auto module = Make();
    ::testing::internal::CaptureStdout();
    UpToPreEnroll(*module);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the certificate request goes to the log
    ASSERT_FALSE(module->EnrollZelko());
    // With not_ready_polls set to 2 in SetUp, polls one and two fail with the enrollment-not-found
    // error and write no iot-info.dat. Poll three succeeds and writes the file.
    for (int i = 0; i < 2; ++i) {
        const auto not_ready = module->PollEnrollZelkoStatus();
        EXPECT_TRUE(plenar::agent::IsEnrollmentNotFoundError(not_ready)) << not_ready.what();
        EXPECT_FALSE(std::filesystem::exists(scratch() / "iot-info.dat"));
    }
    const auto polled = module->PollEnrollZelkoStatus();
    ASSERT_FALSE(polled) << polled.what();
    ASSERT_TRUE(std::filesystem::exists(scratch() / "iot-info.dat"));
    // The stored info must name this test's SNR as the thing, point at the local cloud's MQTT
    // port, and carry the cloud's CA.
    auto info = module->GetIotInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(std::string(info->GetThingName()), device_->snrId);
    EXPECT_EQ(std::string(info->GetEndpoint()), "127.0.0.1:" + std::to_string(Cloud().mqtt));
    EXPECT_EQ(std::string(info->GetRootCA()), Cloud().caPem);
    EXPECT_TRUE(module->IsCredentialsReady());

    const auto credentials = module->GetCredentials(false);
    ASSERT_FALSE(credentials) << credentials.what();
    // Events records the callback names. callbackContext points at it, and it stays alive until
    // after module.reset() below, so no callback can reach a destroyed object.
    Events events;
    module->connectSuccessCallback = Events::OnSuccess;
    module->resumeCallback = Events::OnResume;
    module->disconnectCallback = Events::OnDisconnect;
    module->interruptCallback = Events::OnInterrupt;
    module->callbackContext = &events;
    const auto connected = module->ConnectToIot();
    ASSERT_FALSE(connected) << connected.what();
    EXPECT_TRUE(events.WaitFor("success"));
    EXPECT_TRUE(module->IsConnected());

    // The cloud's own record must show this device as issued and attested, not just the module's
    // view of it.
    const auto [status, devices] = Admin(shared::http::HttpMethod::GET, "/devices");
    ASSERT_EQ(status, 200);
    bool listed = false;
    for (const auto& device : devices) {
        if (device["deviceUniqueId"] != device_->snrId) continue;
        listed = true;
        EXPECT_EQ(device["enrollment"], "issued");
        EXPECT_TRUE(device["attested"]);
    }
    EXPECT_TRUE(listed);

    // A restarted module finds the enrolled device in "iot-info.dat"; a reset forgets it.
    module.reset();
    // The new module reads the same scratch folder, so it finds the enrolled device without going
    // through enrollment again.
    auto restarted = Make();
    ASSERT_TRUE(restarted->GetIotInfo());
    restarted->ResetEnrollment();
    EXPECT_FALSE(std::filesystem::exists(scratch() / "iot-info.dat"));
}

TEST_F(IdentityRoadTest, AScriptedServerErrorAtEnrollIsAServerError) {
    auto module = Make();
    UpToPreEnroll(*module);
    // One scripted 500 on the enroll endpoint. count 1 means the second EnrollZelko below is
    // answered normally.
    const auto [status, body] =
        Admin(shared::http::HttpMethod::POST, "/device-faults", {{"endpoint", "enroll"}, {"status", 500}, {"count", 1}});
    ASSERT_EQ(status, 200) << body.dump();
    const auto failed = module->EnrollZelko();
    EXPECT_EQ(failed.category(), shared::error::ErrorCategory::EC_Component);
    EXPECT_EQ(failed.code(), 500);
    // The type is lower-cased so that "http" matches whatever case the error type uses.
    std::string type = failed.type();
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(type.find("http"), std::string::npos);
    // A 500 at enroll is classified as rate-limited, not as a network error.
    EXPECT_TRUE(plenar::agent::IsRateLimitedError(failed));
    EXPECT_FALSE(plenar::agent::IsNetworkError(failed));
    // The fault was for one call.
    EXPECT_FALSE(module->EnrollZelko());
}


// Each request of the road that the cloud holds silent ends at the run's stop, at once; the next
// run goes on from the same step.
TEST_F(IdentityRoadTest, EachHeldRequestOfTheRoadEndsAtTheStop) {
    auto module = Make();
    auto& attestation = *module->attestationModule;
    using Step = std::function<shared::error::Error()>;
    // The rows follow the road's order. Each row's retry must succeed before the next row runs, so
    // every step starts from the state the previous one left.
    const struct {
        const char* endpoint;
        Step step;
    } rows[] = {
        {"attest",
         [&] {
             attestation.attestationValue = 0;
             return attestation.attestation->Attestate(true, AttestationMode::SoftwareKey,
                                                       &attestation.attestationValue);
         }},
        {"pop", [&] { return attestation.attestation->ProofOfPossesion(attestation.attestationValue); }},
        {"discovery", [&] { return module->Discovery(true); }},
        {"challenge", [&] { return module->PreEnrollZelko(); }},
        {"enroll", [&] { return module->EnrollZelko(); }},
        {"status", [&] { return module->PollEnrollZelkoStatus(); }},
    };
    // With no not-ready polls, the status step's retry succeeds at once and writes iot-info.dat,
    // which is checked after the loop.
    Admin(shared::http::HttpMethod::PUT, "/enrollment", {{"not_ready_polls", 0}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.endpoint);
        // Answered only when the hold ends, and then with a failure: the held request does nothing.
        ASSERT_EQ(Admin(shared::http::HttpMethod::POST, "/device-faults",
                        {{"endpoint", row.endpoint}, {"status", 503}, {"delay_ms", 30000}, {"count", 1}})
                      .first,
                  200);
        // The log capture starts before the step's thread, so the challenge's "preEnroll..." line
        // cannot be missed.
        zelko::testing::LogCapture log;
        // The step runs on its own thread so this thread stays free to trigger the stop while the
        // request is held.
        auto held = std::async(std::launch::async, row.step);
        // The challenge makes its key first: its request is under way once it says so. A starved
        // machine takes seconds for the key.
        if (std::string(row.endpoint) == "challenge") {
            ASSERT_TRUE(log.WaitFor(logging::info, "enrolling zelko device, preEnroll...", 1, std::chrono::seconds(20)));
        }
        // The fault holds the answer for 30000 ms, so a step still running after 300 ms shows the
        // request is under way and held.
        ASSERT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        const auto stopped = std::chrono::steady_clock::now();
        // The stop must end the held step within 500 ms, and the step must return an error
        // (held.get() is true).
        foundation::TriggerRunStop();
        ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(500));
        EXPECT_TRUE(held.get());
        // A new run begins and the faults are cleared before the same step is retried, so the
        // retry is answered normally.
        foundation::BeginRun();
        Admin(shared::http::HttpMethod::DEL, "/device-faults");
        const auto again = row.step();
        ASSERT_FALSE(again) << again.what();
    }
    EXPECT_TRUE(std::filesystem::exists(scratch() / "iot-info.dat"));
}

}  // namespace
}  // namespace zelko::cloud::test
