// The service program stopped while a local cloud of the test's own holds one of its requests
// silent (or a broker never answers, or a collector plug-in never returns): the process is gone
// within 2 seconds of SIGTERM or of control 1, and the agent started again on the same sandbox goes
// on; so does a start over a retry state that stored a wait of a year. Each case has its own cloud
// and system root, so the cases run side by side.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/local_cloud.h"
#include "outside/http/http_client.h"
#include "platform/service_control.h"
#include "testing/temp_system_root.h"

extern char** environ;

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shared::http::HttpMethod;
using namespace std::chrono_literals;

constexpr char kServiceName[] = "zelko-plenar-agent-service";
constexpr char kGun[] =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.sandboxEventLogEntry.version.1";
constexpr char kPlugin[] = "zelko-collector-test-plugin";
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's build runs the agent a few times slower: it looks for misuse, and the plain
// build holds the stop to its 2 s.
constexpr auto kStopBound = std::chrono::seconds(4);
#else
constexpr auto kStopBound = std::chrono::seconds(2);
#endif

// What holds the agent when it is stopped.
enum class Hold {
    kServices,  // a device-services endpoint (discovery, attestation, enrollment, objects) answers late
    kDevice,    // a device endpoint of the IoT side (credentials, shadows, publish) answers late
    kBroker,    // the broker address is a listener that never answers
    kPlugin,    // the collector plug-in's run never returns
    kRefetch,   // the agent configuration's refetch in Processing (every second here) answers late
    kSuspend,   // as kPlugin, suspended (251) and resumed (252) before the stop; refetch every second
};

struct Row {
    const char* name;
    Hold hold;
    const char* endpoint;  // the held endpoint (kServices, kDevice)
    const char* reached;   // the log text after which the request is under way
    const char* goes_on;   // what the log of the next start reaches once nothing is held
    bool iot = false;      // a device with the IoT connection (else it fetches and publishes by HTTPS)
    int entries = 0;       // event-log entries raised once in Processing (each one a collector run)
    bool job = false;      // the cloud holds an install job for the device
    // The stop cuts a publish the cloud holds: the cloud records it once the hold ends, and the agent,
    // which never heard the answer, sends it again (at least once).
    int cut_publishes = 0;
    bool in_process = false;  // the collector plug-in runs inside the agent, not in an executor
};

enum class StopBy { kSignal, kControl };

struct Case {
    Row row;
    StopBy by;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.row.name << (c.by == StopBy::kSignal ? " by SIGTERM" : " by control 1");
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.row.name) + (info.param.by == StopBy::kSignal ? "_Sigterm" : "_Control1");
}

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A sandbox install of the agent program on a local cloud of the test's own.
class AgentSandboxTest : public zelko::testing::SystemRootTest {
  protected:
    virtual Row SandboxRow() const = 0;

    void SetUp() override {
        SystemRootTest::SetUp();
        cloud::LocalCloud::Settings settings;
        settings.folder = scratch() / "cloud";
        cloud_ = std::make_unique<cloud::LocalCloud>(settings);
        cloud_->Start();
        admin_.IgnoreRunStop();
        home_ = scratch() / "agent";
        fs::create_directories(home_);
        fs::copy_file(ZELKO_AGENT_PROGRAM, home_ / kServiceName);
        fs::copy_file(ZELKO_PLUGIN_EXECUTOR, home_ / "zelko-plugin-executor");
        WriteSandbox(SandboxRow());
    }

    void TearDown() override {
        End();
        for (const int executor : Executors()) ::kill(executor, SIGKILL);
        cloud_->ClearFaults();
        cloud_->Services().ClearFaults();
        cloud_.reset();
        SystemRootTest::TearDown();
    }

    std::pair<int, json> Admin(HttpMethod method, const std::string& path, const json& body = nullptr) {
        shared::http::HttpRequest request(method,
                                          "http://127.0.0.1:" + std::to_string(cloud_->AdminPort()) + path,
                                          body.is_null() ? std::string() : body.dump(), 10);
        request.AddHeader("Content-Type", "application/json");
        shared::http::IHttpResponse* response = nullptr;
        if (const auto error = admin_.Perform(request, response))
            throw std::runtime_error("admin request failed: " + error.what());
        std::pair<int, json> result{response->GetStatusCode(),
                                    json::parse(response->GetBody(), nullptr, false)};
        shared::http::ReleaseHttpResponse(admin_.GetAllocator(), response);
        return result;
    }

