// The states of a connected device in virtual time: credentials, connection, the consent wait,
// the required collectors' first run, steady processing and the closing work of Stopping.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "consent/consent.h"
#include "consent/consent_bridge.h"
#include "consent/consent_manager.h"
#include "foundation/error_conversion.h"
#include "outside/iot/iot_errors.h"
#include "platform/event_log.h"
#include "platform/paths.h"
#include "platform/process_modules.h"
#include "service/tests/connected_fixture.h"
#include "telemetry/windows_event_subscription.h"
#include "testing/scripted_http_client.h"

namespace zelko::plenar::agent::connected_test {
namespace {

using logging::debug;
using logging::error;
using logging::info;
using logging::warning;

// Suffix the service appends to a failure line when the error's cause is the lack of a thread.
// Both failure tables count it: one occurrence for a no_thread row and none for any other row.
constexpr char kNoThreadCause[] = "; cause: no thread for the IoT connection";

// The errors of an IoT connection whose threads the system could not give, as the device makes them.
Error NoDispatcherThread() {
    // Builds a std::system_error with errc::resource_unavailable_try_again whose message carries
    // shared::iot::kNoThreadCreated, then converts it under the "GetCredentials" label. The
    // credential table expects it to back off like "no creds found". The connection table expects
    // it to send the service back to GettingIotCreds.
    return error::ErrorFromException(std::make_exception_ptr(std::system_error(
                                         std::make_error_code(std::errc::resource_unavailable_try_again),
                                         "Cannot start the connection's dispatcher thread: " +
                                             std::string(shared::iot::kNoThreadCreated))),
                                     "GetCredentials");
}
// Builds a connection error in the MQTT client family with the socket-closed constant and the same
// no-thread text. The connection table expects it to be handled like an AWS HTTP error: a 13 s
// back-off that stays in ConnectingToIot.
Error NoNetworkThread() {
    return shared::iot::MakeConnectionError(
        shared::iot::ConnectionFamily::MqttClientAwsErrors, 14, shared::iot::kAwsSocketClosed,
        "Cannot start the connection's network thread: " + std::string(shared::iot::kNoThreadCreated),
        "IoTDevice::Connect");
}

// Agent configuration shadow with conn set to "pers_mq" and an empty rjs list. Once it is applied,
// the first test expects keepConnection to be true.
constexpr char kAgentDocument[] =
    R"({"version": 2, "state": {"desired": {"data": {"config": {"conn": "pers_mq", "rjs": []}}}}})";

// ---- GettingIotCreds ----

TEST_F(ConnectedTest, CredentialsFetchTheAgentConfigurationAnnounceThemAndConnect) {
    // The shadow is set before entering, so the fetch that GettingIotCreds.OnEnter runs reads this
    // document.
    connectivity->SetShadow(kAgentDocument);
    // Raising the reset flag before entry lets the test check that the credential reset is called
    // with true and that the flag is cleared afterwards.
    ConnectedRoadPeer(service->Connected()).reset_iot_device() = true;
    Enter(service->GettingIotCreds);

    EXPECT_EQ(service->credential_resets, std::vector<bool>{true});
    EXPECT_FALSE(service->Connected().ResetIotDevice());
    ASSERT_TRUE(service->RemoteConfigurations().AgentConfigStates());
    EXPECT_EQ(service->RemoteConfigurations().AgentConfigStates()->fetch_task.name, "tavragent-config_fetch");
    EXPECT_EQ(connectivity->GetShadowCalls(), 1);
    EXPECT_TRUE(log.Contains(info, "GettingIotCreds.OnEnter fetch called."));
    // The document was applied: persistent connection, then the connection and the required
    // collectors; 430 goes out right after the fetch.
    EXPECT_TRUE(connectivity->keepConnection);
    EXPECT_EQ(service->connects, 1);
    EXPECT_EQ(State(), "RequiredOnStarting");
    // The order matters: 430 is sent right after the fetch and before 220, which
    // RequiredOnStarting sends once the connection is made.
    EXPECT_EQ(service->Controls(), (std::vector<uint32_t>{430, 220}));
    EXPECT_TRUE(log.Contains(info, "Fetch will rerun in 0h0m17s0ms"));

    // Each success replaces the tasks: the old chain ends.
    auto first = std::weak_ptr(service->RemoteConfigurations().AgentConfigStates());
    Place("GettingIotCreds");
    // OnEnter is run directly on the worker after placing the state, which stands for a second
    // successful credential run.
    OnWorker([this] { service->GettingIotCreds.OnEnter(); });
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(connectivity->GetShadowCalls(), 2);
}

TEST_F(ConnectedTest, CredentialsWaitFiveMinutesOfflineWithoutTheNetworkQueue) {
    // With the network reported as disconnected, the state neither fetches nor joins the network
    // wait queue. It reruns itself on a five-minute timer instead.
    platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityDisconnected);
    connectivity->SetShadow(kAgentDocument);
    Enter(service->GettingIotCreds);
    EXPECT_TRUE(service->credential_resets.empty());
    EXPECT_TRUE(service->_network_wait_queue.empty());
    EXPECT_EQ(log.Count(info, "GettingIotCreds waiting for network. Will rerun in 0h5m0s0ms"), 1);
    // One tick short of five minutes the rerun has not happened. The single extra tick triggers
    // it, so the timer fires exactly at 5 * kMinute.
    Advance(5 * kMinute - 1);
    EXPECT_EQ(log.Count(info, "GettingIotCreds waiting for network."), 1);
    Advance(1);
    EXPECT_EQ(log.Count(info, "GettingIotCreds waiting for network."), 2);
    // The network comes back before the third run, which falls at ten minutes and so performs the
    // credential reset exactly once.
    platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityIpv4Internet);
    Advance(5 * kMinute);
    EXPECT_EQ(service->credential_resets.size(), 1u);
}

