// An install job against the local cloud: the cloud's admin side publishes a job shadow and a signed
// installer; the job downloads it (resuming a cut transfer), checks the signature, starts it
// through the task facility, verifies what it did and reports its status shadow.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connectivity/connectivity_module.h"
#include "jobs/install_component.h"
#include "jobs/windows_paths.h"
#include "outside/http/http_client.h"
#include "outside/iot/iot_info.h"
#include "outside/plugin_manager/validator.h"
#include "outside/s3/s3_client.h"
#include "platform/steady_clock.h"
#include "testing/enrolled_device.h"
#include "testing/fake_device_info.h"
#include "testing/local_cloud.h"
#include "testing/log_capture.h"
#include "testing/named_features.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

namespace fs = std::filesystem;
using cloud::test::Admin;
using cloud::test::Cloud;
using nlohmann::json;
using shared::error::Error;
using shared::http::HttpMethod;

int ServicesPort() {
    std::ifstream in(std::getenv("ZELKO_TEST_CLOUD"));
    return json::parse(in).at("services_port").get<int>();
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An admin PUT of raw bytes (an object's content).
int PutRaw(const std::string& path, const std::string& bytes) {
    static shared::http::HttpClient client(nullptr, nullptr);
    shared::http::HttpRequest request(shared::http::HttpMethod::PUT,
                                      "http://127.0.0.1:" + std::to_string(Cloud().admin) + path, bytes, 10);
    request.AddHeader("Content-Type", "application/octet-stream");
    shared::http::IHttpResponse* response = nullptr;
    if (client.Perform(request, response)) return 0;
    const int status = response->GetStatusCode();
    shared::http::ReleaseHttpResponse(client.GetAllocator(), response);
    return status;
}

// A key made for the test only, and detached signatures with it (SHA-256, as the validator checks).
class TestKey {
  public:
    TestKey() { key_ = EVP_EC_gen("P-256"); }
    ~TestKey() { EVP_PKEY_free(key_); }
    void WritePublic(const fs::path& path) const {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        PEM_write_PUBKEY(file, key_);
        std::fclose(file);
    }
    std::string Sign(const std::string& bytes) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t size = 0;
        EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_);
        EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        std::string signature(size, '\0');
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EVP_MD_CTX_free(context);
        signature.resize(size);
        return signature;
    }

  private:
    EVP_PKEY* key_ = nullptr;
};

class InstallCloudTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        Admin(HttpMethod::DEL, "/faults");
        Admin(HttpMethod::DEL, "/device-faults");
        zelko::testing::TrustLocalCloud(scratch());

        thing_ = cloud::test::UniqueName("installer");
        device_->snrId = thing_;
        zelko::testing::WriteEnrolledDevice(scratch(), thing_);
        const std::string services = "https://127.0.0.1:" + std::to_string(ServicesPort());
        const auto config = zelko::testing::WriteConnectivityConfig(scratch() / "Configuration Files",
                                                                    zelko::testing::LocalCloudStack("telemetry/"));
        ConnectivityModule::Environment environment;
        environment.executableFolder = scratch();
        connectivity_ = std::make_shared<ConnectivityModule>(
            "dev", config.string(), nullptr, zelko::testing::FinderOf({"Managed"}), device_, nullptr, nullptr,
            std::make_shared<shared::s3::S3Client>(nullptr, services + "/objects"), false, nullptr, environment);
        const Error credentials = connectivity_->GetCredentials(false);
        ASSERT_FALSE(credentials) << credentials.what();
        key_.WritePublic(scratch() / "signing-key.pem");
        WriteText(scratch() / "install-component.json", "{}");
    }
    void TearDown() override {
        foundation::BeginRun();
        Admin(HttpMethod::DEL, "/faults");
        Admin(HttpMethod::DEL, "/device-faults");
        ::unsetenv("ZELKO_CLOUD_CA_FILE");
        connectivity_.reset();
        SystemRootTest::TearDown();
    }

    // Publishes the installer (a script that leaves a marker), its signature (none when empty) and
    // the job shadow.
    void Publish(const std::string& job, const std::string& installer, const std::string& signature,
                 const json& validation = json(), const std::string& key = "",
                 const std::string& timestamp = "2026-12-10T12:00:00Z") {
        const std::string object = key.empty() ? job + ".sh" : key;
        ASSERT_EQ(PutRaw("/objects/installers/" + object, installer), 200);
        if (!signature.empty()) {
            ASSERT_EQ(PutRaw("/objects/installers/" + object + ".sig", signature), 200);
        }
        PutJob(job, "s3://installers/" + object, validation, timestamp);
    }
    void PutJob(const std::string& job, const std::string& location, const json& validation = json(),
                const std::string& timestamp = "2026-12-10T12:00:00Z") {
        const json data = {
            {"timestamp", timestamp},
            {"location_x64", location},
            {"executor", "/bin/sh"},
            {"arguments", ""},
            {"validationParams",
             validation.is_null() ? json{{"files", {{{"path", Marker().string()}}}}} : validation}};
        ASSERT_EQ(Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/" + job, {{"state", {{"desired", {{"data", data}}}}}})
                      .first,
                  200);
    }
    std::string Script() const {
        return "#!/bin/sh\n# A test installer: it only leaves a marker behind.\n# " + std::string(200, '-') +
               "\necho installed > '" + Marker().string() + "'\n";
    }
    fs::path Marker() const { return scratch() / "installed-marker"; }

    // real_waits: the job keeps its own waits before the signature checks, in place of recording them.
    std::shared_ptr<InstallComponent> MakeJob(const std::string& name, bool real_waits = false) {
        auto job = std::make_shared<InstallComponent>(
            (scratch() / "install-component.json").string(), nullptr, name, connectivity_,
            [this](bool, std::chrono::milliseconds delay, std::string) { reruns_.push_back(delay.count()); },
            nullptr, nullptr, nullptr, json{{"name", name}, {"ival", "60"}}, "C:\\A\\a.exe");
        job->actions.makeValidator = [this] {
            return std::make_unique<shared::plugin::Validator>(
                shared::plugin::ValidatorSettings{scratch() / "signing-key.pem", false});
        };
        if (!real_waits)
            job->actions.sleep = [this](std::chrono::seconds wait) { waits_.push_back(wait.count()); };
        job->actions.hasInternet = [] { return true; };
        return job;
    }
    void RunOnce(InstallComponent& job) {
        job.Process();
        std::lock_guard lock(job.taskMutex);
        if (job.processTask.valid()) job.processTask.wait();
    }
    // Runs the job until it has reported, at most `runs` times. The task facility runs a launched
    // installer apart from the job: a run after a launch looks only once the installer has run.
    void RunUntilReported(InstallComponent& job, const std::string& name, int runs) {
        for (int i = 0; i < runs && StatusShadow(name).is_null(); ++i) {
            RunOnce(job);
            if (log_.Contains(logging::info, "Install component: " + name + " Windows task created.")) {
                ASSERT_TRUE(WaitForMarker()) << "the task facility ran the installer";
            }
        }
    }
    json StatusShadow(const std::string& job) {
        auto [status, body] = Admin(HttpMethod::GET, "/shadows/" + thing_ + "/status-" + job);
        return status == 200 ? body : json();
    }
    bool WaitForMarker() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(Marker())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    json LastCacheEntry(const std::string& folder) {
        std::ifstream in(winpath::ToNative(folder + "\\Cache.json"));
        return json::parse(in)["UpdateLog"].back();
    }
    // Stops the job and lets it go, as the service's stop does; how long that took.
    static std::chrono::steady_clock::duration StopAndRelease(std::shared_ptr<InstallComponent>& job) {
        const auto start = std::chrono::steady_clock::now();
        job->Stop();
        job.reset();
        return std::chrono::steady_clock::now() - start;
    }

    std::string thing_;
    std::shared_ptr<zelko::testing::FakeDeviceInfo> device_ = std::make_shared<zelko::testing::FakeDeviceInfo>();
    std::shared_ptr<ConnectivityModule> connectivity_;
    TestKey key_;
    std::vector<int64_t> reruns_;
    std::vector<int64_t> waits_;
    zelko::testing::LogCapture log_;
};