    // A sandbox install as scripts/run lays it out, on this test's cloud: a fresh subscription device
    // on short retry policies, consented, whose one collector answers the System entry 506.
    void WriteSandbox(const Row& row) {
        const fs::path config = home_ / "Configuration Files";
        const std::string services = "https://127.0.0.1:" + std::to_string(cloud_->ServicesPort());
        const std::string https = "https://127.0.0.1:" + std::to_string(cloud_->HttpsPort());
        WriteText(scratch() / "cloud-ca.pem", cloud_->Ca().CertificatePem());
        const json stack = {
            {"stackName", "dev"},
            {"iot",
             {{"telemetryTopic", "$aws/rules/telemetry/"},
              {"corvaneEnrollmentTopic", "$aws/rules/notifications/"},
              {"credentialUri", https + "/role-aliases/zelko-device/credentials"}}},
            {"dataValve", {{"endpointUrl", services + "/clientdatavalvecontroller"}}},
            {"s3", {{"endpoint", services + "/objects"}}},
            {"enrollment_v2",
             {{"discoveryUri", services + "/v2/services"},
              {"enrollmentUri", services + "/pciot-enrollment/v1/tpm"},
              {"enrollmentStatusUri", services + "/pciot-enrollment/v1/status"},
              {"preEnrollmentUri", services + "/pciot-enrollment/v1/challenge"}}},
            {"enrollment_1e",
             {{"preEnrollmentUri", services + "/pciot-attestation/v1/{deviceUniqueId}/pre"},
              {"enrollmentUri", services + "/pciot-attestation/v1/{deviceUniqueId}/attestnotpm"}}},
            {"attestation",
             {{"attestUri", services + "/pciot-attestation/v1/{deviceUniqueId}/attest"},
              {"possesionUri", services + "/pciot-attestation/v1/{deviceUniqueId}/pop"},
              {"certificateUri", services + "/pciot-attestation/v1/{deviceUniqueId}/iak/mock_device_1"}}}};
        WriteText(config / "connectivity-module-config.json",
                  json{{"cloud", {{"stacks", {{"dev", stack}}}}}}.dump());
        WriteText(config / "zelko-plenar-agent-config.json",
                  json{{"cloud", {{"stack", "dev"}, {"impersonate", true}}},
                       {"log_severity", "D"},
                       {"run_in_background", false},
                       {"run_with_ecoqos", false}}
                      .dump());
        // Processing in about a second, as with scripts/run --quick.
        json retries = json::parse(ReadText(ZELKO_QUICK_RETRIES_CONFIG));
        if (row.hold == Hold::kRefetch || row.hold == Hold::kSuspend) {
            for (const char* delay : {"initial_delay", "diff_or_base"}) {
                retries["policies"]["refetch"][delay]["base_value"] = {{"count", 1}, {"units", "sec"}};
            }
        }
        WriteText(config / "zelko-retries-config.json", retries.dump());
        const std::string uuid = "4c4c4544-0000-0000-0000-" + std::to_string(1000000 + ::getpid() % 1000000);
        thing_ = "stop-" + std::to_string(::getpid());
        WriteText(
            config / "device-info-config.json",
            json{{"DeviceInfo",
                  {{"SystemUuid", uuid},
                   {"DeviceSNRId", thing_},
                   {"SerialNumber", thing_ + "-serial"},
                   {"ZelkoSpecificInfo", {{"FeatureByte", {{"RawBytes", row.iot ? "r6ss.1" : "r6.1"}}}}}}}}
                .dump());
        WriteText(config / "consent-bridge-module-config.json",
                  json{{"stacks",
                        {{"dev",
                          {{"stackName", "dev"},
                           {"host", "http://127.0.0.1:" + std::to_string(cloud_->ConsentPort()) + "/"},
                           {"first_time_wait_ms", 0}}}}}}
                      .dump());
        const json consents = json::array(
            {{{"purposeId", "prodsupport.device.telemetry.unmanaged.-.ps"}, {"state", "OptedIn"}},
             {{"purposeId", "prodsupport.device.telemetry.unmanaged.product_improvement.ps"},
              {"state", "OptedIn"}},
             {{"purposeId", "advertising.device.telemetry.unmanaged.-.ps"}, {"state", "OptedOut"}},
             {{"purposeId", "bizops.device.telemetry.unmanaged.transfer"}, {"state", "OptedIn"}}});
        ASSERT_EQ(Admin(HttpMethod::PUT, "/consents/" + uuid, consents).first, 200);

        // The telemetry tests' plug-in, unsigned, answering the System entry 506 (or hanging on it; on
        // its first run only, for a suspend).
        json configuration = {{"mode", "echo"}, {"gun", kGun}};
        if (row.hold == Hold::kPlugin)
            configuration = {{"mode", "hang"}, {"ready", (scratch() / "hanging").string()}};
        if (row.hold == Hold::kSuspend) {
            configuration = {{"mode", "hang"},
                             {"ready", (scratch() / "hanging").string()},
                             {"once", (scratch() / "hung-once").string()},
                             {"gun", kGun}};
        }
        json telemetry = {{"pluginsFolder", "%programdata%/Zelko/Telemetry/collectors"},
                          {"collectors",
                           {{{"name", kPlugin},
                             {"version", ">=1.0.0"},
                             {"configuration", configuration},
                             {"events", {{{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 0}}}}}}}};
        if (row.in_process) telemetry["inMemPluginsFolder"] = "%programdata%/Zelko/Telemetry/inmem";
        WriteText(config / "telemetry-module-config.json", telemetry.dump());
        WriteText(config / "zelko-plugin-manager-config.json", json{{"accept_unsigned", true}}.dump());
        const fs::path plugin_dir = root() / "ProgramData/Zelko/Telemetry" /
                                    (row.in_process ? "inmem" : "collectors") / kPlugin / "1.0.0";
        fs::create_directories(plugin_dir);
        fs::copy_file(ZELKO_COLLECTOR_TEST_PLUGIN, plugin_dir / (std::string(kPlugin) + ".so"));

        if (row.job) {
            // The install job the built-in agent configuration lists, with an installer in the cloud.
            WriteText(config / "install-component.json",
                      json{{"UpdateFolder", "%programdata%/Zelko/Zelko Plenar Agent/Installer"},
                           {"Job",
                            {{{"ExecutionJobName", "job-1e-install"},
                              {"StatusJobName", "state"},
                              {"ServiceName", "1EClient"}}}}}
                          .dump());
            ASSERT_EQ(
                Admin(HttpMethod::PUT, "/objects/installers/setup.sh", "#!/bin/sh\necho installed\n").first,
                200);
            const json desired = {{"timestamp", "t1"}, {"location_x64", "s3://installers/setup.sh"}};
            ASSERT_EQ(Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/job-1e-install",
                            {{"state", {{"desired", {{"data", desired}}}}}})
                          .first,
                      200);
        }
        WriteText(root() / "Devices" / "devices.json",
                  R"({"{4D36E97D-E325-11CE-BFC1-08002BE10318}": ["ACPI\\VEN_ZLKC&DEV_0016"]})");
        // A user logged on long ago: no start-up grace.
        WriteText(root() / "Sessions" / "logons", "1 user 1000000000\n");
    }

    void Start() {
        ASSERT_LE(pid_, 0);
        fs::remove(Log());
        const std::string program = (home_ / kServiceName).string();
        std::vector<std::string> env_texts;
        env_texts.push_back("ZELKO_CLOUD_CA_FILE=" + (scratch() / "cloud-ca.pem").string());
        env_texts.push_back("ZELKO_AGENT_FOLDER=" + home_.string());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string text = *e;
            if (!text.starts_with("ZELKO_CLOUD_CA_FILE=") && !text.starts_with("ZELKO_AGENT_FOLDER="))
                env_texts.push_back(text);
        }
        std::vector<char*> env;
        for (auto& text : env_texts) env.push_back(text.data());
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    }

    // Stops the agent as the case asks; how long until the process was gone (10 s at most, then it
    // is killed).
    std::chrono::steady_clock::duration Stop(StopBy by) {
        const auto start = std::chrono::steady_clock::now();
        if (by == StopBy::kSignal) {
            ::kill(pid_, SIGTERM);
        } else {
            EXPECT_TRUE(platform::ControlService(kServiceName, platform::kServiceControlStop));
        }
        int status = 0;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() - start < 10s) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(5ms);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        if (!ended) End();
        pid_ = -1;
        return took;
    }

    void End() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    fs::path Log() const { return home_ / "zelko-plenar-agent-service.log"; }

    // The plug-in executors this sandbox's agent started that still run.
    std::vector<int> Executors() const {
        std::vector<int> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == home_ / "zelko-plugin-executor") {
                found.push_back(std::stoi(name));
            }
        }
        return found;
    }

    // The agent is another process: its log is read until the text shows up.
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit = 30s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ReadText(Log()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The request under way, as the row has it held.
    void HoldAndReach(const Row& row) {
        if (row.hold == Hold::kServices) {
            cloud::DeviceServices::Fault fault;
            fault.delayMs = 600'000;
            fault.remaining = -1;
            cloud_->Services().SetFault(row.endpoint, fault);
        }
        if (row.hold == Hold::kDevice) {
            cloud::LocalCloud::Fault fault;
            fault.delayMs = 600'000;
            fault.remaining = -1;
            cloud_->SetFault(row.endpoint, fault);
        }
        Start();
        ASSERT_TRUE(WaitForLog(row.reached)) << ReadText(Log());
        if (row.hold == Hold::kRefetch) {
            // Held from the next refetch on: the scheduler's thread waits in it.
            const std::string fetching = "Fetching Remote Config tavragent-config";
            const size_t before = Count(ReadText(Log()), fetching);
            cloud::LocalCloud::Fault fault;
            fault.delayMs = 600'000;
            fault.remaining = -1;
            cloud_->SetFault("shadow-get", fault);
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (Count(ReadText(Log()), fetching) == before && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
            ASSERT_GT(Count(ReadText(Log()), fetching), before) << ReadText(Log());
        }
        const size_t taken = Count(ReadText(Log()), "Windows Event: System 506");
        for (int i = 0; i < row.entries; ++i) {
            ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
        }
        // Stopped once the agent has taken them all, as an operator sees in the log: an entry the
        // event log has not handed over yet is not the agent's to keep.
        const auto taken_by = std::chrono::steady_clock::now() + 10s;
        while (Count(ReadText(Log()), "Windows Event: System 506") < taken + row.entries &&
               std::chrono::steady_clock::now() < taken_by)
            std::this_thread::sleep_for(20ms);
        if (row.hold == Hold::kPlugin || row.hold == Hold::kSuspend) {
            // An entry raised in the moment the agent reaches Processing can come before its
            // subscription listens: raised again until the run hangs.
            const auto end = std::chrono::steady_clock::now() + 10s;
            auto again = std::chrono::steady_clock::now() + 2s;
            while (!fs::exists(scratch() / "hanging") && std::chrono::steady_clock::now() < end) {
                if (std::chrono::steady_clock::now() > again) {
                    platform::SendServiceRequest(kServiceName, "eventlog raise System 506");
                    again += 2s;
                }
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(fs::exists(scratch() / "hanging")) << ReadText(Log());
        }
    }

    // Points the enrolled device's broker address at a loopback listener that takes the connection
    // and never answers; returns the old address.
    std::string SilentBroker() {
        silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(silent_, 16), 0);
        ::getsockname(silent_, reinterpret_cast<sockaddr*>(&address), &length);
        return ReplaceBroker("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    }
    std::string ReplaceBroker(const std::string& broker) {
        std::string info = ReadText(home_ / "iot-info.dat");
        const auto first = info.find("\r\n");
        const auto second = info.find("\r\n", first + 2);
        const auto third = info.find("\r\n", second + 2);
        EXPECT_NE(third, std::string::npos) << info;
        const std::string old = info.substr(second + 2, third - second - 2);
        info.replace(second + 2, third - second - 2, broker);
        WriteText(home_ / "iot-info.dat", info);
        return old;
    }

    // The entries that reached the cloud, each with the number of times it arrived (an entry is told
    // by its event-log record, which the collector's answer carries).
    std::map<std::string, int> Arrived() {
        std::map<std::string, int> arrived;
        const json messages = Admin(HttpMethod::GET, "/messages?topic=$aws/rules/telemetry/").second;
        if (!messages.is_array()) return arrived;
        for (const auto& message : messages) {
            const json envelope = json::parse(message.value("payload", ""), nullptr, false);
            const json* bytes = &envelope;
            for (const char* key : {"events", "0", "eventDetail", "event", "lpEventData", "bytes"}) {
                if (bytes->is_array() && std::string(key) == "0" && !bytes->empty()) {
                    bytes = &(*bytes)[0];
                } else if (bytes->is_object() && bytes->contains(key)) {
                    bytes = &(*bytes)[key];
                } else {
                    bytes = nullptr;
                    break;
                }
            }
            const auto data = bytes ? bytes->get<std::vector<uint8_t>>() : std::vector<uint8_t>{};
            ++arrived[std::string(data.begin(), data.end())];
        }
        return arrived;
    }

    // Waits until `count` distinct entries have arrived (20 s at most); every message counts in total.
    std::map<std::string, int> WaitForArrived(size_t count, size_t* total = nullptr) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        std::map<std::string, int> arrived = Arrived();
        while (arrived.size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            arrived = Arrived();
        }
        if (total != nullptr) {
            *total = 0;
            for (const auto& [entry, times] : arrived) *total += times;
        }
        return arrived;
    }

    size_t Taken() const { return Count(ReadText(Log()), "Windows Event: System 506"); }

    std::unique_ptr<cloud::LocalCloud> cloud_;
    shared::http::HttpClient admin_{nullptr, nullptr};
    fs::path home_;
    std::string thing_;
    pid_t pid_ = -1;
    int silent_ = -1;
};

class StopCloudTest : public AgentSandboxTest, public ::testing::WithParamInterface<Case> {
  protected:
    Row SandboxRow() const override { return GetParam().row; }
};

TEST_P(StopCloudTest, TheAgentIsGoneWithinTwoSecondsAndGoesOnAfterARestart) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's agent is an order of magnitude slower: an entry raised as it reaches
    // Processing can come after the stop. The stop's races are the unit tests' to find there.
    GTEST_SKIP() << "a wall-clock table of the whole agent";
#endif
    const Row& row = GetParam().row;
    std::string broker;
    if (row.hold == Hold::kBroker) {
        // Enrolled first, on the cloud's broker.
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to ConnectingToIot")) << ReadText(Log());
        Stop(StopBy::kSignal);
        broker = SilentBroker();
    }
    HoldAndReach(row);
    if (HasFatalFailure()) return;
    const bool past = ReadText(Log()).find(row.goes_on) != std::string::npos;
    std::this_thread::sleep_for(1s);  // one second into the hold
    // Still held: the agent has not gone past the held request.
    if (!past) EXPECT_EQ(ReadText(Log()).find(row.goes_on), std::string::npos) << ReadText(Log());
    const auto took = Stop(GetParam().by);
    const size_t taken = Taken();
    EXPECT_LT(took, kStopBound) << ReadText(Log());
    EXPECT_NE(ReadText(Log()).find("Service has stopped."), std::string::npos) << ReadText(Log());
    // A run that never returns leaves no executor behind.
    EXPECT_TRUE(Executors().empty());
    if (row.hold == Hold::kBroker) {
        ::close(silent_);
        silent_ = -1;
        ReplaceBroker(broker);
    }

    cloud_->ClearFaults();
    cloud_->Services().ClearFaults();
    if (row.hold == Hold::kPlugin) {
        // The collector answers at the next start.
        json telemetry =
            json::parse(ReadText(home_ / "Configuration Files" / "telemetry-module-config.json"));
        telemetry["collectors"][0]["configuration"] = {{"mode", "echo"}, {"gun", kGun}};
        WriteText(home_ / "Configuration Files" / "telemetry-module-config.json", telemetry.dump());
    }
    Start();
    EXPECT_TRUE(WaitForLog(row.goes_on)) << ReadText(Log());
    if (row.entries > 0) {
        // Every entry the agent took before the stop arrives by the restart (the collector answers
        // again), each once; a publish the stop cut arrives twice. Counted once the agent is gone.
        // An entry raised as the agent reaches Processing can come before its subscription listens:
        // it is not the agent's. What counts is what the agent took.
        EXPECT_GT(taken, 0u);
        WaitForArrived(taken);
        Stop(StopBy::kSignal);
        size_t total = 0;
        const auto arrived = WaitForArrived(taken, &total);
        EXPECT_EQ(arrived.size(), taken) << ReadText(Log());
        EXPECT_EQ(total, taken + row.cut_publishes) << ReadText(Log());
    }
}

const Row kRows[] = {
    {"Attestation", Hold::kServices, "attest", "Service state changed to Attestating",
     "Service state changed to AttestatingPoP"},
    {"ProofOfPossession", Hold::kServices, "pop", "Service state changed to AttestatingPoP",
     "Service state changed to Discovery"},
    {"Discovery", Hold::kServices, "discovery", "Service state changed to Discovery",
     "Service state changed to PreEnrollZelko"},
    {"PreEnrollment", Hold::kServices, "challenge", "Service state changed to PreEnrollZelko",
     "Service state changed to EnrollZelko"},
    {"Enrollment", Hold::kServices, "enroll", "Service state changed to EnrollZelko",
     "Service state changed to PollEnrollZelkoStatus"},
    {"EnrollmentPoll", Hold::kServices, "status", "Service state changed to PollEnrollZelkoStatus",
     "Service state changed to GettingIotCreds"},
    {"IotCredentials", Hold::kDevice, "credentials", "Service state changed to GettingIotCreds",
     "Service state changed to ConnectingToIot"},
    {"AgentConfigurationFetch", Hold::kDevice, "shadow-get", "Fetching Remote Config tavragent-config",
     "Service state changed to Processing"},
    {"PublishWithEntriesQueued", Hold::kDevice, "publish", "Service state changed to Processing",
     "Service state changed to Processing", false, 5, false, 1},
    {"InstallJobObjectRead", Hold::kServices, "objects-get",
     "Install component: job-1e-install Downloading the updates...",
     "Install component: job-1e-install Successfully downloaded the updates...", false, 0, true},
    {"InstallJobStatusUpdate", Hold::kDevice, "shadow-update",
     "Install component: job-1e-install Successfully downloaded the updates...",
     "Service state changed to Processing", false, 0, true},
    {"SilentBroker", Hold::kBroker, nullptr, "Service state changed to ConnectingToIot",
     "Service state changed to Processing", true},
    {"EntriesBehindAHeldRefetch", Hold::kRefetch, nullptr, "Service state changed to Processing",
     "Service state changed to Processing", false, 5},
    {"HangingCollectorPlugin", Hold::kPlugin, nullptr, "Service state changed to Processing",
     "Service state changed to Processing", false, 5},
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Row& row : kRows) {
        cases.push_back({row, StopBy::kSignal});
        cases.push_back({row, StopBy::kControl});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Holds, StopCloudTest, ::testing::ValuesIn(Cases()), CaseName);

// A suspend (251) while the collector's plug-in hangs, then a resume (252): the scheduler's work goes
// on through the suspend, and every entry the agent took arrives once, the one whose run hung
// included. Through an executor the resume sends them; a plug-in inside the agent still hangs, and
// the stop keeps what the resume gave it for the next start.
class SuspendCloudTest : public AgentSandboxTest, public ::testing::WithParamInterface<bool> {
  protected:
    Row SandboxRow() const override {
        return {"Suspend",
                Hold::kSuspend,
                nullptr,
                "Service state changed to Processing",
                "Service state changed to Processing",
                false,
                3,
                false,
                0,
                GetParam()};
    }
};

TEST_P(SuspendCloudTest, ASuspendBesideAHangingPluginHoldsNoScheduledWorkAndTheResumeSendsWhatItKept) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const bool in_process = GetParam();
    HoldAndReach(SandboxRow());
    if (HasFatalFailure()) return;
    const std::string fetching = "Fetching Remote Config tavragent-config";
    ASSERT_TRUE(platform::ControlService(kServiceName, 251));
    // The scheduler's thread is past the suspend at once, and its refetches (every second) go on.
    EXPECT_TRUE(WaitForLog("ACM EventCalled 251", 5s)) << ReadText(Log());
    const size_t before = Count(ReadText(Log()), fetching);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (Count(ReadText(Log()), fetching) < before + 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(Count(ReadText(Log()), fetching), before + 2) << ReadText(Log());

    ASSERT_TRUE(platform::ControlService(kServiceName, 252));
    const size_t taken = Taken();
    EXPECT_GE(taken, 1u);
    if (!in_process) {
        EXPECT_EQ(WaitForArrived(taken).size(), taken) << ReadText(Log());
    } else {
        EXPECT_TRUE(WaitForLog("TelemetryModule runs 1 collector runs held at a suspend", 5s))
            << ReadText(Log());
    }
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    EXPECT_TRUE(Executors().empty());

    Start();
    EXPECT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    WaitForArrived(taken);
    Stop(StopBy::kSignal);
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken, &total).size(), taken);
    EXPECT_EQ(total, taken);
}