// Each row gives a first credential error, the log line it must produce, the delay in seconds
// matching that line (kIot 7 s, kLocal 13 s, kDiscovery 11 s as the lines show) and the state once
// the delay ends. reset_enrollment marks the rows that also require reenrollment and a forced
// discovery query.
TEST_F(ConnectedTest, CredentialFailuresBackOffByTheirRows) {
    const struct {
        const char* what;
        Error error;
        const char* line;
        int seconds;        // 0: no timed retry
        const char* after;  // state after the delay
        bool reset_enrollment;
        bool no_thread = false;  // the line names the want of a thread as the cause
    } rows[] = {
        {"rate-limited", Err("HttpStatusCode", 429),
         "GettingIotCreds rate-limited, backing off for: 0h0m7s0ms  error: ", kIot, "GettingIotCreds", false},
        {"slow", Err("CURLcode", 28), "GettingIotCreds rate-limited, backing off for: 0h0m7s0ms", kIot,
         "GettingIotCreds", false},
        {"proxy", Err("HttpStatusCode", 407, "proxy refused"),
         "GettingIotCreds Aws Http error, backing off for: 0h0m13s0ms", kLocal, "GettingIotCreds", false},
        {"iot http", Err("IotHttpError", 403), "GettingIotCreds Aws Http error, backing off for: 0h0m13s0ms",
         kLocal, "GettingIotCreds", false},
        {"tls", Err("IotDeviceErrors", 2, "TLS handshake failed"),
         "GettingIotCreds failed on certificate, Discovery in: 0h0m11s0ms  error: ", kDiscovery, "Discovery",
         true},
        {"other", Err("IotDeviceErrors", 3, "no credentials"),
         "GettingIotCreds failed, no creds found, backing off for: 0h0m7s0ms  error: ", kIot,
         "GettingIotCreds", false},
        {"no dispatcher thread", NoDispatcherThread(),
         "GettingIotCreds failed, no creds found, backing off for: 0h0m7s0ms  error: ", kIot,
         "GettingIotCreds", false, true},
    };
    // Every row gets a fresh service, so results, counters and timers from the previous row cannot
    // leak into this one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MakeService();
        // This local capture shadows the fixture's log, so each row's counts start from zero.
        zelko::testing::LogCapture log;
        // Results are consumed one per attempt. The row's error comes first. The generic "no creds
        // found" error answers the retry, so a retrying row fails again and stays in
        // GettingIotCreds.
        service->credential_results = {row.error, Err("IotDeviceErrors", 3, "again")};
        Enter(service->GettingIotCreds);
        EXPECT_TRUE(log.Contains(info, row.line));
        EXPECT_EQ(log.Count(info, kNoThreadCause), row.no_thread ? 1 : 0);
        EXPECT_EQ(service->enrollment_resets, row.reset_enrollment ? 1 : 0);
        EXPECT_EQ(service->Enrollment().ReenrollRequired(), row.reset_enrollment);
        EXPECT_EQ(service->Enrollment().ForceDiscoveryQuery(), row.reset_enrollment);
        // One tick before the delay only the first attempt has run. For example, the "slow" row's
        // curl code backs off 7 s, so the retry has not run at 7 * kSecond - 1.
        Advance(row.seconds * kSecond - 1);
        EXPECT_EQ(service->credential_resets.size(), 1u);
        Advance(1);
        EXPECT_EQ(State(), row.after);
        // The TLS row moves to Discovery instead of retrying, so its credential count stays at 1.
        // Every other row has made its second attempt.
        EXPECT_EQ(service->credential_resets.size(), row.reset_enrollment ? 1u : 2u);
    }

    // Without the network the work waits for it.
    MakeService();
    // With the network present, this curl error is not given a timed retry. The attempt is parked
    // in the network wait queue until OnNetworkConnected drains it.
    service->credential_results = {Err("CURLcode", 6)};
    Enter(service->GettingIotCreds);
    ASSERT_EQ(service->_network_wait_queue.size(), 1u);
    // Running the connectivity handler on the worker replays the queued credential attempt,
    // bringing the reset count to two.
    OnWorker([this] { service->OnNetworkConnected(); });
    EXPECT_EQ(service->credential_resets.size(), 2u);
}