TEST_F(InstallCloudTest, SignedInstallerIsDownloadedResumedCheckedLaunchedVerifiedAndReported) {
    const std::string job_name = "job-test-install";
    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script));
    // The first transfer is cut after 100 bytes.
    ASSERT_EQ(Admin(HttpMethod::POST, "/device-faults", {{"endpoint", "objects-get"}, {"cut_after", 100}, {"count", 1}})
                  .first,
              200);
    auto job = MakeJob(job_name);

    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), Downloading);
    EXPECT_EQ(job->updateLog.back().downloadedbytes, 100u);
    EXPECT_TRUE(log_.Contains(logging::info, "Install component: " + job_name + " Download interruptedBytes: 100"));

    // The next run continues at byte 100, checks the signature and starts the installer.
    RunOnce(*job);
    const json reads = Admin(HttpMethod::GET, "/object-reads").second;
    json ranges = json::array();
    for (const auto& read : reads)
        if (read["object"] == "installers/" + job_name + ".sh") ranges.push_back(read["range"]);
    EXPECT_EQ(ranges, json({"", "bytes=100-"}));
    std::ifstream downloaded(winpath::ToNative(job->installerPath), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(downloaded), {}), script);
    EXPECT_EQ(waits_, (std::vector<int64_t>{15}));
    EXPECT_TRUE(log_.Contains(logging::info, "Install component: " + job_name + " Windows task created."));

    ASSERT_TRUE(WaitForMarker()) << "the task facility ran the installer";
    // Awaiting the installation, the job is asked to look again; it finds it installed.
    for (int i = 0; i < 3 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
    const json status = StatusShadow(job_name);
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status["state"]["desired"]["data"]["code"], "0");
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Success");
    EXPECT_EQ(job->LastStatus(), Idle);
    EXPECT_EQ(job->updateLog[job->updateLog.size() - 2].status, Succeeded);
    // The job shadow is removed once done.
    EXPECT_EQ(Admin(HttpMethod::GET, "/shadows/" + thing_ + "/" + job_name).first, 404);
}

TEST_F(InstallCloudTest, RestartAfterSuccessLaunchesNothingAndReportsNothingAgain) {
    const std::string job_name = "job-test-restart";
    // The installer counts its launches; the job document names nothing to check.
    const std::string script = "#!/bin/sh\necho launched >> '" + Marker().string() + "'\n";
    Publish(job_name, script, key_.Sign(script), json::object());
    {
        auto job = MakeJob(job_name);
        for (int i = 0; i < 3 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
        ASSERT_EQ(job->LastStatus(), Idle);
        EXPECT_EQ(job->updateLog[job->updateLog.size() - 2].status, Succeeded);
    }
    const json reported = StatusShadow(job_name);
    ASSERT_FALSE(reported.is_null());
    EXPECT_EQ(reported["state"]["desired"]["data"]["message"], "Success");
    ASSERT_TRUE(WaitForMarker());
    EXPECT_EQ(log_.Count(logging::info, "Install component: " + job_name + " Windows task created."), 1);

    // The agent starts again: the job is built anew over its folder, run, and its keeping started
    // as the service does for a cache that shows a success; a rerun the keeping asked for follows.
    auto job = MakeJob(job_name);
    RunOnce(*job);
    job->Monitor();
    {
        std::lock_guard lock(job->taskMutex);
        if (job->monitorTask.valid()) job->monitorTask.wait();
    }
    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), Idle);
    EXPECT_FALSE(log_.Contains(logging::error, "Installed verion requires a repair"));
    EXPECT_EQ(log_.Count(logging::info, "Install component: " + job_name + " Windows task created."), 1);
    EXPECT_EQ(StatusShadow(job_name), reported);
    std::ifstream launches(Marker());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(launches), {}), "launched\n");
}

