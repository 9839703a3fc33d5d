// The remote configurations in virtual time: the fetch and subscribe procedures row by row, the
// agent configuration document, and the grant and policy events.

#include "config/grants.h"
#include "service/tests/connected_fixture.h"

namespace zelko::plenar::agent::connected_test {
namespace {

using logging::info;
using logging::warning;

// Builds the text of a shadow document: the version at the top and the payload under
// state.desired.data. For example, Shadow(1, {{"a", 1}}) gives version 1 with data {"a": 1}.
std::string Shadow(int version, const json& data) {
    return json{{"version", version}, {"state", {{"desired", {{"data", data}}}}}}.dump();
}

// Builds the error text of a failed IoT call as JSON carrying the HTTP code, with iot_code 0. The
// fetch rows use it so that a 404 and a 500 can be told apart and lead to different log lines.
std::string IotFailure(int http_code) {
    return json{{"error", "failed"}, {"http_code", http_code}, {"iot_code", 0}}.dump();
}

class RemoteConfigsTest : public ConnectedTest {
  protected:
    // Builds a remote configuration the way the service names it. MapJobName and then
    // MapPrimaryJobName give the file name, so "job-corvane-grants" becomes "corvane-grants" and
    // then "primary-corvane-grants". The configuration is registered under the mapped name and
    // followed under the raw shadow name. Its states get no apply callback.
    std::shared_ptr<RemoteConfigStates> Follow(const std::string& shadow, bool topic) {
        // With a topic, the configuration listens on the shadow's update/accepted topic of thing
        // SNR0001. An empty topic leaves nothing to subscribe to.
        const std::string listen = topic ? "$aws/things/SNR0001/shadow/name/" + shadow + "/update/accepted" : "";
        auto remote = config::RemoteConfig::Create(service->RemoteConfigurations().MapPrimaryJobName(service->RemoteConfigurations().MapJobName(shadow)), shadow,
                                                   connectivity, listen, false, nullptr,
                                                   nlohmann::ordered_json::object(), scratch(), "RemoteConfigs");
        service->_modules.config_service->RegisterConfig(service->RemoteConfigurations().MapJobName(shadow), remote);
        auto states = std::make_shared<RemoteConfigStates>();
        // The states get their remote configuration before the service follows them, so a followed
        // entry always carries its configuration.
        states->Init(&service->RemoteConfigurations(), remote, nullptr);
        service->RemoteConfigurations().Follow(shadow, states);
        return states;
    }
    // New tasks for the agent configuration, whose fetches go to the service's own handler; on the worker.
    std::shared_ptr<RemoteConfigStates> NewAgentConfigStates() {
        // The states are handed to the service before Init runs, so the service already holds them
        // when their tasks are set up.
        auto states = std::make_shared<RemoteConfigStates>();
        service->RemoteConfigurations().SetAgentConfigStates(states);
        // Each fetch of tavragent_config ends in ApplyAgentConfig, with the states as a weak
        // pointer and the fetch error. The weak pointer means the callback never keeps the states
        // alive.
        states->Init(&service->RemoteConfigurations(), service->_modules.tavragent_config,
                     [this](std::weak_ptr<RemoteConfigStates> s, Error e) {
                         service->RemoteConfigurations().ApplyAgentConfig(s, e);
                     });
        return states;
    }
};

// Each row sets one shadow error, runs a single fetch in Processing and checks the line it logs.
// Where a refetch is scheduled, the row also checks that the refetch fires exactly at the delay
// that line names. The rows with 0 seconds end without a timed refetch, and the blocks after the
// loop check where they lead.
TEST_F(RemoteConfigsTest, FetchOutcomesRowByRow) {
    const struct {
        const char* what;
        Error error;
        const char* line;
        int seconds;        // the next fetch follows after this many seconds; 0: none
        const char* after;  // the state after the delay, from Processing
    } rows[] = {
        {"success", {}, "Fetch will rerun in 0h0m23s0ms", kAttest, "Processing"},
        {"shadow not found", Err("IotDeviceErrors", 14, IotFailure(404)),
         "Fetch shadow not found, will refetch in 0h0m23s0ms", kAttest, "Processing"},
        {"404 spelled otherwise", Err("IotDeviceErrors", 14, R"({"http_code": 404})"),
         "Fetch shadow error, will refetch in 0h0m23s0ms  error: ", kAttest, "Processing"},
        {"rate-limited", Err("HttpStatusCode", 429),
         "Fetch Remote Config other-config rate-limited, backing off for: 0h0m23s0ms  error : ", kAttest, "Processing"},
        {"iot http", Err("IotHttpError", 404), "Fetch Remote Config other-config rate-limited", kAttest, "Processing"},
        {"aws connection", Err("aws_iot_error_codes", 3, "AWS_IO_DNS_QUERY_FAILED"),
         "Fetch Remote Config AwsInternetConnectionError reconnect to iot in: 0h0m7s0ms  error: ", 0, nullptr},
        {"tls", Err("IotDeviceErrors", 14, "TLS alert"),
         "GettingIotCreds other-config failed on certificate, Discovery in: 0h0m11s0ms  error: ", 0, nullptr},
        {"other", Err("IotDeviceErrors", 14, IotFailure(500)), "Fetch shadow error, will refetch in 0h0m23s0ms", kAttest,
         "Processing"},
    };
    // A fresh service and a fresh log capture for each row keep the log lines and call counts of
    // earlier rows out of the checks.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MakeService();
        zelko::testing::LogCapture log;
        connectivity->SetShadow(Shadow(1, {{"a", 1}}));
        connectivity->SetShadowError(row.error);
        // The shadow calls are counted before the fetch, so calls + 1 is this row's own fetch and
        // calls + 2 is the scheduled refetch.
        const int calls = connectivity->GetShadowCalls();
        auto states = Follow("other-config", false);
        Place("Processing");
        OnWorker([states] { states->fetch_task.Perform(); });
        EXPECT_TRUE(log.Contains(info, row.line));
        EXPECT_TRUE(log.Contains(info, "Fetching Remote Config other-config"));
        if (row.seconds > 0) {
            // One tick before the delay only the first fetch has happened. One tick later the
            // refetch has run, which shows the delay is exact.
            Advance(row.seconds * kSecond - 1);
            EXPECT_EQ(connectivity->GetShadowCalls(), calls + 1);
            Advance(1);
            EXPECT_EQ(connectivity->GetShadowCalls(), calls + 2);
            EXPECT_EQ(State(), row.after);
        }
    }