// ---- ConnectingToIot ----

TEST_F(ConnectedTest, ConnectionChoosesTheRunningStateAndResubscribesTopicsOnOtherDevices) {
    // A configuration with a topic and one without, as the agent configuration made them.
    auto add = [this](const std::string& name, const std::string& topic) {
        // Only the name and topic vary between the two configurations. Follow registers the states
        // under that name, where ConnectingToIot looks for topics to resubscribe.
        auto remote = config::RemoteConfig::Create(name, name, connectivity, topic, false, nullptr,
                                                   nlohmann::ordered_json::object(), scratch(), "RemoteConfigs");
        auto states = std::make_shared<RemoteConfigStates>();
        states->Init(&service->RemoteConfigurations(), remote, nullptr);
        service->RemoteConfigurations().Follow(name, states);
    };
    add("with-topic", "$aws/things/SNR0001/shadow/name/with-topic/update/accepted");
    add("without-topic", "");

    // An unconfirmed connection skips resubscription but still moves on. It also installs the
    // interruption callback, with the service as its context, on the connection module.
    connectivity->SetConnected(false);
    Enter(service->ConnectingToIot);
    EXPECT_EQ(connectivity->SubCalls(), 0);  // not confirmed: no resubscription, but on it goes
    EXPECT_EQ(State(), "RequiredOnStarting");
    EXPECT_EQ(service->_modules.conn_module->callbackContext, service.get());
    EXPECT_EQ(service->_modules.conn_module->interruptCallback, &Service::NotifyAgentOnConnectionInterruptCallback);

    // A confirmed connection with the required collectors already done resubscribes, then goes
    // straight to Processing. Only the configuration with a non-empty topic is subscribed, hence
    // one call.
    connectivity->SetConnected(true);
    service->_required_on_start_done = true;
    Place("GettingIotCreds");
    Enter(service->ConnectingToIot);
    EXPECT_EQ(connectivity->SubCalls(), 1);
    EXPECT_TRUE(connectivity->IsSubscribed("$aws/things/SNR0001/shadow/name/with-topic/update/accepted", "with-topic"));
    EXPECT_EQ(State(), "Processing");
}

TEST_F(ConnectedTest, ConnectionOnASubscriptionDeviceWaitsForConsent) {
    // With no consent bridge module on a subscription device, ConnectingToIot waits in
    // UpdatingConsent and subscribes nothing.
    connectivity->isSubscriptionDevice = true;
    Enter(service->ConnectingToIot);  // no bridge: no consent yet
    EXPECT_EQ(State(), "UpdatingConsent");
    EXPECT_EQ(connectivity->SubCalls(), 0);

    // A consent persisted before: on to the required collectors, or past them once they ran.
    const auto config_path = scratch() / "consent-bridge-module-config.json";
    // Bridge configuration with a single stack, "dev", pointing at the scripted host.
    // ConsentBridgeModule reads it by that stack name.
    Utils::SaveJsonFile(config_path, {{"stacks", {{"dev", {{"host", "https://consent.test/"}}}}}});
    // Registry values that make the persisted consent valid, so the bridge can skip
    // UpdatingConsent.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"AllowSupport", "Accepted"}, {kConsentProgressValue, "2026-12-10T18:00:00Z"}}) {
        ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, name, value);
    }
    // The done flag chooses between the required collectors and Processing once consent is valid.
    for (const bool done : {false, true}) {
        MakeService();
        connectivity->isSubscriptionDevice = true;
        service->_modules.consent_bridge_module = std::make_shared<ConsentBridgeModule>(
            "dev", config_path, device, std::make_shared<zelko::testing::ScriptedHttpClient>());
        service->_required_on_start_done = done;
        Enter(service->ConnectingToIot);
        EXPECT_EQ(State(), done ? "Processing" : "RequiredOnStarting");
    }
}

