// The connectivity module against the local cloud that the CTest fixture runs: a device whose
// "iot-info.dat" and certificate store were written as enrollment leaves them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "connectivity/connectivity_module.h"
#include "foundation/run_stop.h"
#include "testing/enrolled_device.h"
#include "testing/fake_device_info.h"
#include "testing/local_cloud.h"
#include "testing/log_capture.h"
#include "testing/named_features.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent::test {
namespace {

using cloud::test::Admin;
using cloud::test::Cloud;
using cloud::test::Events;
using shared::http::HttpMethod;
using json = nlohmann::json;

// The messages the cloud recorded under the topic, once there are at least count of them: the cloud
// records what its own broker client receives, a moment after the publisher's acknowledgement.
json RecordedMessages(const std::string& topic, size_t count) {
    // Polls the admin endpoint every 20 ms for up to five seconds. At the deadline it returns
    // whatever was recorded last, even on a non-200 status, so the caller's size assertion is what
    // reports a shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        auto [status, recorded] = Admin(HttpMethod::GET, "/messages?topic=" + topic);
        if ((status == 200 && recorded.size() >= count) || std::chrono::steady_clock::now() > deadline)
            return recorded;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Binary mode writes the text byte for byte, without newline translation.
void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class ConnectivityCloudTest : public zelko::testing::SystemRootTest {
  protected:
    // Runs before every test, in this order: clears fault injection left by an earlier test (for
    // example the 20-second delay the held-request test sets), starts the broker, then enrolls a
    // device under a fresh name.
    void SetUp() override {
        SystemRootTest::SetUp();
        Admin(HttpMethod::DEL, "/faults");
        ASSERT_EQ(Admin(HttpMethod::POST, "/broker/start").first, 200);
        // A unique thing name per test keeps topics, shadows and recorded messages apart on the
        // shared local cloud, so one test never reads another's messages.
        thing_ = cloud::test::UniqueName("connectivity");

        // The certificate store that enrollment fills, and the information file beside the program.
        zelko::testing::WriteEnrolledDevice(scratch(), thing_);
        // Make writes the module's configuration file into this folder, so the folder has to exist
        // before any test calls Make.
        std::filesystem::create_directories(scratch() / "Configuration Files");
    }

    // Builds a module on a "dev" stack whose credential address is the local cloud's HTTPS port.
    // The module's SNR id is set to the thing name. closeAfterSeconds sets the idle close: the
    // default 900 keeps it out of a test's way, and 1 forces it.
    std::shared_ptr<ConnectivityModule> Make(int closeAfterSeconds = 900) {
        json config;
        config["close_connection_after_sec"] = closeAfterSeconds;
        config["cloud"]["stacks"]["dev"] = {
            {"stackName", "dev"},
            {"iot",
             {{"telemetryTopic", "telemetry/"},
              {"credentialUri", "https://127.0.0.1:" + std::to_string(Cloud().https) +
                                    "/role-aliases/zelko-device/credentials"}}}};
        // Every stack object carries the enrollment and attestation addresses; these tests use none.
        const std::string api = "https://127.0.0.1:1";
        // The enrollment and attestation sections only have to be present in the stack object.
        // They all point at port 1 on the loopback address, not at the local cloud.
        config["cloud"]["stacks"]["dev"]["enrollment_v2"] = {{"discoveryUri", api + "/v2/services"},
                                                             {"enrollmentUri", api + "/e"},
                                                             {"enrollmentStatusUri", api + "/s"},
                                                             {"preEnrollmentUri", api + "/c"}};
        config["cloud"]["stacks"]["dev"]["enrollment_1e"] = {{"preEnrollmentUri", api + "/p"}, {"enrollmentUri", api + "/e"}};
        config["cloud"]["stacks"]["dev"]["attestation"] = {
            {"attestUri", api + "/a"}, {"possesionUri", api + "/p"}, {"certificateUri", api + "/c"}};
        const auto path = scratch() / "Configuration Files" / "connectivity-module-config.json";
        WriteText(path, config.dump());
        ConnectivityModule::Environment environment;
        environment.executableFolder = scratch();
        auto device = std::make_shared<zelko::testing::BlankDeviceInfo>();
        device->snrId = thing_;
        auto module = std::make_shared<ConnectivityModule>(
            "dev", path.string(), nullptr, zelko::testing::FinderOf({"Corvane"}), device, nullptr, nullptr,
            nullptr, false, nullptr, environment);
        // All four connection callbacks receive &events_ as their context, so events_ must outlive
        // the module. The module is local to each test body and is destroyed before the fixture's
        // members.
        module->connectSuccessCallback = Events::OnSuccess;
        module->resumeCallback = Events::OnResume;
        module->disconnectCallback = Events::OnDisconnect;
        module->interruptCallback = Events::OnInterrupt;
        module->callbackContext = &events_;
        return module;
    }

    // The counters file once it counts `sent` messages: written by group, within a second.
    json Counters(int sent) {
        json counters;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            std::ifstream in(scratch() / "connectitivy-state.json");
            counters = json::parse(in, nullptr, false);
            if (counters.is_object() && counters.value("sent_msgs", 0) >= sent) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return counters;
    }

    std::string thing_;
    Events events_;
    zelko::testing::LogCapture log_;
};

TEST_F(ConnectivityCloudTest, ConnectPublishSubscribeAndCredentials) {
    auto module = Make();
    ASSERT_NE(module->GetIotInfo(), nullptr) << "the information file belongs to this device";
    EXPECT_EQ(module->GetTelemetryTopic(), "telemetry/" + thing_);

    // Errors are falsy on success, so ASSERT_FALSE means the call worked; what() carries the
    // reason when it did not.
    const auto credentialsFailure = module->GetCredentials(false);
    ASSERT_FALSE(credentialsFailure) << credentialsFailure.what();
    EXPECT_TRUE(module->IsCredentialsReady());

    const auto failure = module->ConnectToIot();
    ASSERT_FALSE(failure) << failure.what();
    EXPECT_TRUE(module->IsConnected());
    EXPECT_TRUE(events_.WaitFor("success"));

    const std::string topic = "telemetry/" + thing_;
    const std::string message = R"({"event": "test"})";
    const auto published = module->Pub(topic, message);
    ASSERT_FALSE(published.error) << published.error.what();
    const json recorded = RecordedMessages(topic, 1);
    ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
    EXPECT_EQ(recorded[0]["payload"], message);
    // The counters match exactly: data_transfered counts payload bytes, here 17 for {"event":
    // "test"}, and sent_msgs counts this one publish.
    EXPECT_EQ(Counters(1), json({{"data_transfered", message.size()}, {"sent_msgs", 1}}));

    // The admin side changes a shadow; its accepted update reaches the subscriber.
    const std::string accepted = "$aws/things/" + thing_ + "/shadow/name/grants/update/accepted";
    Events received;
    // The payload handler records each delivery as "topic|payload" in received.seen and signals
    // received.cv; the checks below rely on that format.
    const auto subscribed = module->Sub(accepted, "grants", Events::OnPayload, &received);
    ASSERT_FALSE(subscribed.error) << subscribed.error.what();
    ASSERT_EQ(Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/grants", {{"state", {{"desired", {{"g", 1}}}}}})
                  .first,
              200);
    {
        // The wait takes the handler's own mutex and uses a predicate, so a notification that
        // arrives before the wait begins is not lost.
        std::unique_lock lock(received.mutex);
        ASSERT_TRUE(
            received.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !received.seen.empty(); }));
    }
    const std::string seen = received.Snapshot()[0];
    ASSERT_TRUE(seen.starts_with(accepted + "|")) << seen;
    // Skips the topic and its '|' separator, then parses the remainder as the shadow document.
    EXPECT_EQ(json::parse(seen.substr(accepted.size() + 1))["state"]["desired"]["g"], 1);
    EXPECT_FALSE(module->Unsub(accepted, "grants").error);