    // The AWS connection row asks for new credentials, from Processing only.
    MakeService();
    connectivity->SetShadowError(Err("aws_iot_error_codes", 3, "AWS_IO_SOCKET_TIMEOUT"));
    auto states = Follow("other-config", false);
    Place("Processing");
    // The credential step is given a failing result so that the service is still in
    // GettingIotCreds when it is checked.
    service->credential_results = {Err("IotDeviceErrors", 3, "stay")};
    OnWorker([states] { states->fetch_task.Perform(); });
    Advance(kIot * kSecond);
    EXPECT_EQ(State(), "GettingIotCreds");

    // A TLS error resets the enrollment and goes to Discovery with credentials, and ends the chain
    // without them.
    for (const bool ready : {true, false}) {
        MakeService();
        // Whether credentials are ready decides the TLS outcome. With credentials there is one
        // enrollment reset, a re-enrollment is required, and the service is in Discovery 25 hours
        // later. Without them nothing is reset and the state stays Processing.
        service->credentials_ready = ready;
        connectivity->SetShadowError(Err("IotDeviceErrors", 14, "TLS alert"));
        auto tls = Follow("other-config", false);
        Place("Processing");
        const int calls = connectivity->GetShadowCalls();
        OnWorker([tls] { tls->fetch_task.Perform(); });
        EXPECT_EQ(service->enrollment_resets, ready ? 1 : 0);
        EXPECT_EQ(service->Enrollment().ReenrollRequired(), ready);
        Advance(kHour * 25);
        EXPECT_EQ(State(), ready ? "Discovery" : "Processing");
        // Even after 25 hours only the first fetch was made, so neither branch schedules a
        // refetch.
        EXPECT_EQ(connectivity->GetShadowCalls(), calls + 1);
    }