// A consent changed on the device once the consent is valid reaches the consent service from the
// running states, at the consent module's own interval, while the agent runs.
TEST_F(ConnectedTest, ConsentChangedOnTheDeviceIsUploadedAtTheModulesInterval) {
    const auto config_path = scratch() / "consent-bridge-module-config.json";
    // upload_local_wait_min sets the ten-minute interval at which the module checks for local
    // consent changes to upload.
    Utils::SaveJsonFile(config_path,
                        {{"stacks", {{"dev", {{"host", "https://consent.test/"}, {"upload_local_wait_min", 10}}}}}});
    // The stored uploaded value "1100" corresponds to both purposes accepted. After marketing is
    // rejected and uploaded, the test expects it to read "1200".
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"AllowSupport", "Accepted"},
             {"AllowMarketing", "Accepted"},
             {kConsentProgressValue, "2026-12-10T18:00:00Z"},
             {kUploadedHashValue, "1100"}}) {
        ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, name, value);
    }
    // The consent service: support and marketing, marketing as the device last set it.
    std::string marketing = "OptedIn";
    std::vector<std::string> updates;
    // A POST is answered with the purpose list. Any other request is treated as an update: its URL
    // is recorded, and an OptedOut state in it flips marketing.
    auto http = std::make_shared<zelko::testing::ScriptedHttpClient>([&](const shared::http::HttpRequest& request) {
        if (request.GetMethod() == shared::http::HttpMethod::POST) {
            const json purposes = json::array(
                {{{"resourceId", "r1"}, {"purposeId", "prodsupport.device.telemetry.unmanaged.-.ps"}, {"state", "OptedIn"}},
                 {{"resourceId", "r2"}, {"purposeId", "advertising.device.telemetry.unmanaged.-.ps"}, {"state", marketing}}});
            return zelko::testing::ScriptedHttpClient::Answer{200, purposes.dump(), {}};
        }
        updates.push_back(request.GetUrl());
        marketing = request.GetUrl().find("state=OptedOut") != std::string::npos ? "OptedOut" : "OptedIn";
        return zelko::testing::ScriptedHttpClient::Answer{200, R"({"consents": [{"resourceId": "r2"}]})", {}};
    });
    connectivity->isSubscriptionDevice = true;
    const auto consent = std::make_shared<ConsentBridgeModule>("dev", config_path, device, http);
    service->_modules.consent_bridge_module = consent;
    ASSERT_TRUE(consent->IsConsentValid());
    service->_required_on_start_done = true;
    Enter(service->ConnectingToIot);
    ASSERT_EQ(State(), "Processing");

    // The check runs on the module's own thread: each step waits for it.
    auto advance = [&](int64_t ticks) {
        Advance(ticks);
        ASSERT_TRUE(consent->WaitForUploadCheck(std::chrono::seconds(5)));
    };
    ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, "AllowMarketing",
                                        "Rejected");
    // The change is not uploaded at exactly ten minutes. The next tick runs the first check, which
    // sends one update for r2.
    advance(10 * kMinute);
    EXPECT_TRUE(updates.empty());
    advance(1);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_NE(updates[0].find("resourceId=r2&state=OptedOut"), std::string::npos) << updates[0];
    EXPECT_EQ(ConsentManager::ReadRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey,
                                                 kUploadedHashValue),
              "1200");
    // Nothing changed since: the next checks send nothing, and they go on.
    for (int check = 0; check < 3; ++check) advance(10 * kMinute + 1);
    EXPECT_EQ(updates.size(), 1u);
    ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, "AllowMarketing",
                                        "Accepted");
    advance(10 * kMinute + 1);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_NE(updates[1].find("resourceId=r2&state=OptedIn"), std::string::npos) << updates[1];
    // Zero outstanding means every request the module made was answered by the script.
    EXPECT_EQ(http->Outstanding(), 0);
}

