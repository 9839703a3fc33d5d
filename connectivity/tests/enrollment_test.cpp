#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "connectivity/tests/connectivity_fixture.h"
#include "outside/attestation/key_tools.h"
#include "outside/enrollment/enrollment_errors.h"
#include "outside/http/http_errors.h"
#include "testing/fake_identity.h"

namespace zelko::plenar::agent::test {
namespace {

using shared::enrollment::DiscoveryToken;
using shared::enrollment::EnrollmentStatus;
using testing::FakeEnrollment;
using Error = shared::error::Error;

class EnrollmentTest : public ConnectivityTest {
  protected:
    ConnectivityModule& WithFake(std::set<std::string> features = {"Corvane"}) {
        Options options;
        options.mocked = true;
        options.features = std::move(features);
        options.enrollment = enrollment_;
        options.makeValveClient = [](const auto&, auto*) { return std::make_shared<testing::FakeDataValveClient>(); };
        return Module(options);
    }

    static std::shared_ptr<EnrollmentStatus> Status(std::string text, bool valid = true, bool ready = true) {
        auto status = std::make_shared<EnrollmentStatus>();
        status->isValid = valid;
        status->isReady = ready;
        status->tenant = "tenant-1";
        status->status = std::move(text);
        return status;
    }

    static std::vector<std::string> Lines(const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    std::shared_ptr<FakeEnrollment> enrollment_ = std::make_shared<FakeEnrollment>();
};

TEST_F(EnrollmentTest, CertificateRequestHasTheKeyVersionSubjectOrderAndSignature) {
    auto& module = WithFake();
    // The request is a diagnostic: the log has it, the terminal never does.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CertificateRequest record = module.GenerateCSR("SNR-0042", "Vitalix", "x509Req.pem");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ASSERT_FALSE(record.request.empty());
    EXPECT_EQ(record.requestLength, static_cast<int32_t>(record.request.size()));
    EXPECT_TRUE(log_.Contains(logging::debug, "Certificate request: " + record.request));
    EXPECT_EQ(record.privateKey.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(record.publicKey.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    std::ifstream file(ExeFolder() / "x509Req.pem");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), record.request);

    BIO* bio = BIO_new_mem_buf(record.request.data(), static_cast<int>(record.request.size()));
    X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_get_version(request), 0);
    EVP_PKEY* key = X509_REQ_get0_pubkey(request);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_REQ_verify(request, key), 1);
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    const int nids[] = {NID_commonName, NID_organizationalUnitName};
    const char* values[] = {"SNR-0042", "Vitalix"};
    for (int i = 0; i < 2; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), nids[i]);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
                  values[i]);
    }
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    EXPECT_TRUE(extensions == nullptr || sk_X509_EXTENSION_num(extensions) == 0);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_REQ_free(request);
    // The private key is the request's.
    EXPECT_FALSE(shared::keys::SignBase64(record.privateKey, "x").empty());
    EXPECT_TRUE(shared::keys::VerifyBase64(record.request, "x", shared::keys::SignBase64(record.privateKey, "x")));
}