    // Without the network the fetch waits for it.
    MakeService();
    // libcurl's code 6 is a host that could not be resolved, which the service treats as no
    // network.
    connectivity->SetShadowError(Err("CURLcode", 6));
    auto offline = Follow("other-config", false);
    OnWorker([offline] { offline->fetch_task.Perform(); });
    // The fetch is parked in the network wait queue instead of being retried on a timer.
    EXPECT_EQ(service->_network_wait_queue.size(), 1u);
}

TEST_F(RemoteConfigsTest, FetchedConfigurationWithATopicIsSubscribedInTheRunningStatesOnly) {
    connectivity->SetShadow(Shadow(1, {{"grants", json::array()}}));
    auto states = Follow("job-corvane-grants", true);
    // In ConnectingToIot a fetch with a topic does not subscribe. In RequiredOnStarting the same
    // fetch subscribes once and marks the grants as subscribed.
    Place("ConnectingToIot");
    OnWorker([states] { states->fetch_task.Perform(); });
    EXPECT_EQ(connectivity->SubCalls(), 0);
    Place("RequiredOnStarting");
    OnWorker([states] { states->fetch_task.Perform(); });
    EXPECT_EQ(connectivity->SubCalls(), 1);
    EXPECT_TRUE(service->RemoteConfigurations().GrantsSubscribed());
    Advance(kHour * 25);  // not fetched again by its own task
    // The two calls are exactly the two explicit Performs.
    EXPECT_EQ(connectivity->GetShadowCalls(), 2);
}

TEST_F(RemoteConfigsTest, SubscribeOutcomesRowByRow) {
    // Every failure carries iotCode 5 in the aws_iot_error_codes category. Only the text differs
    // between the rows, so the text is what picks the outcome.
    auto fail = [](const std::string& text) {
        shared::iot::IoTResult result;
        result.iotCode = 5;
        result.error = Error(ErrorCategory::EC_Component, 5, text, "aws_iot_error_codes");
        return result;
    };
    // The AWS connection row: new credentials after the delay of GettingIotCreds.
    connectivity->SetSubResult(fail("AWS_IO_SOCKET_NOT_CONNECTED"));
    auto grants = Follow("job-corvane-grants", true);
    Place("Processing");
    service->credential_results = {Err("IotDeviceErrors", 3, "stay")};
    OnWorker([grants] { grants->sub_task.Perform(); });
    EXPECT_TRUE(log.Contains(info, "Sub job-corvane-grants failed with AwsInternetConnectionError reconnect to iot in: 0h0m7s0ms"));
    // A failed subscription leaves the grants unsubscribed.
    EXPECT_FALSE(service->RemoteConfigurations().GrantsSubscribed());
    Advance(kIot * kSecond);
    EXPECT_EQ(State(), "GettingIotCreds");

    // Another error: the policy starts over and the subscription is tried again a day later.
    MakeService();
    connectivity->SetSubResult(fail("refused"));
    grants = Follow("job-corvane-grants", true);
    OnWorker([grants] { grants->sub_task.Perform(); });
    EXPECT_TRUE(log.Contains(info, "Sub shadow error, will resub in 24h0m0s0ms  error: "));
    // The resubscription is due exactly 24 hours later: one tick before it there is still a single
    // call.
    Advance(24 * kHour - 1);
    EXPECT_EQ(connectivity->SubCalls(), 1);
    Advance(1);
    EXPECT_EQ(connectivity->SubCalls(), 2);

    // TLS: Discovery once the delay of Discovery has passed, when the states still exist.
    MakeService();
    connectivity->SetSubResult(fail("TLS negotiation failed"));
    grants = Follow("job-corvane-grants", true);
    Place("Processing");
    OnWorker([grants] { grants->sub_task.Perform(); });
    // The TLS failure resets the enrollment and forces a discovery query at once, before any
    // delay.
    EXPECT_EQ(service->enrollment_resets, 1);
    EXPECT_TRUE(service->Enrollment().ForceDiscoveryQuery());
    // The last strong pointer is dropped and the shadow is unfollowed, so the delayed step finds
    // no states and the state stays Processing.
    grants.reset();
    service->RemoteConfigurations().Unfollow("job-corvane-grants");
    Advance(kDiscovery * kSecond);
    EXPECT_EQ(State(), "Processing");

    // Success of both grants and policies starts the AI-experience enrollment once.
    MakeService();
    int enrollments = 0;
    // Replacing Perform with a counter shows how often the enrollment is started, without running
    // it.
    service->Feedback().CorvaneEnrollment().Perform = [&enrollments] { ++enrollments; };
    connectivity->SetSubResult({});
    grants = Follow("job-corvane-grants", true);
    auto policies = Follow("job-corvane-policies", true);
    OnWorker([grants] { grants->sub_task.Perform(); });
    // The grants alone do not start the enrollment. The second policies success finds it already
    // started and does not start it again.
    EXPECT_EQ(enrollments, 0);
    OnWorker([policies] { policies->sub_task.Perform(); });
    OnWorker([policies] { policies->sub_task.Perform(); });
    EXPECT_EQ(enrollments, 1);
    EXPECT_TRUE(service->RemoteConfigurations().GrantsSubscribed() && service->RemoteConfigurations().PoliciesSubscribed());
    EXPECT_TRUE(log.Contains(info, "Successfully subscribed to remote config job-corvane-policies changes."));

    // Another subscription type is not implemented: it counts as subscribed.
    WriteMainConfig({{"sub_type", "fetch"}});
    MakeService();
    grants = Follow("job-corvane-grants", true);
    OnWorker([grants] { grants->sub_task.Perform(); });
    // No subscribe call is made, yet the grants count as subscribed.
    EXPECT_EQ(connectivity->SubCalls(), 0);
    EXPECT_TRUE(service->RemoteConfigurations().GrantsSubscribed());
    EXPECT_TRUE(log.Contains(logging::verbose, "Subscribing to Remote Config job-corvane-grants is not implemented"));
}

// ---- the agent configuration document ----

TEST_F(RemoteConfigsTest, AgentConfigurationBuildsTheRemoteConfigurationsAndSkipsBadJobs) {
    // The rcs list has three entries: the grants, then "plain" twice, the second time with
    // subscribe. The rjs list has five entries, and three of them have no text name: one with only
    // "ival", the number 5, and one whose name is 7.
    const json config = {
        {"conn", "mq"},
        {"rcs",
         {{{"name", "job-corvane-grants"}, {"ival", "10"}, {"subscribe", true}, {"notify", true}, {"ts", "1"}},
          {{"name", "plain"}},
          {{"name", "plain"}, {"subscribe", true}}}},
        {"rjs", {{{"name", "job-a"}}, {{"ival", "1"}}, 5, {{"name", 7}}, {{"name", "job-b"}}}}};
    // A device that connects to the broker: "subscribe" gives a topic.
    connectivity->isCorvaneDevice = true;
    // Version 3 of the shadow carries both the agent configuration and the Corvane grant in one
    // data object.
    connectivity->SetShadow(Shadow(3, {{"config", config}, {"grants", {config::kCorvaneGrant}}}));
    Place("Processing");
    // The states are created and fetched in one worker task, so the fetch runs with the states
    // just installed.
    OnWorker([this] {
        NewAgentConfigStates();
        service->RemoteConfigurations().AgentConfigStates()->fetch_task.Perform();
    });

    // The two followed configurations are the grants and "plain": the repeated name leaves one
    // entry.
    ASSERT_EQ(service->RemoteConfigurations().Following().size(), 2u);
    const auto& grants = service->RemoteConfigurations().Following().at("job-corvane-grants");
    EXPECT_EQ(grants->fetch_task.name, "job-corvane-grants_fetch");
    EXPECT_EQ(grants->sub_task.name, "job-corvane-grants_sub");
    EXPECT_EQ(grants->config->ListenTopic(), "$aws/things/SNR0001/shadow/name/job-corvane-grants/update/accepted");
    // The configuration is registered under the mapped name, and its file carries the primary name
    // with a "-config.json" suffix.
    EXPECT_EQ(service->_modules.config_service->GetConfig("corvane-grants"), grants->config);
    EXPECT_TRUE(std::filesystem::exists(scratch() / "RemoteConfigs" / "primary-corvane-grants-config.json"));
    EXPECT_TRUE(log.Contains(info, "Creating RemoteConfig: corvane-grants with file name: primary-corvane-grants"
                                   "and notify: on"));
    // The repeated name keeps the later entry; both were registered, the later last.
    const auto& plain = service->RemoteConfigurations().Following().at("plain");
    // Only the later "plain" entry asks to subscribe, so a non-empty topic shows that the later
    // entry was kept. This is a broker device, so "subscribe" gives it a topic.
    EXPECT_FALSE(plain->config->ListenTopic().empty());
    EXPECT_EQ(service->_modules.config_service->GetConfig("plain"), plain->config);
    EXPECT_EQ(log.Count(info, "Creating RemoteConfig: plain with file name: plainand notify: off"), 2);
    // Fetched at once; in Processing the grants are subscribed after their fetch.
    EXPECT_TRUE(connectivity->IsSubscribed(grants->config->ListenTopic(), "job-corvane-grants"));
    EXPECT_TRUE(service->RemoteConfigurations().GrantsSubscribed());
    // Jobs without a text name are passed over; the later one still counts.
    EXPECT_TRUE(log.Contains(info, "Remote job: job-a"));
    EXPECT_TRUE(log.Contains(info, "Remote job: job-b"));
    // The three warnings match the three rjs entries without a text name. "job-b", listed after
    // them, is still logged.
    EXPECT_EQ(log.Count(warning, "Remote job entry without a name skipped: "), 3);
    EXPECT_FALSE(log.Contains(info, "Fetched json is invalid"));
    // "conn" unchanged outside GettingIotCreds: no reconnection.
    EXPECT_EQ(service->connects, 0);

    // "conn" becoming persistent in Processing reconnects.
    json persistent = config;
    // Only "conn" changes to the persistent form. A new shadow version is needed for it to count
    // as a new document.
    persistent["conn"] = "pers_mq";
    connectivity->SetShadow(Shadow(4, {{"config", persistent}}));
    OnWorker([this] { service->RemoteConfigurations().AgentConfigStates()->fetch_task.Perform(); });
    // The persistent connection sets keepConnection on the connectivity, and exactly one reconnect
    // follows.
    EXPECT_TRUE(connectivity->keepConnection);
    EXPECT_EQ(service->connects, 1);
}

// A damaged entry is passed over with a warning; a damaged document is the built-in one. Either
// way the connection step follows from GettingIotCreds.
TEST_F(RemoteConfigsTest, DamagedAgentDocumentsSkipTheBadEntryAndStillConnect) {
    // Each row is one damaged agent document. "kept" is how many remote configurations survive the
    // bad parts, and "warning" must appear exactly once.
    const struct {
        const char* what;
        json data;
        size_t kept;          // remote configurations made
        const char* warning;  // logged once for the document
    } rows[] = {
        {"rcs entry not an object", {{"config", {{"rcs", {{{"name", "a"}}, 5}}, {"rjs", json::array()}}}}, 1,
         "Remote configuration entry without a usable \"name\" skipped: 5"},
        {"name missing", {{"config", {{"rcs", {{{"name", "a"}}, {{"subscribe", true}}}}, {"rjs", json::array()}}}}, 1,
         "Remote configuration entry without a usable \"name\" skipped"},
        {"name a path", {{"config", {{"rcs", {{{"name", "../a"}}, {{"name", "b"}}}}}}}, 1,
         "Remote configuration entry without a usable \"name\" skipped"},
        {"subscribe not a boolean", {{"config", {{"rcs", {{{"name", "a"}}, {{"name", "b"}, {"subscribe", "yes"}}}}}}}, 2,
         "Setting \"subscribe\" of tavragent-config rcs b"},
        {"rcs not an array", {{"config", {{"rcs", {{"name", "a"}}}, {"rjs", json::array()}}}}, 0,
         "Setting \"rcs\" of tavragent-config"},
        {"conn not a text", {{"config", {{"conn", 1}}}}, 0, "Setting \"conn\" of tavragent-config"},
        {"rjs not an array", {{"config", {{"rjs", {{"name", "x"}}}}}}, 0, "Setting \"rjs\" of tavragent-config"},
        {"config not an object", {{"config", json::array()}}, 0, "Agent configuration tavragent-config is damaged"},
        {"data without config", {{"grants", json::array()}}, 0, "Agent configuration tavragent-config is damaged"},
        {"data a text", "config", 0, "Agent configuration tavragent-config is damaged"},
    };
    // Each row gets a higher shadow version than the last, starting at 6.
    int version = 5;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MakeService();
        zelko::testing::LogCapture log;
        connectivity->SetShadow(Shadow(++version, row.data));
        // Starting in GettingIotCreds means every fetch outcome must still lead to one connect and
        // then to RequiredOnStarting.
        Place("GettingIotCreds");
        OnWorker([this] {
            auto states = NewAgentConfigStates();
            states->fetch_task.Perform();
        });
        EXPECT_FALSE(log.Contains(info, "Fetched json is invalid "));
        EXPECT_EQ(log.Count(warning, row.warning), 1);
        EXPECT_EQ(service->RemoteConfigurations().Following().size(), row.kept);
        EXPECT_EQ(service->connects, 1);
        EXPECT_EQ(State(), "RequiredOnStarting");
    }
}