// The upload check waits on the consent service off the scheduler's worker: a service that does not
// answer holds none of the work scheduled behind the check.
TEST_F(ConnectedTest, AnUploadCheckWaitingOnASilentConsentServiceHoldsNoScheduledWork) {
    const auto config_path = scratch() / "consent-bridge-module-config.json";
    Utils::SaveJsonFile(
        config_path,
        {{"stacks", {{"dev", {{"host", "https://consent.test/"}, {"upload_local_wait_min", 10}}}}}});
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"AllowSupport", "Accepted"},
                                                          {kConsentProgressValue, "2026-12-10T18:00:00Z"},
                                                          {kUploadedHashValue, "1000"}}) {
        // A stored value of "1000" with only support accepted. The rejection written below gives
        // the first check a change to query about.
        ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, name, value);
    }
    // The service takes the query and answers only once released (or after 3 s).
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, released = false, answered = false;
    auto http = std::make_shared<zelko::testing::ScriptedHttpClient>([&](const shared::http::HttpRequest&) {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(3), [&] { return released; });
        answered = true;
        changed.notify_all();
        return zelko::testing::ScriptedHttpClient::Answer{200, "[]", {}};
    });
    connectivity->isSubscriptionDevice = true;
    service->_modules.consent_bridge_module =
        std::make_shared<ConsentBridgeModule>("dev", config_path, device, http);
    service->_required_on_start_done = true;
    Enter(service->ConnectingToIot);
    ASSERT_EQ(State(), "Processing");
    ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, "AllowMarketing",
                                        "Rejected");
    bool later_work = false;
    // Work posted on the worker for just after the check's due time. It can only run if the
    // blocked check does not occupy the worker.
    OnWorker([&] { service->PostAfter(10 * kMinute + 2, [&] { later_work = true; }); });

    // Real time is measured around the virtual advance. Finishing in under a second, while the
    // handler may block for 3 s, shows the scheduler did not wait on the query.
    const auto start = std::chrono::steady_clock::now();
    Advance(10 * kMinute + 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(later_work);
    std::unique_lock lock(mutex);
    // The query must have been made yet still be unanswered. Setting released then lets the
    // handler return before its 3 s limit.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return asked; }));
    EXPECT_FALSE(answered);
    released = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return answered; }));
}

// Each row has the same shape as the credential table, without enrollment. Rows whose after state
// is GettingIotCreds must also reset the IoT device.
TEST_F(ConnectedTest, ConnectionFailuresBackOffByTheirRows) {
    const struct {
        const char* what;
        Error error;
        const char* line;
        int seconds;
        const char* after;
        bool no_thread = false;  // the line names the want of a thread as the cause
    } rows[] = {
        {"rate-limited", Err("HttpStatusCode", 503),
         "ConnectingToIot rate-limited, backing off for: 0h0m7s0ms  error: ", kIot, "ConnectingToIot"},
        {"bad request", Err("HttpStatusCode", 400),
         "ConnectingToIot rate-limited, backing off for: 0h0m7s0ms", kIot, "ConnectingToIot"},
        {"aws connection", Err("MqttConnectionErrors", 5, "AWS_IO_SOCKET_TIMEOUT"),
         "ConnectingToIot AWS Http error, backing off for: 0h0m13s0ms", kLocal, "ConnectingToIot"},
        {"proxy", Err("IotDeviceErrors", 9, "proxy - refused"),
         "ConnectingToIot AWS Http error, backing off for: 0h0m13s0ms", kLocal, "ConnectingToIot"},
        {"other", Err("IotDeviceErrors", 1, "refused"),
         "ConnectingToIot failed, update credentials in: 0h0m7s0ms  error: ", kIot, "GettingIotCreds"},
        {"no network thread", NoNetworkThread(),
         "ConnectingToIot AWS Http error, backing off for: 0h0m13s0ms", kLocal, "ConnectingToIot", true},
        {"no dispatcher thread", NoDispatcherThread(),
         "ConnectingToIot failed, update credentials in: 0h0m7s0ms  error: ", kIot, "GettingIotCreds", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MakeService();
        zelko::testing::LogCapture log;
        // The second connect result keeps a retrying row failing. The credential result "stay"
        // keeps rows that move to GettingIotCreds there, so the state can be checked.
        service->connect_results = {row.error, Err("IotDeviceErrors", 3, "x")};
        service->credential_results = {Err("IotDeviceErrors", 3, "stay")};
        Enter(service->ConnectingToIot);
        EXPECT_TRUE(log.Contains(info, row.line));
        EXPECT_EQ(log.Count(info, kNoThreadCause), row.no_thread ? 1 : 0);
        // For example, the "bad request" row (400) is classed as rate-limited, so at 7 s minus a
        // tick only the first connect has run.
        Advance(row.seconds * kSecond - 1);
        EXPECT_EQ(service->connects, 1);
        Advance(1);
        EXPECT_EQ(State(), row.after);
        // A row that falls back to credentials must reset them with the reset flag set. Every
        // other row makes its second connect instead.
        if (std::string(row.after) == "GettingIotCreds") {
            EXPECT_EQ(service->credential_resets, std::vector<bool>{true});
        } else {
            EXPECT_EQ(service->connects, 2);
        }
    }

    // A failure whose body runs after the state was left still asks for a new IoT device.
    MakeService();
    service->connect_results = {Err("IotDeviceErrors", 1, "refused")};
    Enter(service->ConnectingToIot);
    // The state is left before the delayed failure runs. The service stays in Processing, but the
    // delayed body still sets ResetIotDevice.
    Place("Processing");
    Advance(kIot * kSecond);
    EXPECT_EQ(State(), "Processing");
    EXPECT_TRUE(service->Connected().ResetIotDevice());

    // Without the network it waits for it.
    MakeService();
    // A curl failure while the network is up is parked in the network wait queue, as with
    // credentials.
    service->connect_results = {Err("CURLcode", 7)};
    Enter(service->ConnectingToIot);
    EXPECT_EQ(service->_network_wait_queue.size(), 1u);
    // With the network down at entry, no connect is attempted at all. The attempt resumes only
    // when OnNetworkConnected runs on the worker.
    platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityDisconnected);
    MakeService();
    Enter(service->ConnectingToIot);
    EXPECT_EQ(service->connects, 0);
    EXPECT_TRUE(log.Contains(info, "ConnectingToIot will run once the internet connection is back"));
    platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityIpv4Internet);
    OnWorker([this] { service->OnNetworkConnected(); });
    EXPECT_EQ(service->connects, 1);
}

