#pragma once

// A sandbox install of the service program on a local cloud of the test's own, with the means to
// start, stop, suspend and read it as an operator would: its log, the plug-in executors it left
// and what reached the cloud. Each test has its own cloud and system root, so tests run side by side.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

namespace fs = std::filesystem;
using nlohmann::json;
using shared::http::HttpMethod;
using namespace std::chrono_literals;

inline constexpr char kServiceName[] = "zelko-plenar-agent-service";
inline constexpr char kGun[] =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.sandboxEventLogEntry.version.1";
inline constexpr char kPlugin[] = "zelko-collector-test-plugin";
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's build runs the agent a few times slower, and looks for leaks as the process
// exits (over 2 s of a stop on a loaded machine): it looks for misuse, and the plain build holds the
// stop to its 2 s.
inline constexpr auto kStopBound = std::chrono::seconds(6);
#else
inline constexpr auto kStopBound = std::chrono::seconds(2);
#endif

// What holds the agent when it is stopped.
enum class Hold {
    kNothing,   // nothing: the collector answers every entry
    kServices,  // a device-services endpoint (discovery, attestation, enrollment, objects) answers late
    kDevice,    // a device endpoint of the IoT side (credentials, shadows, publish) answers late
    kBroker,    // the broker address is a listener that never answers
    kPlugin,    // the collector plug-in's run never returns
    kRefetch,   // the agent configuration's refetch in Processing (every second here) answers late
    kSuspend,   // as kPlugin, suspended (251) and resumed (252) before the stop; refetch every second
    kRequired,  // the collector is also the required one (220), and its first run never returns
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
    int held_telemetry_teardown_ms = 0;  // the stop's telemetry step is held this long (a test switch)
};

enum class StopBy { kSignal, kControl };

inline void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The built program under the sandbox's name: linked where the build is on the same file system, as a
// copy costs a sanitizer's agent 746 MB a test, which tests side by side make the disk's pace. The
// agent knows its folder by the path it was started from; nothing writes into its program.
inline void LinkOrCopy(const fs::path& built, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(built, to, ec);
    if (ec) fs::copy_file(built, to);
}

class AgentSandboxTest : public zelko::testing::SystemRootTest {
  protected:
    virtual Row SandboxRow() const = 0;

    void SetUp() override {
        SystemRootTest::SetUp();
        cloud::LocalCloud::Settings settings;
        settings.folder = scratch() / "cloud";
        cloud_ = std::make_unique<cloud::LocalCloud>(settings);
        cloud_->Start();
        cloud_started_ = true;
        admin_.IgnoreRunStop();
        home_ = scratch() / "agent";
        fs::create_directories(home_);
        LinkOrCopy(ZELKO_AGENT_PROGRAM, home_ / kServiceName);
        LinkOrCopy(ZELKO_PLUGIN_EXECUTOR, home_ / "zelko-plugin-executor");
        WriteSandbox(SandboxRow());
    }

    void TearDown() override {
        End();
        for (const int executor : Executors()) ::kill(executor, SIGKILL);
        // A cloud that could not start (its SetUp failed) has no services to clear.
        if (cloud_started_) {
            cloud_->ClearFaults();
            cloud_->Services().ClearFaults();
        }
        cloud_.reset();
        if (!preload_folder_.empty()) fs::remove_all(preload_folder_);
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
        json agent = {{"cloud", {{"stack", "dev"}, {"impersonate", true}}},
                      {"log_severity", "D"},
                      {"run_in_background", false},
                      {"run_with_ecoqos", false}};
        if (row.held_telemetry_teardown_ms > 0)
            agent["delay_telemetry_teardown_milli"] = row.held_telemetry_teardown_ms;
        WriteText(config / "zelko-plenar-agent-config.json", agent.dump());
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
        // its first run only, for a suspend or when it is the required collector too).
        json configuration = {{"mode", "echo"}, {"gun", kGun}};
        if (row.hold == Hold::kPlugin)
            configuration = {{"mode", "hang"}, {"ready", (scratch() / "hanging").string()}};
        if (row.hold == Hold::kSuspend || row.hold == Hold::kRequired) configuration = HangOnce();
        json events = {{{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 0}}};
        if (row.hold == Hold::kRequired)
            events.push_back({{"dwControl", 220}, {"dwEventType", 0}, {"dwChannel", 0}});
        json telemetry = {{"pluginsFolder", "%programdata%/Zelko/Telemetry/collectors"},
                          {"collectors",
                           {{{"name", kPlugin},
                             {"version", ">=1.0.0"},
                             {"configuration", configuration},
                             {"events", events}}}}};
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
        std::vector<std::string> replaced = {"ZELKO_CLOUD_CA_FILE=", "ZELKO_AGENT_FOLDER="};
        if (!preload_.empty()) {
            env_texts.push_back("LD_PRELOAD=" + preload_.string());
            // Thread creations fail while the file exists, as many as the number in it.
            if (!fault_file_.empty()) env_texts.push_back("ZELKO_THREAD_FAULT_FILE=" + fault_file_.string());
            // The sanitizer's runtime is no longer the first library then.
            const char* asan = std::getenv("ASAN_OPTIONS");
            env_texts.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                ":verify_asan_link_order=0");
            replaced.insert(replaced.end(), {"LD_PRELOAD=", "ZELKO_THREAD_FAULT_FILE=", "ASAN_OPTIONS="});
        }
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string text = *e;
            bool keep = true;
            for (const auto& name : replaced) keep = keep && !text.starts_with(name);
            if (keep) env_texts.push_back(text);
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