INSTANTIATE_TEST_SUITE_P(Plugins, SuspendCloudTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InProcess" : "Executor");
                         });

// Runs kept at a stop, replayed by the next start behind publishes the cloud answers late, and the
// agent killed in the middle of that replay: a second restart sends every entry the first start took.
class ReplayCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"Replay",
                Hold::kDevice,
                "publish",
                "Service state changed to Processing",
                "Service state changed to Processing",
                false,
                40};
    }
    void SlowPublishes(int delay_ms) {
        cloud::LocalCloud::Fault fault;
        fault.delayMs = delay_ms;
        fault.remaining = -1;
        cloud_->SetFault("publish", fault);
    }
    size_t Total() {
        size_t total = 0;
        for (const auto& [entry, times] : Arrived()) total += times;
        return total;
    }
    void WaitForTotal(size_t count) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (Total() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    }
};

TEST_F(ReplayCloudTest, AKillInTheMiddleOfAReplayLosesNoEntry) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const Row row = SandboxRow();
    Start();
    ASSERT_TRUE(WaitForLog(row.reached)) << ReadText(Log());
    SlowPublishes(50);
    // An entry raised as the agent reaches Processing can come before its subscription listens, and
    // is then not the agent's: the backlog is raised once one has been taken.
    const auto listening_by = std::chrono::steady_clock::now() + 10s;
    while (Taken() == 0 && std::chrono::steady_clock::now() < listening_by) {
        ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
        std::this_thread::sleep_for(200ms);
    }
    const size_t before = Taken();
    ASSERT_GT(before, 0u) << ReadText(Log());
    for (int i = 0; i < row.entries; ++i)
        ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
    const auto taken_by = std::chrono::steady_clock::now() + 10s;
    while (Taken() < before + row.entries && std::chrono::steady_clock::now() < taken_by)
        std::this_thread::sleep_for(20ms);
    WaitForTotal(3);
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const size_t taken = Taken();
    ASSERT_EQ(taken, before + row.entries) << ReadText(Log());
    const size_t first = Total();
    ASSERT_LT(first, taken - 10) << "too few runs were left to keep";

    // The replay, killed two publishes in.
    SlowPublishes(300);
    Start();
    ASSERT_TRUE(WaitForLog("collector runs kept at the last stop")) << ReadText(Log());
    WaitForTotal(first + 2);
    End();
    const size_t replayed = Total();
    EXPECT_LT(replayed, taken) << "the replay ended before the kill";

    cloud_->ClearFaults();
    Start();
    WaitForArrived(taken);
    Stop(StopBy::kSignal);
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
    // At least once: a publish that the stop or the kill cut may have arrived as well, no more.
    EXPECT_LE(total, taken + 2);
}

