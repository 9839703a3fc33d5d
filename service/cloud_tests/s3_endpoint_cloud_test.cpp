// The S3 client the service sets up sends an "s3://bucket/key" location to the object store that
// the stack's "s3"."endpoint" names: here the local cloud of the CTest fixture, from which an
// install job's download then comes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "connectivity/connectivity_module.h"
#include "outside/http/http_client.h"
#include "outside/s3/s3_client.h"
#include "service/service.h"
#include "testing/enrolled_device.h"
#include "testing/fake_device_info.h"
#include "testing/local_cloud.h"
#include "testing/named_features.h"
#include "testing/temp_system_root.h"
#include "testing/testable_service.h"

namespace zelko::plenar::agent {
namespace {

namespace fs = std::filesystem;
using cloud::test::Admin;
using cloud::test::Cloud;
using nlohmann::json;
using shared::error::Error;
using shared::http::HttpMethod;

// A TestableService that reports the path the test gives as its executable; the test sets the
// config folder and stack on it directly before InitS3Client builds the S3 client.
class S3Service : public TestableService {
  public:
    // Posted work is ended here, while exe_ and the rest of the derived object still exist.
    ~S3Service() override { EndPostedWork(); }
    explicit S3Service(fs::path exe) : exe_(std::move(exe)) {}
    fs::path GetExecutablePath() override { return exe_; }

  private:
    fs::path exe_;
};

// An admin PUT of raw bytes, sent with the type curl gives "--data-binary".
int PutObject(const std::string& path, const std::string& bytes) {
    shared::http::HttpClient client(nullptr, nullptr);
    shared::http::HttpRequest request(HttpMethod::PUT,
                                      "http://127.0.0.1:" + std::to_string(Cloud().admin) + path, bytes, 10);
    request.AddHeader("Content-Type", "application/x-www-form-urlencoded");
    shared::http::IHttpResponse* response = nullptr;
    // A true from Perform means the request failed; 0 then stands as a status no server answers,
    // so any check for 200 fails.
    if (client.Perform(request, response)) return 0;
    const int status = response->GetStatusCode();
    // The response came from the client's allocator and is handed back to it once its status is
    // read.
    shared::http::ReleaseHttpResponse(client.GetAllocator(), response);
    return status;
}

class S3EndpointCloudTest : public zelko::testing::SystemRootTest {
  protected:
    // The connectivity module goes before the service whose S3 client it was given, and the CA
    // variable is unset before the base teardown runs.
    void TearDown() override {
        connectivity_.reset();
        service_.reset();
        ::unsetenv("ZELKO_CLOUD_CA_FILE");
        SystemRootTest::TearDown();
    }

    // The device the connectivity module is built for; the test sets its snrId to the enrolled
    // thing's name.
    std::shared_ptr<zelko::testing::FakeDeviceInfo> device_ =
        std::make_shared<zelko::testing::FakeDeviceInfo>();
    std::unique_ptr<S3Service> service_;
    std::shared_ptr<ConnectivityModule> connectivity_;
};

TEST_F(S3EndpointCloudTest, AnS3LocationIsFetchedFromTheStacksEndpoint) {
    zelko::testing::TrustLocalCloud(scratch());
    // A unique name per run, so this run's enrolled device and object reads are told apart from
    // any other's.
    const std::string thing = cloud::test::UniqueName("s3-endpoint");
    device_->snrId = thing;
    zelko::testing::WriteEnrolledDevice(scratch(), thing);
    const std::string objects = "https://127.0.0.1:" + std::to_string(Cloud().services) + "/objects";
    json stack = zelko::testing::LocalCloudStack("telemetry/");
    stack["s3"] = {{"endpoint", objects}};
    const fs::path config = zelko::testing::WriteConnectivityConfig(scratch() / kConfigFolderName, stack);

    service_ = std::make_unique<S3Service>(scratch() / "zelko-plenar-agent-service");
    service_->_config_folder = scratch() / kConfigFolderName;
    service_->_stack = "dev";
    service_->InitS3Client();
    const auto s3 = service_->_modules.s3_client;
    ASSERT_TRUE(s3);
    // Asked first, so that a client without the endpoint never goes looking for the public host.
    const std::string bucket = cloud::test::UniqueName("installers");
    // For bucket "installers-…" the location maps path-style: objects + "/installers-…/setup.sh".
    ASSERT_EQ(s3->ObjectUrl("s3://" + bucket + "/setup.sh", ""), objects + "/" + bucket + "/setup.sh");

    // More than the 8 KB the cloud's server library once allowed a body of that type.
    const std::string installer = "#!/bin/sh\n" + std::string(20000, '#') + "\necho installed\n";
    // 200 means the object is stored; 0 means the request itself failed.
    ASSERT_EQ(PutObject("/objects/" + bucket + "/setup.sh", installer), 200);
    ConnectivityModule::Environment environment;
    environment.executableFolder = scratch();
    connectivity_ = std::make_shared<ConnectivityModule>("dev", config.string(), nullptr,
                                                         zelko::testing::FinderOf({"Managed"}), device_,
                                                         nullptr, nullptr, s3, false, nullptr, environment);
    // Credentials are fetched before the download; on failure the error's own text is shown.
    const Error credentials = connectivity_->GetCredentials(false);
    ASSERT_FALSE(credentials) << credentials.what();

    const fs::path target = scratch() / "setup.sh";
    uint64_t bytes = 0;
    bool complete = false;
    // bytes and complete are filled by the call: the count must equal the installer's size, its 20
    // 000 fill bytes plus both lines.
    const Error fetched =
        connectivity_->DownloadFromS3("s3://" + bucket + "/setup.sh", target.string(), bytes, complete);
    ASSERT_FALSE(fetched) << fetched.what();
    EXPECT_TRUE(complete);
    EXPECT_EQ(bytes, installer.size());
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);
    // The cloud's record of object reads, kept to this bucket's key: exactly one read shows the
    // download took a single request.
    json reads = json::array();
    for (const auto& read : Admin(HttpMethod::GET, "/object-reads").second)
        if (read["object"] == bucket + "/setup.sh") reads.push_back(read);
    EXPECT_EQ(reads.size(), 1u) << reads.dump();
}

}  // namespace
}  // namespace zelko::plenar::agent