    // Waits for the agent to end on its own (10 s at most, then it is killed): its wait status, or -1.
    int WaitForEnd() {
        int status = -1;
        const bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
        if (!ended) {
            End();
            return -1;
        }
        pid_ = -1;
        return status;
    }

    // The agents started from here on can be made to fail their thread creations. The loader splits
    // LD_PRELOAD at spaces and colons, which a checkout's path may hold: the library goes by a copy
    // in a folder whose path holds neither.
    void PreloadThreadFaults(const fs::path& library = ZELKO_THREAD_FAULT_MODULE) {
        fault_file_ = scratch() / "thread-fault";
        Preload(library);
    }
    // The agents started from here on preload the library.
    void Preload(const fs::path& library) {
        fs::path folder = scratch();
        if (folder.string().find_first_of(" \t\n:") != std::string::npos) {
            if (preload_folder_.empty()) {
                std::string pattern = "/tmp/zelko-preload-XXXXXX";
                ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
                preload_folder_ = pattern;
            }
            folder = preload_folder_;
        }
        preload_ = folder / library.filename();
        fs::copy_file(library, preload_, fs::copy_options::overwrite_existing);
    }
    // The next `count` thread creations of the agent (running or started next) fail, of that purpose
    // only when one is given (see testing/thread_fault); the file is gone once they have.
    void FailThreadCreations(int count, const std::string& purpose = "") {
        ASSERT_FALSE(fault_file_.empty());
        WriteText(fault_file_, std::to_string(count) + (purpose.empty() ? "" : " " + purpose));
    }
    bool ThreadFaultsTaken() const { return !fs::exists(fault_file_); }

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
        if (row.entries == 0) return;
        ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
        if (row.hold == Hold::kPlugin || row.hold == Hold::kSuspend) {
            // The first entry's run holds the worker in its plug-in; the rest queue behind it.
            EXPECT_TRUE(WaitUntil([&] { return fs::exists(scratch() / "hanging"); }, 10s)) << ReadText(Log());
        }
        RaiseTaken(row.entries);
    }

    // Starts the agent and waits until it is in Processing and takes entries of its event log.
    void StartListening(std::chrono::seconds processing_within = std::chrono::seconds(30)) {
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing", processing_within)) << ReadText(Log());
        ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    }

    // As StartListening, for a log without its debug lines: entries are raised one at a time until
    // one reaches the cloud.
    void StartListeningByCloud(std::chrono::seconds processing_within = std::chrono::seconds(30)) {
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing", processing_within)) << ReadText(Log());
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            const size_t seen = cloud_->Messages("$aws/rules/telemetry/").size();
            ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
            if (WaitUntil([&] { return cloud_->Messages("$aws/rules/telemetry/").size() > seen; }, 500ms))
                return;
        }
        FAIL() << "no entry reached the cloud\n" << ReadText(Log());
    }

    // The agent's event-log subscription listens to entries raised after it opened only, and opens as
    // the agent reaches Processing: entries are raised one at a time until one is taken. What the
    // agent has taken then (at least that one).
    size_t RaiseUntilListening() {
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            const size_t seen = Taken();
            if (!platform::SendServiceRequest(kServiceName, "eventlog raise System 506")) return 0;
            if (WaitUntil([&] { return Taken() > seen; }, 500ms)) return Taken();
        }
        return 0;
    }

    // Raises `count` entries while the subscription listens: the agent takes every one of them, as
    // an operator sees in its log.
    void RaiseTaken(int count) {
        const size_t before = Taken();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
        EXPECT_TRUE(WaitUntil([&] { return Taken() >= before + count; }, 10s))
            << Taken() - before << " of " << count << " entries taken\n"
            << ReadText(Log());
    }

    // No executor of this agent outlives it: an idle one ends once it reads the agent's end, which
    // takes a moment on a loaded machine.
    bool ExecutorsGone() const {
        return WaitUntil([&] { return Executors().empty(); }, std::chrono::seconds(2));
    }

    // Polls the other process's traces until `done` holds; whether it did within `limit`.
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The plug-in's hang on its first run only (later runs answer as echo does).
    json HangOnce() const {
        return {{"mode", "hang"},
                {"ready", (scratch() / "hanging").string()},
                {"once", (scratch() / "hung-once").string()},
                {"gun", kGun}};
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

    // The event-log entry a telemetry message carries (its record, which the collector's answer
    // echoes); empty when it carries none.
    static std::string EntryOf(const std::string& payload) {
        const json envelope = json::parse(payload, nullptr, false);
        const json* bytes = &envelope;
        for (const char* key : {"events", "0", "eventDetail", "event", "lpEventData", "bytes"}) {
            if (bytes->is_array() && std::string(key) == "0" && !bytes->empty()) {
                bytes = &(*bytes)[0];
            } else if (bytes->is_object() && bytes->contains(key)) {
                bytes = &(*bytes)[key];
            } else {
                return {};
            }
        }
        const auto data = bytes->get<std::vector<uint8_t>>();
        return std::string(data.begin(), data.end());
    }

    // The entries that reached the cloud, each with the number of times it arrived (an entry is told
    // by its event-log record, which the collector's answer carries).
    std::map<std::string, int> Arrived() {
        std::map<std::string, int> arrived;
        const json messages = Admin(HttpMethod::GET, "/messages?topic=$aws/rules/telemetry/").second;
        if (!messages.is_array()) return arrived;
        for (const auto& message : messages) ++arrived[EntryOf(message.value("payload", ""))];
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

    // Every message that reached the cloud, an entry sent twice counted twice.
    static size_t Sum(const std::map<std::string, int>& arrived) {
        size_t total = 0;
        for (const auto& [entry, times] : arrived) total += times;
        return total;
    }
    size_t Total() { return Sum(Arrived()); }
    void WaitForTotal(size_t count) {
        WaitUntil([&] { return Total() >= count; }, 20s);
    }

    // The agent started on a cloud that answers at once (past the log text `settled`, when given)
    // sends what it kept, and once it is stopped each of the `taken` entries has arrived exactly once.
    void ExpectEachArrivesOnceAfterAStart(size_t taken, const char* settled = nullptr) {
        cloud_->ClearFaults();
        Start();
        if (settled != nullptr) {
            ASSERT_TRUE(WaitForLog(settled)) << ReadText(Log());
        }
        WaitForArrived(taken);
        Stop(StopBy::kSignal);
        size_t total = 0;
        EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
        EXPECT_EQ(total, taken) << ReadText(Log());
    }

    // Every publish answered `delay_ms` late until the faults are cleared.
    void SlowPublishes(int delay_ms) {
        cloud::LocalCloud::Fault fault;
        fault.delayMs = delay_ms;
        fault.remaining = -1;
        cloud_->SetFault("publish", fault);
    }

    // The records of publishes that failed, kept for the resend walk.
    size_t ResendRecords() const {
        const fs::path folder = root() / "ProgramData/Zelko/Zelko Plenar Agent/Resend";
        size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.is_regular_file(ec) && !entry.path().filename().string().starts_with(".staging_"))
                ++count;
        }
        return count;
    }

    std::unique_ptr<cloud::LocalCloud> cloud_;
    shared::http::HttpClient admin_{nullptr, nullptr};
    fs::path home_;
    std::string thing_;
    pid_t pid_ = -1;
    int silent_ = -1;
    bool cloud_started_ = false;
    fs::path fault_file_;      // with a path, the agent is started with thread creations that can fail
    fs::path preload_;         // the copy of the library the agent preloads (thread faults, a test's)
    fs::path preload_folder_;  // a folder of its own for that copy, when the scratch's path cannot hold it
};

}  // namespace zelko::plenar::agent::test