// A retry state stored with a wait of a year (written by hand, damaged, or left by a policy since
// shortened) holds the enrolled device back no longer than its policy's own largest delay: the next
// start reaches Processing again at once.
class StoredWaitCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"StoredWait", Hold::kServices, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }
};

TEST_F(StoredWaitCloudTest, AYearStoredForTheCredentialsHoldsTheDeviceNoLongerThanItsPolicy) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    Stop(StopBy::kSignal);

    // In the middle of its retries, asked a moment ago.
    char now[32];
    const std::time_t seconds = std::time(nullptr);
    std::tm fields{};
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S+00:00", ::gmtime_r(&seconds, &fields));
    const fs::path state = home_ / "zelko-plenar-service-state-GettingIotCreds.json";
    WriteText(state, json{{"count", 1},
                          {"ended", false},
                          {"is_maxed_out", false},
                          {"first_call_time", now},
                          {"last_call_time", now},
                          {"last_delay_count", 31'536'000'000}}
                         .dump());
    Start();
    EXPECT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    // The quick policy's largest delay is 100 ms.
    EXPECT_NE(ReadText(Log()).find("GettingIotCreds rate-limited, backing off for: 0h0m0s"),
              std::string::npos)
        << ReadText(Log());
    EXPECT_LE(json::parse(ReadText(state)).value("last_delay_count", int64_t{-1}), 100) << ReadText(state);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