TEST_F(RemoteConfigsTest, FailedAgentFetchAppliesTheStoredOrBuiltInDocument) {
    // Creates the agent states only on the first call. Later calls fetch again with the same
    // states.
    auto fetch_agent = [this] {
        OnWorker([this] {
            if (!service->RemoteConfigurations().AgentConfigStates()) NewAgentConfigStates();
            service->RemoteConfigurations().AgentConfigStates()->fetch_task.Perform();
        });
    };
    // Nothing received yet: the built-in document, and from GettingIotCreds the connection.
    connectivity->SetShadowError(Err("IotDeviceErrors", 14, IotFailure(404)));
    Place("GettingIotCreds");
    fetch_agent();
    EXPECT_TRUE(log.Contains(info, "Remote job: job-1e-install"));
    EXPECT_TRUE(service->RemoteConfigurations().Following().empty());
    EXPECT_EQ(service->connects, 1);
    EXPECT_EQ(State(), "RequiredOnStarting");

    // Once a document was stored, a failed fetch applies it again and rebuilds its configurations.
    connectivity->SetShadowError({});
    connectivity->SetShadow(Shadow(2, {{"config", {{"rcs", {{{"name", "plain"}}}}, {"rjs", {{{"name", "job-x"}}}}}}}));
    fetch_agent();
    // A weak pointer to the first "plain" states shows, once it expires, that applying the stored
    // document again built new states for "plain".
    auto first = std::weak_ptr(service->RemoteConfigurations().Following().at("plain"));
    connectivity->SetShadowError(Err("IotDeviceErrors", 14, IotFailure(503)));
    fetch_agent();
    // "job-x" is logged once by the good fetch and once more when the 503 failure applies the
    // stored copy.
    EXPECT_EQ(log.Count(info, "Remote job: job-x"), 2);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(service->RemoteConfigurations().Following().size(), 1u);
}