TEST_F(InstallCloudTest, TamperedInstallerIsNeverRunAndFailureIsReported) {
    const std::string job_name = "job-test-tampered";
    const std::string script = Script();
    Publish(job_name, script + "echo extra\n", key_.Sign(script));
    auto job = MakeJob(job_name);
    for (int i = 0; i < 12 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
    const json status = StatusShadow(job_name);
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status["state"]["desired"]["data"]["code"], "1");
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Failure");
    // Four checks of three tries each, every one after its wait.
    EXPECT_EQ(waits_.size(), 12u);
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_FALSE(log_.Contains(logging::info, "Install component: " + job_name + " Windows task created."));
}

// Installers that cannot be checked end their job as a bad signature does: re-downloaded, and after
// the fourth failed check reported as a failure, never launched and never retried for ever.
TEST_F(InstallCloudTest, AnInstallerWithoutSignatureEndsItsJobAfterItsChecks) {
    const std::string job_name = "job-test-unsigned";
    Publish(job_name, Script(), "");
    auto job = MakeJob(job_name);
    for (int i = 0; i < 12 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
    const json status = StatusShadow(job_name);
    ASSERT_FALSE(status.is_null()) << "the job never reported";
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Failure");
    EXPECT_EQ(waits_.size(), 12u);
    EXPECT_EQ(job->LastStatus(), Idle);
    EXPECT_EQ(job->updateLog[job->updateLog.size() - 2].status, Failed);
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_TRUE(log_.Contains(logging::error, "Max download attempts exceeded"));
    EXPECT_FALSE(log_.Contains(logging::error, "unable to download the installer."));
}

// A job whose location fails is not stuck: while its download waits for its hour, the job shadow is
// polled at every short retry, and a corrected document replaces it.
TEST_F(InstallCloudTest, ACorrectedJobDocumentReplacesADownloadThatKeepsFailing) {
    const std::string job_name = "job-test-corrected";
    PutJob(job_name, "s3://installers/no-such-installer.sh");
    auto job = MakeJob(job_name);
    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), DownloadPending);
    EXPECT_EQ(reruns_, (std::vector<int64_t>{120000}));
    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), DownloadPending);
    EXPECT_EQ(reruns_, (std::vector<int64_t>{120000, 120000}));
    int tries = 0;
    for (const auto& read : Admin(HttpMethod::GET, "/object-reads").second)
        if (read["object"] == "installers/no-such-installer.sh") ++tries;
    EXPECT_EQ(tries, 1) << "the failing download keeps its hourly retry";

    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script), json(), "", "2026-12-10T13:00:00Z");
    RunUntilReported(*job, job_name, 4);
    const json status = StatusShadow(job_name);
    ASSERT_FALSE(status.is_null()) << "the corrected job never reported";
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Success");
    EXPECT_TRUE(fs::exists(Marker()));
    const auto log = job->History();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const UpdateLogEntry& e) { return e.status == Superseded; }));
}

// A damaged job document counts as missing: the job keeps what it had, looks again after the short
// retry, and a corrected document put meanwhile runs then.
TEST_F(InstallCloudTest, ADamagedJobDocumentIsLookedAtAgainSoonAndTheCorrectedOneRuns) {
    const std::string job_name = "job-test-damaged";
    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script));
    auto job = MakeJob(job_name);
    RunOnce(*job);
    ASSERT_TRUE(WaitForMarker());
    for (int i = 0; i < 3 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
    ASSERT_EQ(StatusShadow(job_name)["state"]["desired"]["data"]["message"], "Success");
    ASSERT_EQ(Admin(HttpMethod::DEL, "/shadows/" + thing_ + "/status-" + job_name).first, 200);
    const auto history = job->History().size();

    // A new document whose location is a number.
    const json damaged = {
        {"timestamp", "2026-12-10T13:00:00Z"}, {"location_x64", 5}, {"executor", "/bin/sh"}};
    ASSERT_EQ(Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/" + job_name,
                    {{"state", {{"desired", {{"data", damaged}}}}}})
                  .first,
              200);
    reruns_.clear();
    RunOnce(*job);
    EXPECT_TRUE(log_.Contains(logging::error, "Install component: " + job_name + " the job shadow " +
                                                  job_name + " is damaged and treated as missing: "));
    EXPECT_EQ(reruns_, (std::vector<int64_t>{120000}));
    EXPECT_EQ(job->LastStatus(), Idle);
    EXPECT_EQ(job->History().size(), history) << "the job's state is kept";
    EXPECT_EQ(job->jobTimestamp, "2026-12-10T12:00:00Z");

    // The corrected document, at the short retry.
    fs::remove(Marker());
    Publish(job_name, script, key_.Sign(script), json(), "", "2026-12-10T14:00:00Z");
    RunOnce(*job);
    ASSERT_TRUE(WaitForMarker());
    for (int i = 0; i < 3 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
    const json status = StatusShadow(job_name);
    ASSERT_FALSE(status.is_null()) << "the corrected job never reported";
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Success");
    EXPECT_EQ(job->jobTimestamp, "2026-12-10T14:00:00Z");
}