TEST_F(ConnectedTest, PerformanceCollectionIsScheduledByTheFirstOnlineConnectionOnly) {
    int runs = 0;
    // Perform is replaced with a counter so the scheduled collection can be counted without doing
    // any real work.
    service->Feedback().CollectPerformance().Perform = [&runs] { ++runs; };
    service->_collect_perf = true;
    Enter(service->ConnectingToIot);
    EXPECT_TRUE(log.Contains(info, "CollectPerformance process will run in 0h0m29s0ms"));
    // A second entry from GettingIotCreds is not the first online connection, so it schedules
    // nothing more. After kPerf seconds the collection has run once and its schedule line appears
    // once.
    Place("GettingIotCreds");
    Enter(service->ConnectingToIot);
    Advance(kPerf * kSecond);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(log.Count(info, "CollectPerformance process will run in"), 1);
}

// ---- UpdatingConsent, with the real consent bridge over a scripted consent service ----

TEST_F(ConnectedTest, ConsentIsRetriedAfter30Then45Then60Seconds) {
    const auto config_path = scratch() / "consent-bridge-module-config.json";
    // first_time_wait_ms of 0 makes the first download start on entry. This lets downloads count
    // attempts 1:1 with entries.
    Utils::SaveJsonFile(config_path,
                        {{"stacks", {{"dev", {{"host", "https://consent.test/"}, {"first_time_wait_ms", 0}}}}}});
    // The first two downloads return an empty list, which leaves the consent invalid. The third
    // returns an opted-in support purpose, which makes it valid.
    int downloads = 0;
    auto http = std::make_shared<zelko::testing::ScriptedHttpClient>(
        [&downloads](const shared::http::HttpRequest&) {
            ++downloads;
            if (downloads < 3) return zelko::testing::ScriptedHttpClient::Answer{200, "[]", {}};
            const json purposes = json::array({{{"resourceId", "r1"},
                                                {"purposeId", "prodsupport.device.telemetry.unmanaged.-.ps"},
                                                {"state", "OptedIn"},
                                                {"tenantId", "t"},
                                                {"dateTime", "2026-12-10T18:00:00Z"}}});
            return zelko::testing::ScriptedHttpClient::Answer{200, purposes.dump(), {}};
        });
    service->_modules.consent_bridge_module = std::make_shared<ConsentBridgeModule>("dev", config_path, device, http);
    ASSERT_FALSE(service->_modules.consent_bridge_module->IsConsentValid());

    Enter(service->UpdatingConsent);
    EXPECT_EQ(downloads, 1);
    EXPECT_TRUE(log.Contains(error, "Invalid Consent"));
    EXPECT_TRUE(log.Contains(debug, "Queuing UpdatingConsent.OnEnter to 30000"));
    // The retry delays grow: the first retry falls at 30 s and the second 45 s later. The second
    // retry succeeds and moves the service to RequiredOnStarting.
    Advance(30 * kSecond - 1);
    EXPECT_EQ(downloads, 1);
    Advance(1);
    EXPECT_EQ(downloads, 2);
    EXPECT_TRUE(log.Contains(info, "Retrying Consent..."));
    Advance(45 * kSecond - 1);
    EXPECT_EQ(downloads, 2);
    Advance(1);
    EXPECT_EQ(downloads, 3);
    EXPECT_TRUE(log.Contains(info, "Updating Consent successful"));
    EXPECT_EQ(State(), "RequiredOnStarting");
    EXPECT_EQ(http->Outstanding(), 0);

    // A later return in the same process starts at 60 s, and stays there.
    service->_modules.consent_bridge_module.reset();
    Place("UpdatingConsent");
    OnWorker([this] { service->UpdatingConsent.OnEnter(); });
    EXPECT_TRUE(log.Contains(debug, "Queuing UpdatingConsent.OnEnter to 60000"));
    Advance(60 * kSecond);
    EXPECT_EQ(log.Count(debug, "Queuing UpdatingConsent.OnEnter to 60000"), 2);

    // Once the stop has begun the state does nothing after its entry line.
    service->_stopping = true;
    // Count also matches the exit line, so exits are subtracted to count bare entry lines. After
    // the stop begins, the next timed entry adds one entry line and no exit line.
    const int exits = log.Count(info, "UpdatingConsent.OnEnter exiting.");
    const int entries = log.Count(info, "UpdatingConsent.OnEnter") - exits;
    Advance(60 * kSecond);
    EXPECT_EQ(log.Count(info, "UpdatingConsent.OnEnter") - exits, entries + 1);
    EXPECT_EQ(log.Count(info, "UpdatingConsent.OnEnter exiting."), exits);
}