// An agent configuration whose "data" is not an object is damaged: the built-in document serves, so
// the device still connects, and the next good document is applied.
TEST_F(RemoteConfigsTest, AgentConfigurationWithDataNotAnObjectFallsBackToTheBuiltInOne) {
    int version = 1;
    // Text, an array and a number are the three kinds of "data" that are not objects. Each gets
    // its own service.
    for (const json& data : {json("text"), json::array({1, 2}), json(7)}) {
        SCOPED_TRACE(data.dump());
        MakeService();
        zelko::testing::LogCapture log;
        connectivity->SetShadow(Shadow(++version, data));
        Place("GettingIotCreds");
        OnWorker([this] {
            auto states = NewAgentConfigStates();
            states->fetch_task.Perform();
        });
        EXPECT_TRUE(log.Contains(warning, "Agent configuration tavragent-config is damaged (\"data\" is not an object)"));
        EXPECT_FALSE(log.Contains(info, "Fetched json is invalid"));
        EXPECT_TRUE(log.Contains(info, "Remote job: job-1e-install"));
        EXPECT_EQ(service->connects, 1);
        EXPECT_EQ(State(), "RequiredOnStarting");

        // A later version with a good document replaces the built-in one, and its "plain"
        // configuration is followed.
        connectivity->SetShadow(Shadow(++version, {{"config", {{"rcs", {{{"name", "plain"}}}}, {"rjs", json::array()}}}}));
        OnWorker([this] { service->RemoteConfigurations().AgentConfigStates()->fetch_task.Perform(); });
        EXPECT_EQ(service->RemoteConfigurations().Following().count("plain"), 1u);
    }
}