TEST_F(EnrollmentTest, TheTwoRoadsSendTheirOwnRequests) {
    auto& module = WithFake();
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(module.PreEnrollZelko());
    EXPECT_NE(enrollment_->lastRequest.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
    EXPECT_NE(enrollment_->lastKey.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(ExeFolder() / "x509Req.pem"));
    ASSERT_FALSE(module.Enroll1E());
    EXPECT_TRUE(std::filesystem::exists(ExeFolder() / "x509Req1E.pem"));
    EXPECT_EQ(enrollment_->Calls("SaveCertificate"), 1);
    enrollment_->Set("SaveCertificate", shared::enrollment::MakeError(shared::enrollment::EnrollmentErrorCodes::CertificateSaveFailed, "full"), 1);
    EXPECT_EQ(module.Enroll1E().code(), 6);
    EXPECT_TRUE(log_.WaitFor(logging::error, "Certificate saving failed: ", 1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // neither road prints its request
    // A refused pre-enrollment comes back as it was.
    enrollment_->Set("PreEnroll", shared::http::MakeStatusError(401, "{}"), 1);
    EXPECT_EQ(module.PreEnrollZelko().code(), 401);
}

TEST_F(EnrollmentTest, PollBuildsTheIoTInformationAndWritesTheFile) {
    auto& module = WithFake();
    const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    enrollment_->status = Status(json{{"creds_topic", "creds/SNR-0042"},
                                      {"cert_store_path", "/store/ZelkoPlenarCertStore"},
                                      {"deviceId", kThing},
                                      {"IotInfo",
                                       {{"amazonCa", shared::keys::Base64Encode(ca)},
                                        {"iot_endpoint", "127.0.0.1:8883"},
                                        {"iot_region", "local-1"}}}}
                                     .dump());
    EXPECT_FALSE(module.IsCredentialsReady());
    EXPECT_EQ(module.GetDataValveClientInitTime(), 0);
    ASSERT_FALSE(module.PollEnrollZelkoStatus());
    EXPECT_TRUE(module.IsCredentialsReady());
    EXPECT_NE(module.GetDataValveClientInitTime(), 0);

    auto info = module.GetIotInfo();
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->GetRegion(), "local-1");
    EXPECT_STREQ(info->GetTenant(), "tenant-1");
    EXPECT_STREQ(info->GetEndpoint(), "127.0.0.1:8883");
    EXPECT_STREQ(info->GetThingName(), kThing);
    EXPECT_STREQ(info->GetCertificate(), "/store/ZelkoPlenarCertStore");
    EXPECT_STREQ(info->GetCredsTopic(), "creds/SNR-0042");
    EXPECT_STREQ(info->GetsCredentialsShadowName(), "credentials");
    EXPECT_STREQ(info->GetRootCA(), ca.c_str());
    EXPECT_STREQ(info->GetPrivateKey(), "");
    const auto lines = Lines(IoTInfoPath());
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "local-1");
    EXPECT_EQ(lines[3], kThing);
    EXPECT_EQ(lines[6], "credentials");
    EXPECT_EQ(lines[9], "-----BEGIN CERTIFICATE-----");
}

TEST_F(EnrollmentTest, PollFailuresKeepTheIoTInformation) {
    auto& module = WithFake();
    const json good = {{"creds_topic", "t"}, {"cert_store_path", "p"}, {"IotInfo", json::object()}};
    const struct {
        const char* name;
        std::shared_ptr<EnrollmentStatus> status;
        int64_t code;
    } rows[] = {
        {"none", nullptr, 4},
        {"not ready", Status(good.dump(), true, false), 4},
        {"not valid", Status(good.dump(), false, true), 4},
        {"not json", Status("<html>"), 5},
        {"empty", Status(""), 5},
        {"no creds_topic", Status(json{{"cert_store_path", "p"}, {"IotInfo", json::object()}}.dump()), 5},
        {"store path not text", Status(json{{"creds_topic", "t"}, {"cert_store_path", 5}, {"IotInfo", json::object()}}.dump()), 5},
        {"IotInfo not an object", Status(json{{"creds_topic", "t"}, {"cert_store_path", "p"}, {"IotInfo", "x"}}.dump()), 5},
        {"no IotInfo", Status(json{{"creds_topic", "t"}, {"cert_store_path", "p"}}.dump()), 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        enrollment_->status = row.status;
        const Error result = module.PollEnrollZelkoStatus();
        EXPECT_EQ(result.code(), row.code);
        EXPECT_NE(result.type().find("EnrollmentErrors"), std::string::npos);
        if (row.code == 5) {
            EXPECT_EQ(result.origin(), "connectivity");
            EXPECT_NE(result.what().find("Enrollment status: Raw " + row.status->status + " exc "), std::string::npos);
        }
        EXPECT_FALSE(module.GetIotInfo());
        EXPECT_FALSE(std::filesystem::exists(IoTInfoPath()));
        EXPECT_FALSE(module.IsCredentialsReady());
    }
    // Without "deviceId" the thing name is empty.
    enrollment_->status = Status(good.dump());
    ASSERT_FALSE(module.PollEnrollZelkoStatus());
    EXPECT_STREQ(module.GetIotInfo()->GetThingName(), "");
    // A poll the service refuses is returned unchanged.
    enrollment_->Set("PollEnrollStatus", shared::http::MakeStatusError(404, "not ready"), 1);
    EXPECT_EQ(module.PollEnrollZelkoStatus().code(), 404);
}

TEST_F(EnrollmentTest, ResetEnrollmentRemovesTheFileAndTheStore) {
    auto& module = WithFake();
    WriteFile(IoTInfoPath(), "x\r\n");
    module.ResetEnrollment();
    EXPECT_FALSE(std::filesystem::exists(IoTInfoPath()));
    EXPECT_EQ(enrollment_->deletedStores, std::vector<std::string>{"ZelkoPlenarCertStore"});
    module.ResetEnrollment();  // nothing left to delete
    EXPECT_EQ(enrollment_->deletedStores.size(), 2u);
}

TEST_F(EnrollmentTest, DiscoveryFailuresAreReturned) {
    using Codes = shared::enrollment::EnrollmentErrorCodes;
    const auto token = std::make_shared<DiscoveryToken>(
        Error(), R"({"token":"t","services":[{"serviceName":"pciot-telemetry"},{"serviceName":7},{"other":"x"}]})", "t", 0);
    const auto refused = std::make_shared<DiscoveryToken>(shared::http::MakeStatusError(401, "no"), "", "", 0);
    const Error damaged = shared::enrollment::MakeError(Codes::InvalidResponse, "damaged");
    const struct {
        const char* name;
        bool subscription;
        std::shared_ptr<const DiscoveryToken> token;
        bool expired;
        Error loadError;
        bool throws;
        int64_t code;  // -1: success
        const char* type;
        bool serviceFeature;  // the discovery source reports "pciot-telemetry" afterwards
    } rows[] = {
        {"subscription, no token", true, nullptr, false, {}, false, 0, "EnrollmentErrors", false},
        {"subscription, refused", true, refused, false, {}, false, 401, "HttpStatusCode", false},
        {"subscription, expired", true, token, true, {}, false, 1, "EnrollmentErrors", false},
        {"subscription, good", true, token, false, {}, false, -1, "", true},
        // The refresh is best-effort: a cache the source cannot read leaves no features, not an error.
        {"subscription, good, cache unreadable", true, token, false, damaged, false, -1, "", false},
        {"cached, unreadable", false, token, false, damaged, false, 0, "EnrollmentErrors", false},
        {"cached, none", false, nullptr, false, {}, false, 0, "EnrollmentErrors", false},
        {"cached, with error", false, refused, false, {}, false, 401, "HttpStatusCode", false},
        {"cached, expired", false, token, true, {}, false, 1, "EnrollmentErrors", false},
        {"cached, good", false, token, false, {}, false, -1, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        enrollment_ = std::make_shared<FakeEnrollment>();
        enrollment_->token = row.token;
        enrollment_->expired = row.expired;
        if (row.loadError) enrollment_->Set("LoadCachedDiscoveryToken", row.loadError);
        Options options;
        options.mocked = true;
        options.enrollment = enrollment_;
        options.finder = FinderOf(row.subscription ? std::set<std::string>{"ZelkoPlenarSubscription"}
                                                   : std::set<std::string>{});
        // A source left from an earlier discovery goes first, whatever the outcome.
        auto earlier = std::make_shared<FakeEnrollment>();
        earlier->token = std::make_shared<DiscoveryToken>(Error(), R"({"token":"s","services":[{"serviceName":"stale"}]})",
                                                          "s", 0);
        options.finder->AddSource(std::make_shared<DiscoveryServiceSource>(
            std::make_shared<shared::enrollment::DiscoveryTokenCache>(earlier)));
        ASSERT_FALSE(options.finder->GetFeaturesByName("stale").empty());
        auto& module = Module(options);
        const Error result = module.Discovery(true);
        if (row.code < 0) {
            EXPECT_FALSE(result) << result.what();
        } else {
            EXPECT_EQ(result.code(), row.code);
            EXPECT_NE(result.type().find(row.type), std::string::npos) << result.type();
        }
        EXPECT_EQ(enrollment_->Calls("QueryDiscoveryService") > 0, row.subscription);
        if (row.subscription) {
            EXPECT_TRUE(enrollment_->lastForce);
        }
        EXPECT_FALSE(module.IsCredentialsReady());
        const auto names = FeatureNames(options.finder->GetFeatures());
        const size_t base = row.subscription ? 1 : 0;
        if (row.serviceFeature) {
            EXPECT_EQ(names.size(), base + 1);
            EXPECT_EQ(names.back(), "pciot-telemetry");
            EXPECT_TRUE(log_.Contains(logging::info, "Features updated due Discovery:"));
        } else {
            EXPECT_EQ(names.size(), base) << ::testing::PrintToString(names);
        }
        Destroy();
    }
}

TEST_F(EnrollmentTest, Prepare1EFailuresAreReturnedNotThrown) {
    json document = DevConfig();
    document["cloud"]["stacks"]["dev"]["enrollment_1e"] = {{"enrollmentUri", "not a uri"}, {"preEnrollmentUri", "x"}};
    WriteConfig(document);
    Options options;
    options.mocked = true;
    auto& module = Module(options);
    EXPECT_EQ(module.Enroll1E().what(), "The 1E enrollment is not prepared");
    EXPECT_TRUE(log_.WaitFor(logging::error, "PrepareEnrollment1E failed. Invalid settings.", 1));
    Destroy();
    // A maker enrollment without usable settings ends construction.
    document["cloud"]["stacks"]["dev"]["enrollment_v2"]["discoveryUri"] = "";
    WriteConfig(document);
    try {
        Options options;
        options.mocked = true;
        Make(options);
        ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid enrollment settings");
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