// An installer that fails must never read as "Success" because the document's check lists were of
// another type and so checked nothing.
TEST_F(InstallCloudTest, MistypedCheckListsNeverReportSuccess) {
    const std::string failing = "#!/bin/sh\necho ran >> '" + Marker().string() + "'\nexit 1\n";
    int n = 0;
    for (const json& validation : {json{{"files", {{"path", "/nonexistent"}}}}, json{{"processes", "x"}},
                                   json{{"services", 1}}}) {
        const std::string job_name = "job-test-mistyped-" + std::to_string(n++);
        Publish(job_name, failing, key_.Sign(failing), validation);
        auto job = MakeJob(job_name);
        for (int i = 0; i < 3; ++i) RunOnce(*job);
        EXPECT_TRUE(StatusShadow(job_name).is_null()) << validation.dump();
        EXPECT_EQ(job->LastStatus(), Idle) << validation.dump();
        EXPECT_TRUE(log_.Contains(logging::error, "Install component: " + job_name + " the job shadow"))
            << validation.dump();
    }
    EXPECT_FALSE(fs::exists(Marker())) << "a document that was not taken launched its installer";
}

// A location without an extension gives the installer a name of its own: the job document kept
// beside it survives, so a restarted agent still knows the job and that it is done.
TEST_F(InstallCloudTest, AnInstallerWithoutExtensionLeavesTheJobDocumentWhole) {
    const std::string job_name = "job-test-noext";
    const std::string script = "#!/bin/sh\necho launched >> '" + Marker().string() + "'\n";
    Publish(job_name, script, key_.Sign(script), json{{"files", {{{"path", Marker().string()}}}}}, "setup-" + job_name);
    {
        auto job = MakeJob(job_name);
        for (int i = 0; i < 3 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
        ASSERT_TRUE(WaitForMarker());
        for (int i = 0; i < 3 && StatusShadow(job_name).is_null(); ++i) RunOnce(*job);
        ASSERT_EQ(job->LastStatus(), Idle);
        EXPECT_NE(job->installerPath, job->jobFolder + "\\" + job_name);
    }
    const json reported = StatusShadow(job_name);
    ASSERT_FALSE(reported.is_null());
    EXPECT_EQ(reported["state"]["desired"]["data"]["message"], "Success");

    auto job = MakeJob(job_name);
    EXPECT_EQ(job->jobTimestamp, "2026-12-10T12:00:00Z");
    EXPECT_FALSE(job->installerPath.empty());
    RunOnce(*job);
    EXPECT_EQ(job->LastStatus(), Idle);
    EXPECT_EQ(job->updateLog[job->updateLog.size() - 2].status, Succeeded);
    std::ifstream launches(Marker());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(launches), {}), "launched\n");
    EXPECT_EQ(StatusShadow(job_name), reported);
}