TEST_F(RemoteConfigsTest, NameTables) {
    // The job- prefix is stripped only from known names, and a name that is already mapped is
    // unchanged. The primary prefix is added to the mapped name, but "job-corvane-grants" itself
    // is returned as is.
    EXPECT_EQ(service->RemoteConfigurations().MapJobName("job-corvane-grants"), "corvane-grants");
    EXPECT_EQ(service->RemoteConfigurations().MapJobName("job-corvane-policies"), "corvane-policies");
    EXPECT_EQ(service->RemoteConfigurations().MapPrimaryJobName("corvane-policies"), "primary-corvane-policies");
    EXPECT_EQ(service->RemoteConfigurations().MapJobName("corvane-grants"), "corvane-grants");
    EXPECT_EQ(service->RemoteConfigurations().MapPrimaryJobName("job-corvane-grants"), "job-corvane-grants");
}

// ---- grants and policies ----

TEST_F(RemoteConfigsTest, GrantsGiveTheBkcEventsBySwitch) {
    // Both grant constants are used, so the rows can list one grant, both, or none.
    const std::string both = config::kCorvaneGrant, bkc = config::kBkcGrant;
    const struct {
        std::vector<std::string> grants;
        bool enabled;
        std::vector<uint32_t> events;
    } rows[] = {
        {{both, bkc}, false, {411, 510}},
        {{bkc, both}, true, {511, 410}},
        {{bkc}, true, {411, 511}},
        {{bkc}, false, {411, 511}},
        {{}, false, {411, 511}},
    };
    for (const auto& row : rows) {
        MakeService();
        // The agent configuration is fetched first, so its "enable-acm-bkc" switch is known before
        // the grants are checked. The same fake shadow is then replaced by the grants document for
        // the next fetch.
        connectivity->SetShadow(
            Shadow(2, {{"config", {{"rjs", json::array()}, {"ffs", {{"enable-acm-bkc", row.enabled}}}}}}));
        OnWorker([this] { service->_modules.tavragent_config->Fetch(); });
        connectivity->SetShadow(Shadow(1, {{"grants", row.grants}}));
        auto grants = Follow("job-corvane-grants", true);
        OnWorker([grants] { grants->config->Fetch(); });
        OnWorker([this, grants] { service->RemoteConfigurations().SendCorvaneEventIfNeeded(grants->config); });
        EXPECT_EQ(service->Controls(), row.events) << json(row.grants) << row.enabled;
    }
    EXPECT_TRUE(log.Contains(info, "Check Grants for ACM"));
}