    // Over HTTP as well; counted in the same file.
    const auto byHttp = module->PubByHttp(topic, message);
    ASSERT_FALSE(byHttp.error) << byHttp.error.what();
    // The HTTP publish uses the same counters file, so sent_msgs rises to 2.
    EXPECT_EQ(Counters(2)["sent_msgs"], 2);
}

// The library calls subscribers on its own thread, never inside a call that holds the module's
// IoT lock, so a subscriber may publish through the module.
struct Acknowledger {
    ConnectivityModule* module = nullptr;
    std::string ackTopic;
    // A promise can be set only once, so the test relies on exactly one update arriving on the
    // subscribed topic before it unsubscribes.
    std::promise<shared::iot::IoTResult> acked;

    static void OnPayload(shared::iot::Payload payload, void* self) {
        auto* ack = static_cast<Acknowledger*>(self);
        // Publishes the received payload back to ackTopic from the library's thread; the test
        // thread waits on the promise's future for the result.
        ack->acked.set_value(ack->module->Pub(ack->ackTopic, payload.GetContent()));
    }
};

TEST_F(ConnectivityCloudTest, SubscriberPublishesFromItsCallback) {
    auto module = Make();
    ASSERT_FALSE(module->ConnectToIot());
    const std::string accepted = "$aws/things/" + thing_ + "/shadow/name/policies/update/accepted";
    // ack is passed to the subscription as its context, so it must stay alive until the Unsub
    // below.
    Acknowledger ack{module.get(), "acks/" + thing_, {}};
    auto acked = ack.acked.get_future();
    ASSERT_FALSE(module->Sub(accepted, "policies", Acknowledger::OnPayload, &ack).error);
    ASSERT_EQ(
        Admin(HttpMethod::PUT, "/shadows/" + thing_ + "/policies", {{"state", {{"desired", {{"p", 2}}}}}})
            .first,
        200);
    ASSERT_EQ(acked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(acked.get().error);
    EXPECT_FALSE(module->Unsub(accepted, "policies").error);
    // The acknowledgement published from the callback has to reach the broker as well, not merely
    // report success.
    EXPECT_EQ(RecordedMessages("acks/" + thing_, 1).size(), 1u);
}

TEST_F(ConnectivityCloudTest, ShadowIsMissingThenWrittenThenRead) {
    auto module = Make();
    ASSERT_FALSE(module->ConnectToIot());
    std::string content;
    const auto missing = module->GetShadow("status", content);
    // A shadow that was never written reports error code 14, and its text carries the cloud's 404.
    EXPECT_EQ(missing.code(), 14);
    EXPECT_NE(missing.what().find("\"http_code\":404"), std::string::npos) << missing.what();

    ASSERT_FALSE(module->UpdateShadow("status", R"({"state": {"reported": {"job": "done"}}})"));
    const auto read = module->GetShadow("status", content);
    ASSERT_FALSE(read) << read.what();
    EXPECT_EQ(json::parse(content)["state"]["reported"]["job"], "done");
    // Reads the shadow from the cloud's admin side too, so the write is checked on both ends.
    EXPECT_EQ(Admin(HttpMethod::GET, "/shadows/" + thing_ + "/status").second["state"]["reported"]["job"],
              "done");
}

// With a one-second idle limit, the module logs "Closing connection" and fires the disconnect
// callback, yet IsConnected stays true. The next Pub reconnects, and its message is recorded by
// the cloud.
TEST_F(ConnectivityCloudTest, IdleConnectionClosesAndThePublishAfterReconnects) {
    auto module = Make(1);
    ASSERT_FALSE(module->ConnectToIot());
    ASSERT_TRUE(events_.WaitFor("success"));
    ASSERT_TRUE(log_.WaitFor(logging::info, "Closing connection"));
    ASSERT_TRUE(events_.WaitFor("disconnect"));
    EXPECT_TRUE(module->IsConnected()) << "the idle close does not change the reported state";

    const std::string topic = "telemetry/" + thing_ + "/after";
    ASSERT_FALSE(module->Pub(topic, "{}").error);
    EXPECT_EQ(RecordedMessages(topic, 1).size(), 1u);
}


// One request the cloud holds silent does not hold the module's other requests, and the run's stop
// ends it at once; after the stop no request starts.
TEST_F(ConnectivityCloudTest, AHeldRequestHoldsNoOtherAndEndsAtTheStop) {
    using Call = std::function<bool(ConnectivityModule&)>;  // true: it succeeded
    const std::string topic = "telemetry/" + thing_ + "/held";
    // The lambda captures topic by reference; topic outlives every call made through it in the
    // loop.
    const Call publish = [&](ConnectivityModule& m) { return !m.PubByHttp(topic, R"({"a": 1})").error; };
    const Call fetch = [](ConnectivityModule& m) {
        std::string content;
        const auto error = m.GetShadow("agent-config", content);
        // Counts a 404 as success, since the "agent-config" shadow may never have been written;
        // only a cut or failed request counts as failure.
        return !error || error.what().find("\"http_code\":404") != std::string::npos;
    };
    const Call update = [](ConnectivityModule& m) {
        return !m.UpdateShadow("job-status", R"({"state": {"reported": {"s": 1}}})");
    };
    // Passes true, unlike the false used to prepare each module below.
    const Call credentials = [](ConnectivityModule& m) { return !m.GetCredentials(true); };
    const struct {
        const char* held;  // the cloud's endpoint held silent
        Call heldCall;
        Call other;
    } rows[] = {
        {"publish", publish, fetch},
        {"shadow-update", update, publish},
        {"shadow-get", fetch, update},
        {"credentials", credentials, publish},
    };
    // Each row holds one endpoint silent and runs a call to a different endpoint alongside it,
    // then stops the run.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.held);
        auto module = Make();
        // Credentials are obtained before the fault is set.
        ASSERT_FALSE(module->GetCredentials(false));
        // One request to the row's endpoint (count 1) is delayed 20 seconds, far longer than any
        // wait here, so only the stop can end it in time.
        ASSERT_EQ(Admin(HttpMethod::POST, "/faults", {{"endpoint", row.held}, {"delay_ms", 20000}, {"count", 1}}).first,
                  200);
        auto held = std::async(std::launch::async, [&] { return row.heldCall(*module); });
        // A 300 ms timeout confirms the held call is really waiting on the cloud.
        ASSERT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

        auto other = std::async(std::launch::async, [&] { return row.other(*module); });
        // The other call must finish within three seconds while the held one is still pending. A
        // lock shared by the two calls would make this time out.
        ASSERT_EQ(other.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "held behind the request";
        EXPECT_TRUE(other.get());
        ASSERT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

        const auto stopped = std::chrono::steady_clock::now();
        foundation::TriggerRunStop();
        ASSERT_EQ(held.wait_for(std::chrono::seconds(3)), std::future_status::ready);
        // The held call must end within 500 ms of the stop and report failure, not wait out its
        // 20-second delay.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(500));
        EXPECT_FALSE(held.get());
        const auto after = std::chrono::steady_clock::now();
        // After the stop, a fresh HTTP request and an MQTT Pub must both fail, with error text,
        // within 100 ms together.
        EXPECT_FALSE(row.other(*module)) << "a request after the stop";
        EXPECT_FALSE(module->Pub(topic, "{}").error.what().empty());
        EXPECT_LT(std::chrono::steady_clock::now() - after, std::chrono::milliseconds(100));
        // Reopens the run and clears the faults so the next row starts with a fresh module and no
        // delay.
        foundation::BeginRun();
        Admin(HttpMethod::DEL, "/faults");
    }
    // What the stop cut is no failure of the cloud.
    EXPECT_FALSE(log_.Contains(logging::error, "PubByHttp failed"));
    EXPECT_FALSE(log_.Contains(logging::error, "UpdateShadow failed"));
}

}  // namespace
}  // namespace zelko::plenar::agent::test