// ---- RequiredOnStarting ----

TEST_F(ConnectedTest, RequiredCollectorsDeleteTheDataUnlessConfiguredFalseAndSend220) {
    // Only an explicit false keeps the data folder. Absent, true or a non-boolean value all delete
    // it, and the non-boolean case also logs a warning naming the setting.
    const struct {
        const char* what;
        json config;
        bool deleted;
    } rows[] = {
        {"absent", json::object(), true},
        {"true", {{"delete_data_on_start", true}}, true},
        {"false", {{"delete_data_on_start", false}}, false},
        {"not a boolean", {{"delete_data_on_start", "no"}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The main configuration is written before MakeService so the new service reads it.
        WriteMainConfig(row.config);
        MakeService();
        const auto data = service->TelemetryDataFolder();
        // A nested file means the deletion must be recursive for the folder to disappear.
        std::filesystem::create_directories(data / "sub");
        std::ofstream(data / "sub" / "collected.json") << "{}";
        Enter(service->RequiredOnStarting);
        EXPECT_EQ(std::filesystem::exists(data), !row.deleted);
        EXPECT_EQ(service->Controls(), std::vector<uint32_t>{220});
        EXPECT_EQ(State(), "RequiredOnStarting");
        EXPECT_TRUE(log.Contains(info, "RequiredOnStarting.OnEnter exiting."));
    }
    EXPECT_TRUE(log.Contains(warning, "Setting \"delete_data_on_start\" of zelko-plenar-agent-config.json"));
    // Removes any data folder still left after the table.
    std::filesystem::remove_all(service->TelemetryDataFolder());
}

TEST_F(ConnectedTest, LockedDataFolderTriesTwiceStoppingTheExecutorBetween) {
    // With removal failing, the folder deletion is tried twice with an executor stop attempt
    // around it. Both fail here, but 220 is still sent.
    service->removal_fails = true;
    Enter(service->RequiredOnStarting);
    EXPECT_EQ(service->removals, 2);
    EXPECT_EQ(service->kills, 2);
    EXPECT_EQ(log.Count(error, "Failed to delete Telemetry data"), 2);
    EXPECT_EQ(log.Count(error, "Failed to kill the process zelko-plugin-executor.exe"), 2);
    EXPECT_EQ(service->Controls(), std::vector<uint32_t>{220});

    // An executor that could be stopped: the second attempt follows at once.
    MakeService();
    service->removal_fails = true;
    // When the executor stop succeeds, no kill error is logged. Both deletions still fail, and 220
    // is still sent.
    service->kill_succeeds = true;
    zelko::testing::LogCapture second;
    Enter(service->RequiredOnStarting);
    EXPECT_EQ(second.Count(error, "Failed to kill the process"), 0);
    EXPECT_EQ(second.Count(error, "Failed to delete Telemetry data"), 2);
    EXPECT_EQ(service->Controls(), std::vector<uint32_t>{220});
}

// Only the processes this test starts are offered, so no other executor on the machine is touched.
TEST_F(ConnectedTest, ExecutorIsStoppedByItsProgramNameWithoutRegardToCase) {
    // Copies /bin/sleep under the given name inside scratch, so the image path names this file,
    // and runs it for 30 s. The child exits with 127 if exec fails, so it never returns into the
    // test.
    const auto start = [this](const std::string& name) {
        const auto program = scratch() / name;
        std::filesystem::copy_file("/bin/sleep", program);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return static_cast<int>(pid);
    };
    // The decoy shares the executor name as a prefix, "sleeper" is unrelated, and the real
    // executor differs only in letter case.
    const int decoy = start("zelko-plugin-executor-old");
    const int other = start("sleeper");
    const int executor = start("Zelko-Plugin-Executor.EXE");
    // The programs are running once /proc shows their images.
    for (int pid : {decoy, other, executor}) {
        // Polls up to 500 times at 2 ms, about one second, until each process's image path lies
        // under scratch, meaning exec has completed.
        for (int i = 0; i < 500 && !platform::ProcessImagePath(pid).value_or("").starts_with(scratch().string()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // No candidate matches the executor name exactly (ignoring case), so nothing is killed. Adding
    // the executor makes the call succeed.
    EXPECT_FALSE(KillExecutorAmong({decoy, other}));
    EXPECT_TRUE(KillExecutorAmong({decoy, other, executor}));
    int status = 0;
    // Reaping the executor shows it ended by a signal. WNOHANG returning 0 for the other two shows
    // they are still alive before the cleanup kills and reaps them.
    ASSERT_EQ(::waitpid(executor, &status, 0), executor);
    EXPECT_TRUE(WIFSIGNALED(status));
    for (int pid : {decoy, other}) {
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

TEST_F(ConnectedTest, RequiredCollectorsStartRemoteJobsOnCorvaneDevicesAndMoveOnOnceDone) {
    int jobs = 0;
    service->RemoteJobsProcessing.Perform = [&jobs] { ++jobs; };
    // On a device that is not Corvane, the required collectors start no remote jobs.
    Enter(service->RequiredOnStarting);
    EXPECT_EQ(jobs, 0);
    EXPECT_FALSE(service->Jobs().started());

    MakeService();
    service->RemoteJobsProcessing.Perform = [&jobs] { ++jobs; };
    connectivity->isCorvaneDevice = true;
    Enter(service->RequiredOnStarting);
    EXPECT_EQ(jobs, 1);
    EXPECT_TRUE(service->Jobs().started());
    connectivity->isCorvaneDevice = false;

    MakeService();
    // With the required collectors already done, entry sends only 215 and moves to Processing.
    service->_required_on_start_done = true;
    Enter(service->RequiredOnStarting);
    EXPECT_TRUE(log.Contains(
        info, "RequiredOnStarting.OnEnter: Required on start already successful, moving to Processing"));
    EXPECT_EQ(State(), "Processing");
    EXPECT_EQ(service->Controls(), std::vector<uint32_t>{215});
}

// ---- Processing ----

TEST_F(ConnectedTest, ProcessingResendsEachTimeAndStartsItsTasksOnce) {
    // Each entry to Processing resends collected data and sends 215. Remote jobs and the
    // performance measure, shown as due in 31 s, are started only on the first entry.
    int jobs = 0, measures = 0;
    service->RemoteJobsProcessing.Perform = [&jobs] { ++jobs; };
    service->Feedback().PerformanceMeasure().Perform = [&measures] { ++measures; };
    Enter(service->Processing);
    EXPECT_EQ(jobs, 1);
    EXPECT_TRUE(log.Contains(info, "Processing is triggering TelemetryEventType::ResendCollectedData"));
    EXPECT_TRUE(log.Contains(info, "PerformanceMeasure enqued and will run in 0h0m31s0ms"));
    Place("ConnectingToIot");
    Enter(service->Processing);
    EXPECT_EQ(service->Controls(), (std::vector<uint32_t>{215, 215}));
    // After a virtual month the counts show the re-entry from ConnectingToIot started neither task
    // a second time.
    Advance(kMonth * kSecond);
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(measures, 1);
    EXPECT_EQ(log.Count(info, "PerformanceMeasure enqued"), 1);
}

// ---- Stopping ----

TEST_F(ConnectedTest, StoppingRacingAnOpeningLeavesNoSubscriptionOpen) {
    // Twenty rounds give the opener thread repeated chances to overlap the switch to Stopping.
    for (int round = 0; round < 20; ++round) {
        MakeService();
        service->EventLog().plain().push_back(std::make_shared<WindowsEventSubscription>(
            u"System", 506, 0, &service->EventLog(), &EventLogSubscriptions::LogCallback));
        Place("Processing");
        // Opens subscriptions from a second thread while the main thread enters Stopping. This
        // exercises the interleaving of Open with the stop's closing work.
        std::thread opener([this] {
            for (int i = 0; i < 50; ++i) service->EventLog().Open();
        });
        service->SetState(service->Stopping);
        opener.join();
        // After the join, no event log subscription may remain open, and the stop event must
        // already be signalled, since the wait with a zero timeout returns kWaitObject0.
        EXPECT_EQ(platform::OpenEventLogSubscriptions(), 0u);
        EXPECT_EQ(service->WaitForObject(service->_svc_stop_event_handle.get(), 0), platform::kWaitObject0);
    }
    EXPECT_TRUE(log.Contains(info, "Stopping.OnEnter exiting."));
}

}  // namespace
}  // namespace zelko::plenar::agent::connected_test