TEST_F(RemoteConfigsTest, PoliciesGoToBothModulesAsText) {
    // The preferenceInfo object is sent as compact JSON text. When it is missing, the text "null"
    // is sent.
    for (const auto& [data, text] : std::vector<std::pair<json, std::string>>{
             {{{"preferenceInfo", {{"a", 1}}}}, R"({"a":1})"}, {json::object(), "null"}}) {
        MakeService();
        connectivity->SetShadow(Shadow(1, data));
        auto policies = Follow("job-corvane-policies", true);
        OnWorker([policies] { policies->config->Fetch(); });
        OnWorker([this, policies] { service->RemoteConfigurations().SendCorvaneEventIfNeeded(policies->config); });
        // The text sent includes its terminating NUL byte. The same bytes go to control 420 and to
        // control 512.
        const std::string sent = text + std::string(1, '\0');
        EXPECT_EQ(service->events, (std::vector<SentEvent>{{420, sent}, {512, sent}}));
    }
}

TEST_F(RemoteConfigsTest, GrantEventWaitsForBothSubscriptionsAcrossARestart) {
    int version = 0;
    // Each call fetches the grants at a higher shadow version, with or without the Corvane grant.
    auto grants_with = [this, &version](bool corvane) {
        connectivity->SetShadow(Shadow(++version,
                                       {{"grants", corvane ? json{config::kCorvaneGrant} : json::array()}}));
        auto grants = Follow("job-corvane-grants", true);
        OnWorker([grants] { grants->config->Fetch(); });
        return grants;
    };
    // Counts how many times control 210, the grant event, has gone out so far.
    auto count_210 = [this] {
        const auto controls = service->Controls();
        return std::count(controls.begin(), controls.end(), 210u);
    };

    auto grants = grants_with(true);
    service->RemoteConfigurations().SetSubscribed(true, false);  // the policies are not subscribed yet
    // With only the grants subscribed, no 210 goes out. The request is recorded in memory and in
    // the state file, together with the grant having been seen.
    OnWorker([this] { service->RemoteConfigurations().SendCorvaneEventIfNeeded(nullptr); });
    EXPECT_EQ(count_210(), 0);
    EXPECT_TRUE(service->RemoteConfigurations().GrantEventRequested());
    auto saved = Utils::LoadJsonFile(scratch() / "zelko-plenar-agent-state.json");
    EXPECT_EQ(saved["prev_grant"], true);
    EXPECT_EQ(saved["req_grant_event"], true);

    // After a restart the pending event goes out once both are subscribed.
    MakeService();
    EXPECT_TRUE(service->RemoteConfigurations().GrantEventRequested());
    grants = grants_with(true);
    service->RemoteConfigurations().SetSubscribed(true, true);
    OnWorker([this] { service->RemoteConfigurations().SendCorvaneEventIfNeeded(nullptr); });
    // The second call sends nothing more: the request is cleared by the first send.
    OnWorker([this] { service->RemoteConfigurations().SendCorvaneEventIfNeeded(nullptr); });
    EXPECT_EQ(count_210(), 1);

    // A grant that goes and comes back is announced again.
    grants = grants_with(false);
    OnWorker([this] { service->RemoteConfigurations().SendCorvaneEventIfNeeded(nullptr); });
    // The grant disappearing is stored as the previous grant state being false. That is why its
    // return counts as new and is announced.
    EXPECT_FALSE(service->RemoteConfigurations().PrevGrant());
    grants = grants_with(true);
    OnWorker([this] { service->RemoteConfigurations().SendCorvaneEventIfNeeded(nullptr); });
    EXPECT_EQ(count_210(), 2);
    saved = Utils::LoadJsonFile(scratch() / "zelko-plenar-agent-state.json");
    // After the event is sent, the request is cleared in the stored state too.
    EXPECT_EQ(saved["req_grant_event"], false);
}