bool WaitForRead(const std::string& object) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& read : Admin(HttpMethod::GET, "/object-reads").second)
            if (read["object"] == object) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(InstallCloudTest, EndingJobCancelsItsDownload) {
    const std::string job_name = "job-test-cancel";
    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script));
    // The object store holds the answer back long enough for the job to end meanwhile.
    ASSERT_EQ(Admin(HttpMethod::POST, "/device-faults", {{"endpoint", "objects-get"}, {"delay_ms", 700}, {"count", 1}})
                  .first,
              200);
    auto job = MakeJob(job_name);
    const std::string folder = job->jobFolder;
    job->Process();
    ASSERT_TRUE(WaitForRead("installers/" + job_name + ".sh"));
    job.reset();
    // The run ended at the interrupted download: nothing was checked or started.
    std::ifstream in(winpath::ToNative(folder + "\\Cache.json"));
    const json cache = json::parse(in);
    EXPECT_EQ(cache["UpdateLog"].back()["status"], Downloading);
    EXPECT_EQ(cache["UpdateLog"].back()["downloadedbytes"], 0);
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(log_.Contains(logging::info, "Install component: " + job_name + " Download interruptedBytes: 0"));
}

// The ranges of every read of an object so far, in order.
json RangesOf(const std::string& object) {
    json ranges = json::array();
    for (const auto& read : Admin(HttpMethod::GET, "/object-reads").second)
        if (read["object"] == object) ranges.push_back(read["range"]);
    return ranges;
}

bool WaitForReads(const std::string& object, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (RangesOf(object).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The job's own wait before its first signature check (15 s) is where the stop finds it: the stop
// ends it at once, reports nothing and counts no failed check; the next start checks and installs.
TEST_F(InstallCloudTest, AStopInTheWaitBeforeTheSignatureCheckEndsItAtOnceAndTheNextStartGoesOn) {
    const std::string job_name = "job-test-stop-wait";
    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script));
    auto job = MakeJob(job_name, true);
    const std::string folder = job->jobFolder;
    job->Process();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(job->LastStatus() == ReadyToInstall && platform::SteadySleepers() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(job->LastStatus(), ReadyToInstall);

    EXPECT_LT(StopAndRelease(job), std::chrono::seconds(2));
    EXPECT_TRUE(StatusShadow(job_name).is_null());
    EXPECT_EQ(LastCacheEntry(folder)["status"], ReadyToInstall);
    EXPECT_FALSE(log_.Contains(logging::error, "unable to validate the installer"));
    EXPECT_TRUE(reruns_.empty());

    auto again = MakeJob(job_name);
    RunUntilReported(*again, job_name, 3);
    EXPECT_EQ(waits_, (std::vector<int64_t>{15}));
    EXPECT_EQ(StatusShadow(job_name)["state"]["desired"]["data"]["message"], "Success");
    EXPECT_TRUE(fs::exists(Marker()));
}

// A transfer the object store holds silent (45 s): the stop cuts it at once, writes no status and
// keeps the resume point; the next start resumes there and installs.
TEST_F(InstallCloudTest, AStopEndsADownloadTheCloudHoldsSilentAtOnceAndTheNextStartResumesIt) {
    const std::string job_name = "job-test-stop-download";
    // An object of this device's own, so the reads counted are this run's alone.
    const std::string key = thing_ + ".sh";
    const std::string object = "installers/" + key;
    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script), json(), key);
    ASSERT_EQ(Admin(HttpMethod::POST, "/device-faults",
                    {{"endpoint", "objects-get"}, {"cut_after", 100}, {"count", 1}})
                  .first,
              200);
    auto job = MakeJob(job_name);
    const std::string folder = job->jobFolder;
    RunOnce(*job);
    ASSERT_EQ(LastCacheEntry(folder)["downloadedbytes"], 100);
    ASSERT_EQ(Admin(HttpMethod::POST, "/device-faults",
                    {{"endpoint", "objects-get"}, {"delay_ms", 45000}, {"count", 1}})
                  .first,
              200);
    reruns_.clear();
    job->Process();
    ASSERT_TRUE(WaitForReads(object, 2));

    EXPECT_LT(StopAndRelease(job), std::chrono::seconds(2));
    EXPECT_TRUE(StatusShadow(job_name).is_null());
    const json last = LastCacheEntry(folder);
    EXPECT_EQ(last["status"], Downloading);
    EXPECT_EQ(last["downloadedbytes"], 100);
    EXPECT_FALSE(log_.Contains(logging::error, "unable to download the installer"));
    EXPECT_TRUE(reruns_.empty());
    Admin(HttpMethod::DEL, "/device-faults");

    auto again = MakeJob(job_name);
    RunUntilReported(*again, job_name, 3);
    EXPECT_EQ(RangesOf(object), json({"", "bytes=100-", "bytes=100-"}));
    EXPECT_EQ(StatusShadow(job_name)["state"]["desired"]["data"]["message"], "Success");
}