TEST_F(RemoteConfigsTest, NotifiedChangeSendsTheEventsFromTheWorker) {
    connectivity->SetShadow(Shadow(1, {{"grants", {config::kBkcGrant}}}));
    // Unlike Follow, this configuration gets OnRemoteConfigChanged for "corvane-grants" as its
    // change callback, so a push runs the service's handling.
    auto remote = config::RemoteConfig::Create("primary-corvane-grants", "job-corvane-grants", connectivity,
                                               "$aws/things/SNR0001/shadow/name/job-corvane-grants/update/accepted",
                                               false, service->RemoteConfigurations().OnRemoteConfigChanged("corvane-grants"),
                                               nlohmann::ordered_json::object(), scratch(), "RemoteConfigs");
    // The subscription has to succeed, or the push below would reach no handler.
    ASSERT_FALSE(remote->Subscribe());
    // A pushed document arrives on the IoT library's thread.
    std::thread([&] {
        connectivity->Push("$aws/things/SNR0001/shadow/name/job-corvane-grants/update/accepted",
                           Shadow(2, {{"grants", {config::kBkcGrant}}}));
    }).join();
    Settle();
    // The pushed document holds only the BKC grant and gives 411 and 511, the same as the BKC-only
    // rows of the grants test.
    EXPECT_EQ(service->Controls(), (std::vector<uint32_t>{411, 511}));
}

}  // namespace
}  // namespace zelko::plenar::agent::connected_test