// A poll of the job shadow that the cloud holds silent ends with the stop, rather than at the
// device's request timeout.
TEST_F(InstallCloudTest, AStopEndsAJobShadowPollTheCloudHoldsSilent) {
    const std::string job_name = "job-test-stop-poll";
    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script));
    ASSERT_EQ(Admin(HttpMethod::POST, "/faults", {{"endpoint", "shadow-get"}, {"delay_ms", 30000}, {"count", 1}})
                  .first,
              200);
    auto job = MakeJob(job_name);
    job->Process();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log_.Contains(logging::info, "Install component: " + job_name + " Job status: 0") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(StopAndRelease(job), std::chrono::seconds(2));
    Admin(HttpMethod::DEL, "/faults");
    EXPECT_TRUE(StatusShadow(job_name).is_null());
    EXPECT_TRUE(reruns_.empty());
}

// The status update of a finished job that the cloud holds silent: the service's stop (the run's stop,
// then the job's) ends it at once; the status stays pending in the job's cache, and the next start
// writes it and then deletes the job shadow.
TEST_F(InstallCloudTest, AStatusUpdateTheStopCutIsWrittenAtTheNextStartAndTheJobShadowGoesAfterIt) {
    const std::string job_name = "job-test-stop-status";
    const std::string script = Script();
    Publish(job_name, script, key_.Sign(script));
    std::ofstream(Marker()) << "installed\n";  // installed already: the first run reports at once
    // Held, then dropped unanswered: the cloud never applies the held update.
    ASSERT_EQ(Admin(HttpMethod::POST, "/faults",
                    {{"endpoint", "shadow-update"}, {"delay_ms", 30000}, {"close", true}, {"count", 1}})
                  .first,
              200);
    auto job = MakeJob(job_name);
    const std::string folder = job->jobFolder;
    std::mutex mutex;
    std::condition_variable changed;
    bool updating = false;
    job->shadows.update = [&, module = connectivity_.get()](const std::string& name,
                                                            const std::string& document) {
        {
            std::lock_guard lock(mutex);
            updating = true;
        }
        changed.notify_all();
        return module->UpdateShadow(name, document);
    };
    job->Process();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return updating; }));
    }
    const auto start = std::chrono::steady_clock::now();
    foundation::TriggerRunStop();
    EXPECT_LT(StopAndRelease(job), std::chrono::seconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    Admin(HttpMethod::DEL, "/faults");
    foundation::BeginRun();
    EXPECT_TRUE(StatusShadow(job_name).is_null());
    EXPECT_EQ(Admin(HttpMethod::GET, "/shadows/" + thing_ + "/" + job_name).first, 200);
    EXPECT_FALSE(log_.Contains(logging::error, "failed to updated the status to shadow"));
    {
        std::ifstream in(winpath::ToNative(folder + "\\Cache.json"));
        EXPECT_EQ(json::parse(in)["PendingStatus"]["message"], "Success");
    }

    // The agent starts again on the same folder and cloud.
    auto again = MakeJob(job_name);
    RunOnce(*again);
    const json status = StatusShadow(job_name);
    ASSERT_FALSE(status.is_null()) << "the pending status was never written";
    EXPECT_EQ(status["state"]["desired"]["data"]["message"], "Success");
    EXPECT_EQ(Admin(HttpMethod::GET, "/shadows/" + thing_ + "/" + job_name).first, 404);
    EXPECT_EQ(log_.Count(logging::info, "Install component: " + job_name + " Windows task created."), 0);
}

}  // namespace
}  // namespace zelko::plenar::agent
