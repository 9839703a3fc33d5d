// The start of the state machine and the enrollment road in virtual time: the start-up grace and
// stops, the first-state decision, FailureState, attestation, discovery and the enrollment states,
// over the real connectivity module with scripted enrollment and attestation libraries.

#include <gtest/gtest.h>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "service/tests/road_fixture.h"

namespace zelko::plenar::agent::test {
namespace {

using logging::debug;
using logging::error;
using logging::info;
using shared::error::ErrorCategory;

// Builds a component-category Error from a type name, a code and a message. The state handlers
// pick their branch from the type and the code, so each constant below selects one row of a
// handler's error table.
Error Component(const std::string& type, int64_t code, const std::string& message = "failed") {
    return Error(ErrorCategory::EC_Component, code, message, type, "test");
}
// A curl connect failure. In the network test it sends attestation into WaitingForNetwork rather
// than to a back-off policy.
const Error kNetwork = Component("CURLcode", 7, "Couldn't connect to server");
// HTTP 429. It selects the rate-limited rows: attestation, pre-enrollment and enrollment back off,
// and the first-state decision schedules its states with rate-limit wording.
const Error kRateLimited = Component("HttpStatusCode", 429);
// HTTP 500 with no body type. Enroll counts it as a server error, and the sixth in a row returns
// the road to attestation.
const Error kHttp500 = Component("HttpStatusCode", 500);
// Selects the proxy rows, which back off and rerun the same state without setting
// reattest_required.
const Error kProxy = Component("ProxyFailure", 1, "proxy refused the tunnel");
// A type that none of the shown rows name. It falls through to the "failed with error" rows, which
// end in FailureState.
const Error kOdd = Component("Mystery", 1, "odd");
// Attestation code read as a server-side failure: it sets reattest_required and raises
// attest_error_counter by one.
const Error kAttestServer = Component("DeviceAttestation::ErrorCodes", 10);
// Attestation code read as a local failure. From CheckCertificate it means the device is not
// attested; from Attestate it counts like the server code.
const Error kAttestLocal = Component("DeviceAttestation::ErrorCodes", 3);
// From PollEnrollStatus this keeps the poll repeating on its not-ready back-off until the poll
// window closes.
const Error kNotReady = Component("Enrollment::ErrorCodes", 31);
// A certificate save failure; with no pending updates it backs off on the
// EnrollCertificateStoreSave policy.
const Error kSaveFailed = Component("Enrollment::ErrorCodes", 6);
// From CheckCertificateValidity this sends the decision to Discovery whatever the update state.
const Error kCertMissing = Component("Enrollment::ErrorCodes", 7);
// From CheckCertificateValidity this goes to Discovery only when no updates pend; pending updates,
// or a failing update query, block the read instead.
const Error kCertOther = Component("Enrollment::ErrorCodes", 2);
// From PreEnroll this selects the bad-token row, which goes back to Attestating.
const Error kBadToken = Component("Enrollment::ErrorCodes", 20);

// The road fixture with enrollment defaults under which every state succeeds. Each test scripts
// only the failure it studies and otherwise reaches GettingIotCreds.
class EnrollmentStatesTest : public RoadTest {
  protected:
    // The base set-up runs first, then edges_ gets a discovery token whose expiry, kStart /
    // kSecond + 365 * 86400, is one year of seconds after the virtual start. That keeps it valid
    // through every Advance these tests make.
    void SetUp() override {
        RoadTest::SetUp();
        // A valid cached discovery token, an issued enrollment once polled.
        edges_.enrollment->token = std::make_shared<shared::enrollment::DiscoveryToken>(
            Error{}, "{}", "token", kStart / kSecond + 365 * 86400);
        // An issued status whose certificate lands in a store under scratch, so a poll completes
        // the enrollment.
        edges_.enrollment->status = IssuedStatus(scratch() / "ZelkoPlenarCertStore");
    }

    // Starts the service: Initializing is entered and its step runs.
    RoadService& Start() {
        // Start drives the same entry a real start-up takes: Initializing is entered, then Drain
        // runs the work that entry posted at once.
        auto& service = Make();
        service.SetState(service.Initializing);
        Drain();
        return service;
    }
    // The name of the state the machine is in now, as its log lines spell it.
    std::string State() const { return service_->CurrentStateName(); }
    // Moves virtual time on in steps until the state is reached (or the steps run out).
    bool WalkTo(const std::string& state, int64_t step = 10 * kSecond, int steps = 200) {
        // The loop stops as soon as the state matches. With the defaults it covers at most 200 ×
        // 10 s, about 33 virtual minutes, and the caller learns from the result whether the state
        // was reached.
        for (int i = 0; i < steps && State() != state; ++i) Advance(step);
        return State() == state;
    }
    // Enters a state from the worker with the machine otherwise idle.
    void Enter(const ServiceState& state) {
        // SetState has to run on the service's worker, as the machine's own transitions do. The
        // capture by reference holds because OnWorker is used here as a blocking call.
        OnWorker([&] { service_->SetState(state); });
        Drain();  // what the entry posted at once
    }
    // An attested device with enrollment data: the decision's inputs.
    void Enrolled(RoadService& service) {
        // Polls the issued status through the real connectivity module so that enrollment data is
        // on disk before a decision reads it. A false result is what the assertion demands, and a
        // failure stops the test here.
        OnWorker([&] { ASSERT_FALSE(service._modules.conn_module->PollEnrollZelkoStatus()); });
    }
    // Counts log records at exactly this severity that contain the text; many checks expect 1 to
    // prove a branch ran once.
    int Count(const std::string& text, logging::Severity severity = info) const { return log_.Count(severity, text); }
};

// With nothing scripted to fail beyond the missing certificate, the road visits every enrollment
// state in order and leaves its credentials and state files behind.
TEST_F(EnrollmentStatesTest, AFreshDeviceWalksTheRoadToIotCredentials) {
    // CheckCertificate fails the first two times and then succeeds, so the device starts
    // unattested and is attested after the proof of possession.
    edges_.script_attestation = [](zelko::testing::FakeDeviceAttestation& attestation) {
        attestation.Set("CheckCertificate", kAttestLocal, 2);  // no certificate until the proof
    };
    auto& service = Start();
    // Initializing finished reading the enrollment side, so the walk starts from a complete
    // initialization.
    EXPECT_TRUE(service.Enrollment().Initialized());
    ASSERT_TRUE(WalkTo("GettingIotCreds")) << State();
    // The exact order of transitions, with no repeats, shows that each state succeeded on its
    // first try.
    EXPECT_EQ(Lines({"Service state changed to"}),
              (std::vector<std::string>{"Service state changed to Initializing", "Service state changed to Attestating",
                                        "Service state changed to AttestatingPoP", "Service state changed to Discovery",
                                        "Service state changed to PreEnrollZelko", "Service state changed to EnrollZelko",
                                        "Service state changed to PollEnrollZelkoStatus",
                                        "Service state changed to GettingIotCreds"}));
    // The attestation ran with renewal asked for, and the proof of possession signed the very
    // value the attestation produced.
    EXPECT_TRUE(edges_.attestation->lastRenew);
    EXPECT_EQ(edges_.attestation->lastProof, edges_.attestation->value);
    EXPECT_TRUE(std::filesystem::exists(scratch() / "iot-info.dat"));
    EXPECT_TRUE(std::filesystem::exists(scratch() / "x509Req.pem"));
    // Each state that drew a delay from its back-off policy persists that policy in a per-state
    // JSON file. The network test below reads the file's absence as the sign that no policy was
    // drawn.
    for (const char* name : {"Attestating", "Discovery", "PreEnrollZelko", "EnrollZelko", "PollEnrollZelkoStatus"}) {
        EXPECT_TRUE(std::filesystem::exists(scratch() / (std::string("zelko-plenar-service-state-") + name + ".json")))
            << name;
    }
}

TEST_F(EnrollmentStatesTest, TheStartUpWaitsOutTheGraceAfterALogon) {
    sessions_.reset();  // one fake at a time
    // The user logged on 20 s before the virtual start, so the logged 40-second start delay is the
    // rest of the grace.
    sessions_ = LoggedOnAgo(20 * kSecond);
    Start();
    EXPECT_EQ(Count("Initializing.OnEnter start_delay 40 seconds will try later."), 1);
    // No connectivity module is built while the grace runs; the first one appears only when the
    // deferred Initializing step runs.
    EXPECT_EQ(edges_.connectivity_modules, 0);
    // At 39 s the deferred start has not run; after 2 s more, 41 s past the start, it has, once.
    Advance(39 * kSecond);
    EXPECT_EQ(Count("Initialization of the agent started."), 0);
    Advance(2 * kSecond);
    EXPECT_EQ(Count("Initialization of the agent started."), 1);
    EXPECT_EQ(edges_.connectivity_modules, 1);
    EXPECT_TRUE(service_->_startup_grace_done);
}

// Each row must end in Stopping with its own log line. The module count shows whether the stop
// came before or after the connectivity module was built.
TEST_F(EnrollmentStatesTest, DevicesThatMustNotRunStopDuringTheStartUp) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* line;
        int modules;
    };
    // Do-not-call-home is caught before any module exists (0). The managed-device and data-cap
    // checks run after one module set is built (1). A sent_msgs count of 2401 in the persisted
    // connectivity state is enough to trip the cap.
    const Case cases[] = {
        // Outside the test stacks a device without maker information must not call home.
        {"do not call home", [&] { Configure({{"cloud", {{"stack", "prod"}}}}); },
         "DoNotCallHome detected, stopping service.", 0},
        {"VXM", [&] { edges_.features = {"commercialManaged"}; }, "Device is managed or deployed by VXM, stopping service.", 1},
        {"cap", [&] { WriteText(scratch() / "connectitivy-state.json", R"({"sent_msgs": 2401, "data_transfered": 0})"); },
         "This device already sent too much data, stopping service.", 1},
    };
    // The rows share one fixture, so each pass first resets what an earlier row could have left
    // behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        edges_.features.clear();
        edges_.connectivity_modules = 0;
        // The dev stack is written first so the do-not-call-home row, whose arrange overrides it
        // with prod, is the only one that meets the prod stack.
        WriteJson(Config() / kAgentConfigFileName, {{"cloud", {{"stack", "dev"}}}});
        // A leftover connectivity state from the cap row would otherwise stop every later row.
        std::filesystem::remove(scratch() / "connectitivy-state.json");
        c.arrange();
        Start();
        EXPECT_EQ(State(), "Stopping");
        EXPECT_EQ(Count(c.line), 1);
        EXPECT_EQ(edges_.connectivity_modules, c.modules);
        EXPECT_TRUE(log_.Contains(info, "Initializing.OnEnter exiting."));
        // Dropping the service and clearing the log lets the next row count its lines from zero.
        service_.reset();
        log_.Clear();
    }
}

// Checks which state SetNextState schedules from enrollment, attestation, certificate, features,
// token and update inputs. The rate-limit-worded line that appears tells which state was
// scheduled.
TEST_F(EnrollmentStatesTest, FirstStateDecision) {
    struct Case {
        const char* name;
        bool enrolled;
        Error attested;      // CheckCertificate of the attestation
        Error certificate;   // CheckCertificateValidity of the enrollment
        std::set<std::string> features;
        bool token;
        const char* pending_updates;  // content of the update simulation, null for none
        std::vector<std::string> scheduled;
        bool blocked;
    };
    // The prefixes keep the log's own spellings and spacing, the doubled space included, since
    // Count matches text as written.
    const std::string iot = "GettingIotCreds rate-limited, backing off for: ";
    const std::string discovery = "Discovery rate-limitted, backing off for: ";
    const std::string attest = "Attestation rate-limitted backing off for:  ";
    // Attested with a token leads to Discovery, without one to Attestating, unless the device has
    // the subscription feature. An enrolled device goes to GettingIotCreds and also schedules
    // attestation when not attested. An unreadable certificate with pending or unqueryable updates
    // schedules nothing and marks the read as blocked.
    const Case cases[] = {
        {"fresh device", false, kAttestLocal, {}, {}, true, nullptr, {attest}, false},
        {"attested with a token", false, {}, {}, {}, true, nullptr, {discovery}, false},
        {"attested without a token", false, {}, {}, {}, false, nullptr, {attest}, false},
        {"attested subscription device", false, {}, {}, {"ZelkoPlenarSubscription"}, false, nullptr, {discovery}, false},
        {"enrolled", true, {}, {}, {}, true, nullptr, {iot}, false},
        {"enrolled, not attested", true, kAttestLocal, {}, {}, true, nullptr, {iot, attest}, false},
        {"certificate missing", true, {}, kCertMissing, {}, true, nullptr, {discovery}, false},
        {"certificate unreadable, no update", true, {}, kCertOther, {}, true, nullptr, {discovery}, false},
        {"certificate unreadable, updates pend", true, {}, kCertOther, {}, true, "2", {}, true},
        {"certificate unreadable, update query fails", true, {}, kCertOther, {}, true, "fail 4 -1", {}, true},
        {"valid certificate, simulatewu", true, {}, {}, {"simulatewu"}, true, nullptr, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new enrollment library and token each pass, so no row sees the previous row's scripted
        // calls.
        edges_.features = c.features;
        edges_.enrollment = std::make_shared<zelko::testing::FakeEnrollment>();
        edges_.enrollment->status = IssuedStatus(scratch() / "store");
        // A token that is still valid, expiring one day after the virtual start.
        if (c.token) edges_.enrollment->token = std::make_shared<shared::enrollment::DiscoveryToken>(Error{}, "{}", "t", kStart / kSecond + 86400);
        std::filesystem::remove(scratch() / "iot-info.dat");
        // The update simulation directory is removed, then rewritten only when the row carries
        // pending-update text, so "no updates" is the default.
        std::filesystem::remove_all(root() / "WindowsUpdate");
        if (c.pending_updates) WriteText(root() / "WindowsUpdate" / "pending", c.pending_updates);
        auto& service = Make();
        // Initialization and the simulation features must be read before the decision; simulatewu
        // is only seen through ReadSimulationFeatures.
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
            service.Enrollment().ReadSimulationFeatures();
        });
        if (c.enrolled) Enrolled(service);
        // The certificate results are scripted after Enrolled, so the decision sees them.
        edges_.attestation->Set("CheckCertificate", c.attested);
        edges_.enrollment->Set("CheckCertificateValidity", c.certificate);
        // Clearing here leaves only the decision's lines for the counts that follow.
        log_.Clear();
        OnWorker([&] { service.Enrollment().SetNextState(); });
        // Exactly the expected prefixes appear, so an extra scheduled state fails the row even
        // when the expected ones are present.
        EXPECT_EQ(Lines({iot, discovery, attest}).size(), c.scheduled.size());
        for (const auto& prefix : c.scheduled) EXPECT_EQ(Count(prefix), 1) << prefix;
        // Pending updates are reported both by the flag and by the info line; the two must agree
        // in every row.
        EXPECT_EQ(Road(service).cert_read_blocked_by_update(), c.blocked);
        EXPECT_EQ(log_.Contains(info, "WU pending in this machine"), c.blocked);
        service_.reset();
    }
}

// With reenroll_required set, the decision skips the certificate check entirely. The cached token
// then sends it to Discovery.
TEST_F(EnrollmentStatesTest, ReenrollmentSkipsTheCertificate) {
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    Enrolled(service);
    // Set after Enrolled, so the enrolled data is present and only the reenroll flag changes the
    // decision.
    Road(service).reenroll_required() = true;
    OnWorker([&] { service.Enrollment().SetNextState(); });
    EXPECT_EQ(edges_.enrollment->Calls("CheckCertificateValidity"), 0);
    EXPECT_TRUE(log_.Contains(info, "Enroll Cert failed, need to reenroll"));
    EXPECT_TRUE(log_.Contains(info, "Valid token, goes to Discovery"));
}

// An unreadable certificate during pending updates holds Initializing on the certificate-store
// back-off. Once the updates clear and the certificate reads, the road goes on.
TEST_F(EnrollmentStatesTest, PendingUpdatesBackOffOnTheCertificateStorePolicyUntilTheCertificateReads) {
    WriteText(root() / "WindowsUpdate" / "pending", "1");
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    Enrolled(service);
    edges_.enrollment->Set("CheckCertificateValidity", kCertOther);
    Enter(service.Initializing);
    // While the read is blocked, Initializing does not mark the enrollment side initialized.
    EXPECT_TRUE(log_.Contains(debug, "Read enrollment certificate failed due to pending WU, backoff EnrollCertificateStore for "));
    EXPECT_FALSE(service.Enrollment().Initialized());
    // Both causes are removed: no pending updates and a readable certificate, so the next back-off
    // run succeeds.
    std::filesystem::remove(root() / "WindowsUpdate" / "pending");
    edges_.enrollment->Set("CheckCertificateValidity", {});
    // 40 steps of 5 s: the store back-off and the rest of the road fit within 200 virtual seconds.
    ASSERT_TRUE(WalkTo("GettingIotCreds", 5 * kSecond, 40));
    EXPECT_TRUE(service.Enrollment().Initialized());
}

// AttestatingPoP meets the blocked certificate read and stays in its state, checking again after
// its delay rather than waiting for ever.
TEST_F(EnrollmentStatesTest, AProofOfPossessionWhileUpdatesPendRetriesInsteadOfStalling) {
    WriteText(root() / "WindowsUpdate" / "pending", "1");
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    Enrolled(service);
    edges_.enrollment->Set("CheckCertificateValidity", kCertOther);
    Enter(service.AttestatingPoP);
    EXPECT_EQ(Count("WU pending in this machine"), 1);
    EXPECT_EQ(State(), "AttestatingPoP");
    // Within 30 s the state ran once more and logged the pending updates a second time.
    Advance(30 * kSecond);
    EXPECT_EQ(Count("WU pending in this machine"), 2);
    std::filesystem::remove(root() / "WindowsUpdate" / "pending");
    edges_.enrollment->Set("CheckCertificateValidity", {});
    ASSERT_TRUE(WalkTo("GettingIotCreds", 10 * kSecond, 20));
}

// FailureState counts its entries, and only the 24th consults the chance function. An even draw
// returns to Initializing, an odd one stays in FailureState.
TEST_F(EnrollmentStatesTest, FailureStateRetriesAndEveryTwentyFourthEntryMayGoBackToInitializing) {
    for (const int chance : {1, 2}) {
        SCOPED_TRACE(chance);
        auto& service = Make();
        // The chance function replaces the random draw, so the outcome of the 24th entry is fixed
        // by the row.
        service.Enrollment().SetChance([chance] { return chance; });
        // Starting at 22, the entry makes 23 and the re-run after the back-off makes 24, the entry
        // that checks the chance.
        Road(service).failure_entry_count() = 22;
        Enter(service.FailureState);
        EXPECT_EQ(Road(service).failure_entry_count(), 23);
        EXPECT_EQ(State(), "FailureState");
        // The "attest" policy's first delay is at most 20 seconds.
        Advance(21 * kSecond);
        EXPECT_EQ(Road(service).failure_entry_count(), 24);
        EXPECT_EQ(State(), chance % 2 == 0 ? "Initializing" : "FailureState");
        EXPECT_EQ(Count("Service state changed to Initializing"), chance % 2 == 0 ? 1 : 0);
        service_.reset();
    }
}

// Once _stopping is set, entering FailureState neither counts nor queues its step.
TEST_F(EnrollmentStatesTest, FailureStateDoesNothingOnceTheStopHasBegun) {
    auto& service = Make();
    service._stopping = true;
    Enter(service.FailureState);
    EXPECT_EQ(Road(service).failure_entry_count(), 0);
    EXPECT_EQ(Count("Queuing FailureState.OnEnter", debug), 0);
}

// Initializing throws when the connectivity module is refused and lands in FailureState. The 24th
// entry's return releases the first initialization's modules before building a new set.
TEST_F(EnrollmentStatesTest, AFailedStartUpReturnsFromFailureStateWithOneSetOfModules) {
    edges_.fail_connectivity = true;
    auto& service = Start();
    EXPECT_EQ(State(), "FailureState");
    EXPECT_TRUE(log_.Contains(error, "Exception caught in Initializing.OnEnter: connectivity refused by the test"));
    EXPECT_FALSE(service._modules.conn_module);
    // A weak pointer does not keep the client alive, so its expiry later shows the old module set
    // was released.
    std::weak_ptr<shared::http::IHttpClient> first_client = service._modules.http_client;
    edges_.fail_connectivity = false;
    // 0 is even, so the 24th entry goes back to Initializing; the entry count is set to 23 so the
    // next re-run is that entry.
    service.Enrollment().SetChance([] { return 0; });
    Road(service).failure_entry_count() = 23;
    Advance(21 * kSecond);  // FailureState's re-run: the 24th entry
    EXPECT_TRUE(log_.Contains(info, "Releasing the modules of the previous initialization..."));
    EXPECT_TRUE(first_client.expired());
    // Only the second initialization built a connectivity module, since the first was refused.
    EXPECT_EQ(edges_.connectivity_modules, 1);
    ASSERT_TRUE(WalkTo("GettingIotCreds"));
    // No module set was built while an earlier connectivity module was still alive.
    EXPECT_EQ(edges_.built_over_live_connectivity, 0);
}

TEST_F(EnrollmentStatesTest, AttestationErrorRows) {
    struct Case {
        Error error;
        const char* line;
        bool reattest;
        int counter;
        const char* state_after;  // after the back-off
    };
    // Server and local failures set reattest_required and raise the counter; rate-limit and proxy
    // failures only back off. Every row retries Attestating once, and that retry succeeds.
    const Case cases[] = {
        {kRateLimited, "Attestation rate-limitted failed backing off for:  ", false, 0, "Attestating"},
        // Both the rate-limit and the server test hold: the rate-limit row comes first here.
        {Component("HttpStatusCode", 500, R"({"type": "ATT0042"})"), "Attestation rate-limitted failed", false, 0, "Attestating"},
        {kAttestServer, "Attestation failed on server, backing off for: ", true, 1, "Attestating"},
        {kAttestLocal, "Attestation failed locally, backing off for: ", true, 1, "Attestating"},
        {kProxy, "Attestation failed due proxy config, backing off for: ", false, 0, "Attestating"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Attestate fails once with the row's error, and the next call succeeds.
        edges_.script_attestation = [&](zelko::testing::FakeDeviceAttestation& a) { a.Set("Attestate", c.error, 1); };
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        Enter(service.Attestating);
        EXPECT_EQ(Count(c.line), 1);
        // Each row also logs the error's full text on an indented info line.
        EXPECT_TRUE(log_.Contains(info, std::string("  error: ") + agent::error::ErrorToString(c.error)));
        EXPECT_EQ(Road(service).reattest_required(), c.reattest);
        EXPECT_EQ(Road(service).attest_error_counter(), c.counter);
        EXPECT_EQ(edges_.attestation->Calls("Attestate"), 1);
        // Up to 30 one-minute steps reach AttestatingPoP, the point where the second Attestate
        // call has succeeded.
        ASSERT_TRUE(WalkTo("AttestatingPoP", kMinute, 30));
        EXPECT_EQ(edges_.attestation->Calls("Attestate"), 2);
        service_.reset();
        log_.Clear();
    }
}

// Hardware attestation is tried while attest_error_counter is below two. The third attempt
// switches to the software key, and an error outside the table ends in FailureState.
TEST_F(EnrollmentStatesTest, AttestationModesAndUnknownErrors) {
    // Two counted failures move every later attestation to the software key.
    edges_.script_attestation = [](zelko::testing::FakeDeviceAttestation& a) {
        // The three calls fail in order: server (counted), local (counted), then one unrecognized
        // by the table.
        a.Set("Attestate", kAttestServer, 1);
        a.Set("Attestate", kAttestLocal, 1);
        a.Set("Attestate", kOdd, 1);
    };
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    using shared::attestation::AttestationMode;
    Enter(service.Attestating);
    EXPECT_EQ(edges_.attestation->lastMode, static_cast<int>(AttestationMode::Hardware));
    // Calling OnEnter directly on the worker repeats the attempt at once instead of waiting out
    // the back-off.
    OnWorker([&] { service.Attestating.OnEnter(); });
    EXPECT_EQ(edges_.attestation->lastMode, static_cast<int>(AttestationMode::Hardware));
    OnWorker([&] { service.Attestating.OnEnter(); });
    // The unknown error is not counted, so the counter stays at two after the third attempt.
    EXPECT_EQ(Road(service).attest_error_counter(), 2);
    EXPECT_EQ(edges_.attestation->lastMode, static_cast<int>(AttestationMode::SoftwareKey));
    EXPECT_TRUE(log_.Contains(error, "Attestation failed with error: "));
    EXPECT_EQ(State(), "FailureState");
}

// The proof-of-possession table differs from attestation: the server test is checked before the
// rate-limit test. Server and local failures go back to Attestating, and an unknown error goes to
// FailureState.
TEST_F(EnrollmentStatesTest, ProofOfPossessionErrorRows) {
    struct Case {
        Error error;
        const char* line;
        bool reattest;
        const char* state_after;
    };
    const Case cases[] = {
        // The server test comes before the rate-limit test here.
        {Component("HttpStatusCode", 500, R"({"type": "ATT0042"})"), "AttestationPoP failed on server, backing off for: ", true, "Attestating"},
        {kRateLimited, "AttestationPoP rate-limitted failed backing off for:  ", false, "AttestatingPoP"},
        {kAttestLocal, "AttestationPoP failed locally, backing off for: ", true, "Attestating"},
        {kProxy, "AttestationPoP failed due proxy config, backing off for: ", false, "AttestatingPoP"},
        {kOdd, "PoP failed with error: ", false, "FailureState"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        edges_.script_attestation = [&](zelko::testing::FakeDeviceAttestation& a) {
            a.Set("ProofOfPossesion", c.error, 1);
            a.Set("Attestate", kOdd);  // a return to Attestating ends in FailureState: easy to see
        };
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        Enter(service.AttestatingPoP);
        // The row that ends in FailureState logs at error severity; every other row logs at info.
        EXPECT_TRUE(log_.Contains(std::string(c.state_after) == "FailureState" ? error : info, c.line));
        EXPECT_EQ(Road(service).reattest_required(), c.reattest);
        // 25 virtual hours let every back-off in the table run out, whatever the policy.
        Advance(kHour);
        Advance(24 * kHour);
        if (std::string(c.state_after) == "AttestatingPoP") {
            EXPECT_EQ(edges_.attestation->Calls("ProofOfPossesion"), 2);  // re-run, then the road goes on
        } else if (std::string(c.state_after) == "Attestating") {
            // One Attestate call proves the road went back to attestation, whose scripted error
            // then stops it.
            EXPECT_EQ(edges_.attestation->Calls("Attestate"), 1);
        }
        service_.reset();
        log_.Clear();
    }
}

// With no network, attestation hands over to WaitingForNetwork without calling the library. The
// network error met later waits again rather than drawing a back-off.
TEST_F(EnrollmentStatesTest, NetworkLossWaitsForTheNetworkWithoutDrawingAPolicy) {
    edges_.script_attestation = [](zelko::testing::FakeDeviceAttestation& a) { a.Set("Attestate", kNetwork, 1); };
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    // The connection is down before the entry, so Attestating gives up before its first call.
    platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityDisconnected);
    Enter(service.Attestating);
    EXPECT_TRUE(log_.Contains(info, "Attestation will run once the internet connection is back"));
    EXPECT_TRUE(log_.Contains(info, "WaitingForNetwork.OnEnter no network, waiting."));
    EXPECT_EQ(edges_.attestation->Calls("Attestate"), 0);
    // The network is back; the next periodic check, within 5 virtual minutes, resumes attestation.
    platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityIpv4Internet);
    // The next check finds the network: the attestation runs, meets a network error, waits again
    // and runs once more when the network is found at once.
    Advance(5 * kMinute);
    // Several drains let each chained post run: the first call, the network error, the wait, and
    // the second call.
    for (int i = 0; i < 5; ++i) Drain();
    EXPECT_EQ(edges_.attestation->Calls("Attestate"), 2);
    EXPECT_TRUE(log_.Contains(info, "waiting for connection"));
    EXPECT_EQ(Count("Service state changed to AttestatingPoP"), 1);
    // Waiting for the network drew nothing from the state's policy.
    EXPECT_FALSE(std::filesystem::exists(scratch() / "zelko-plenar-service-state-Attestating.json"));
}

// Each failure in the token makes Discovery retry on the short discovery policy. When the retry
// finds a good token, it goes on to PreEnrollZelko.
TEST_F(EnrollmentStatesTest, DiscoveryOnAPlainDeviceRetriesAfterRateLimitsAndProxies) {
    for (const Error& failure : {kRateLimited, Component("CURLcode", 28, "too slow"), Component("HttpStatusCode", 400), kProxy}) {
        SCOPED_TRACE(failure.what());
        edges_.enrollment = std::make_shared<zelko::testing::FakeEnrollment>();
        // The token carries the row's failure and an expiry of 0, so Discovery treats this query
        // as failed.
        edges_.enrollment->token = std::make_shared<shared::enrollment::DiscoveryToken>(failure, "{}", "t", 0);
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        Enter(service.Discovery);
        EXPECT_EQ(Count("Discovery.OnEnter"), 1);
        // The "discovery" policy: about ten milliseconds.
        edges_.enrollment->token = std::make_shared<shared::enrollment::DiscoveryToken>(Error{}, "{}", "t", kStart / kSecond + 86400);
        Advance(kSecond);
        EXPECT_EQ(Count("Discovery.OnEnter"), 2);
        EXPECT_TRUE(log_.Contains(info, "PreEnrollZelko delayed for: "));
        service_.reset();
        log_.Clear();
    }
}

// Without a token, a plain device sets reattest_required and goes to Attestating. A subscription
// device sets reenroll_required and keeps retrying Discovery. Both mark the discovery query as
// forced.
TEST_F(EnrollmentStatesTest, DiscoveryWithoutATokenGoesToAttestationOnAPlainDeviceAndRetriesOnASubscriptionDevice) {
    for (const bool subscription : {false, true}) {
        SCOPED_TRACE(subscription);
        edges_.features = subscription ? std::set<std::string>{"ZelkoPlenarSubscription"} : std::set<std::string>{};
        edges_.enrollment = std::make_shared<zelko::testing::FakeEnrollment>();  // no token
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        Enter(service.Discovery);
        EXPECT_EQ(log_.Contains(info, "Discovery no or expired token, Attest in: "), !subscription);
        EXPECT_EQ(log_.Contains(info, "Discovery no or expired token, backing off for: "), subscription);
        EXPECT_EQ(Road(service).reattest_required(), !subscription);
        EXPECT_EQ(Road(service).reenroll_required(), subscription);
        EXPECT_TRUE(Road(service).force_discovery_query());
        // One second, then 30 more, cover the short delay before the next state on either branch.
        Advance(kSecond);
        Advance(30 * kSecond);
        EXPECT_EQ(Count("Service state changed to Attestating") > 0, !subscription);
        if (subscription) {
            EXPECT_GE(Count("Discovery.OnEnter"), 2);
        }
        service_.reset();
        log_.Clear();
    }
}

// Each PreEnroll failure leads to its own next state. Only the proxy row reruns PreEnrollZelko, so
// its check counts calls instead of reading the second transition.
TEST_F(EnrollmentStatesTest, PreEnrollmentErrorRows) {
    struct Case {
        Error error;
        const char* line;
        const char* next;
    };
    const Case cases[] = {
        {kRateLimited, "PreEnrollZelko rate-limitted, going to check Discovery Token in for: ", "Discovery"},
        {Component("HttpStatusCode", 401), "PreEnrollZelko Unauthorized, Attestating in: ", "Attestating"},
        {kBadToken, "PreEnrollZelko bad token, Attestating in: ", "Attestating"},
        {kAttestLocal, "PreEnrollZelko validating attestsation signuture error, Attestating in: ", "Attestating"},
        {kProxy, "PreEnrollZelko due to proxy, backing off for: ", "PreEnrollZelko"},
        {kOdd, "Invalid PreEnrollZelko", "FailureState"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        edges_.enrollment = std::make_shared<zelko::testing::FakeEnrollment>();
        edges_.enrollment->Set("PreEnroll", c.error, 1);
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        Enter(service.PreEnrollZelko);
        // The unknown error is logged at error severity and leads to FailureState; the other rows
        // log at info.
        EXPECT_EQ(Count(c.line, std::string(c.next) == "FailureState" ? error : info), 1);
        // An empty task sent through the worker waits until the entry's work has run before
        // State() is read.
        OnWorker([] {});
        // The loop stops once the state has moved on or a second PreEnroll was made; 30 ten-minute
        // steps cover the longest back-off in the table.
        for (int i = 0; i < 30 && State() == "PreEnrollZelko" && edges_.enrollment->Calls("PreEnroll") < 2; ++i)
            Advance(10 * kMinute);
        if (std::string(c.next) == "PreEnrollZelko") {
            EXPECT_EQ(edges_.enrollment->Calls("PreEnroll"), 2);
        } else {
            // Entry 0 is the entry into PreEnrollZelko, so entry 1 is where the failure led.
            EXPECT_EQ(Lines({"Service state changed to"}).at(1), std::string("Service state changed to ") + c.next);
        }
        service_.reset();
        log_.Clear();
    }
}

// The challenge from PreEnroll is good for challenge_ttl_sec. An Enroll at exactly 600 s uses it;
// one nanosecond tick later asks for a new challenge first.
TEST_F(EnrollmentStatesTest, TheChallengeExpiresAfterItsTimeToLive) {
    Configure({{"challenge_ttl_sec", 600}});
    for (const int64_t late : {600 * kSecond, 600 * kSecond + 1}) {
        SCOPED_TRACE(late);
        edges_.enrollment = std::make_shared<zelko::testing::FakeEnrollment>();
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        // The challenge is taken; the enrollment that follows finds the network gone and waits.
        OnWorker([&] {
            // Both run in one worker task, so PreEnroll completes before the network is cut and
            // Enroll finds it gone.
            service.SetState(service.PreEnrollZelko);
            platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityDisconnected);
        });
        Drain();
        EXPECT_EQ(State(), "EnrollZelko");
        EXPECT_EQ(edges_.enrollment->Calls("Enroll"), 0);
        // The network returns exactly at, or just past, the challenge's end.
        clock_.Set(Road(service).pre_enroll_time() + late);
        platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityIpv4Internet);
        OnWorker([&] { service.OnNetworkConnected(); });
        Drain();
        // At the limit the enrollment runs; past it the challenge is asked for anew first.
        EXPECT_EQ(edges_.enrollment->Calls("Enroll"), 1);
        EXPECT_EQ(edges_.enrollment->Calls("PreEnroll"), late == 600 * kSecond ? 1 : 2);
        service_.reset();
        clock_.Set(kStart);
    }
}

// Each 500 from Enroll goes through Discovery, which sends the road straight back to enrollment
// without a new PreEnroll. The sixth in a row resets the count and goes back to attestation with
// reattest and reenroll set.
TEST_F(EnrollmentStatesTest, TheSixthServerErrorOfEnrollmentGoesBackToAttestation) {
    edges_.enrollment->Set("Enroll", kHttp500, 6);
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    Enter(service.Discovery);
    // Each return to the enrollment waits for the "enroll" policy: hours.
    for (int i = 0; i < 600 && Count("EnrollZelko failed, Attestating in: ") == 0; ++i) Advance(10 * kMinute);
    EXPECT_EQ(Count("EnrollZelko rate-limitted, checking on Discovery Token in : "), 5);
    EXPECT_EQ(Count("EnrollZelko failed, Attestating in: "), 1);
    // The count is reset once it has sent the road back to attestation.
    EXPECT_EQ(Road(service).enroll_server_error_count(), 0);
    EXPECT_TRUE(Road(service).reattest_required());
    EXPECT_TRUE(Road(service).reenroll_required());
    // After each server error the successful discovery went back to the enrollment directly.
    EXPECT_EQ(Count("EnrollZelko (back to Enrollment) delayed for: "), 5);
    EXPECT_EQ(edges_.enrollment->Calls("PreEnroll"), 1);
}

// The poll retries while the status is not ready. When the window closes it sets
// back_to_enrollment and reenroll_required and goes to Discovery.
TEST_F(EnrollmentStatesTest, PollRepeatsWhileNotReadyAndGoesToDiscoveryWhenTheWindowCloses) {
    edges_.enrollment->Set("PollEnrollStatus", kNotReady);
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    Enter(service.PollEnrollZelkoStatus);
    // Up to 100 ten-second steps: the loop ends at the first timeout line.
    for (int i = 0; i < 100 && Count("PollEnrollZelkoStatus timed out - not ready") == 0; ++i) Advance(10 * kSecond);
    EXPECT_GE(Count("PollEnrollZelkoStatus not ready, backing off for: "), 3);
    EXPECT_EQ(Count("PollEnrollZelkoStatus timed out - not ready, backing off for: "), 1);
    EXPECT_TRUE(Road(service).back_to_enrollment());
    EXPECT_TRUE(Road(service).reenroll_required());
    Advance(kSecond);
    EXPECT_EQ(State(), "Discovery");
}

// A poll cut by the network retries when the network returns within two minutes of losing it. Two
// minutes and one unit later it times out and goes back to Discovery.
TEST_F(EnrollmentStatesTest, APollThatLostTheNetworkPollsAgainWithinTwoMinutesAndRediscoversAfter) {
    for (const int64_t away : {2 * kMinute, 2 * kMinute + 1}) {
        SCOPED_TRACE(away);
        edges_.enrollment = std::make_shared<zelko::testing::FakeEnrollment>();
        edges_.enrollment->status = IssuedStatus(scratch() / "store");
        edges_.enrollment->Set("PollEnrollStatus", kNetwork, 1);
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        OnWorker([&] {
            service.SetState(service.PollEnrollZelkoStatus);
            platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityDisconnected);
        });
        Drain();
        EXPECT_EQ(State(), "PollEnrollZelkoStatus");
        // The clock moves without running timers, so only the connection event decides what
        // happens next.
        clock_.Advance(away);
        platform::SetSimulatedNetworkConnectivity(platform::kNlmConnectivityIpv4Internet);
        OnWorker([&] { service.OnNetworkConnected(); });
        Drain();
        if (away == 2 * kMinute) {
            EXPECT_EQ(State(), "GettingIotCreds");
        } else {
            EXPECT_TRUE(log_.Contains(info, "PollEnrollZelkoStatus timed out, Discovery in: "));
            EXPECT_TRUE(Road(service).back_to_enrollment());
            Advance(kSecond);
            EXPECT_EQ(State(), "Discovery");
        }
        service_.reset();
        log_.Clear();
        clock_.Set(kStart);
    }
}

// With simulatewritecerterr set, the certificate save keeps failing as if updates were pending.
// The poll stays in its state and backs off on the certificate-store policy.
TEST_F(EnrollmentStatesTest, ASimulatedCertificateWriteErrorKeepsPollingOnTheCertificateStorePolicy) {
    edges_.features = {"simulatewritecerterr"};
    auto& service = Start();
    ASSERT_TRUE(WalkTo("PollEnrollZelkoStatus"));
    EXPECT_TRUE(Road(service).simulate_write_cert_error());
    // 12 virtual minutes give the store back-off room for at least three attempts.
    for (int i = 0; i < 12; ++i) Advance(kMinute);
    EXPECT_GE(Count("Save enrollment certificate to store failed due to pending WU, backoff EnrollCertificateStore for ", debug), 3);
    EXPECT_EQ(State(), "PollEnrollZelkoStatus");
}

// The save fails twice, backing off on the save policy. The third attempt succeeds, and the road
// reaches GettingIotCreds within 50 s.
TEST_F(EnrollmentStatesTest, ASaveFailureWithoutUpdatesBacksOffOnTheSavePolicy) {
    edges_.enrollment->Set("PollEnrollStatus", kSaveFailed, 2);
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    Enter(service.PollEnrollZelkoStatus);
    EXPECT_EQ(Count("Save enrollment certificate to store failed, backoff EnrollCertificateStoreSave for ", debug), 1);
    ASSERT_TRUE(WalkTo("GettingIotCreds", 5 * kSecond, 10));
}

TEST_F(EnrollmentStatesTest, OnboardingInProgressWithoutAHintBacksOffOnItsPolicy) {
    // Turning onboarding on in the connectivity config makes the module build an onboarding part;
    // its host is never reached, since every request goes to the scripted client.
    WriteJson(Config() / "connectivity-module-config.json",
              {{"cloud", {{"onboard", true}, {"stacks", {{"dev", DevStack()}}}}}});
    WriteJson(Config() / "onboarding-module-config.json",
              {{"stacks", {{"dev", {{"host", "https://127.0.0.1:1"}, {"stackName", "dev"}}}}}});
    // Every request gets a 202 with a zero backoffHint, so onboarding stays in progress and falls
    // back to its own policy instead of a hint.
    auto http = std::make_shared<zelko::testing::ScriptedHttpClient>(
        [](const shared::http::HttpRequest&) { return zelko::testing::ScriptedHttpClient::Answer{202, R"({"backoffHint": 0})", {}}; });
    edges_.http = http;
    auto& service = Make();
    OnWorker([&] {
        service.InitializeDeviceInfo();
        service.Initialize();
    });
    ASSERT_TRUE(service._modules.conn_module && service._modules.conn_module->onboarding);
    Enter(service.Onboarding);
    for (int i = 0; i < 5; ++i) Drain();
    // One request so far: the back-off has not yet run out.
    EXPECT_EQ(http->Requests().size(), 1u);
    EXPECT_TRUE(service._modules.conn_module->onboardingInProgress);
    EXPECT_EQ(Count("Onboarding backing off for "), 1);
    // The "attest" policy's first delay: at most 20 seconds.
    Advance(20 * kSecond);
    EXPECT_EQ(http->Requests().size(), 2u);
}


// A step whose request the run's stop cut learnt nothing of the cloud: no count, no back-off, no
// failure state.
TEST_F(EnrollmentStatesTest, AStepWhoseRequestTheStopCutLeavesTheRoadAsItWas) {
    // Each row cuts the run during one library call. The state logs that the stop ended it, counts
    // nothing and stays put for 48 virtual hours.
    struct Case {
        const char* state;
        const char* operation;
        Error error;  // what the cut request answers
        std::function<ServiceState&(RoadService&)> enter;
    };
    const Case cases[] = {
        {"Attestating", "Attestate", kAttestServer, [](RoadService& s) -> ServiceState& { return s.Attestating; }},
        {"AttestatingPoP", "ProofOfPossesion", kAttestServer,
         [](RoadService& s) -> ServiceState& { return s.AttestatingPoP; }},
        {"Discovery", "QueryDiscoveryService", kOdd, [](RoadService& s) -> ServiceState& { return s.Discovery; }},
        {"PreEnrollZelko", "PreEnroll", kOdd, [](RoadService& s) -> ServiceState& { return s.PreEnrollZelko; }},
        {"EnrollZelko", "Enroll", kHttp500, [](RoadService& s) -> ServiceState& { return s.EnrollZelko; }},
        {"PollEnrollZelkoStatus", "PollEnrollStatus", kOdd,
         [](RoadService& s) -> ServiceState& { return s.PollEnrollZelkoStatus; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The stop is triggered from inside the matching call, while its request is in flight.
        const auto stop_during = [&](const std::string& operation) {
            if (operation == c.operation) foundation::TriggerRunStop();
        };
        // Both libraries are scripted with the same operation name; only the one that has that
        // operation ever calls it.
        edges_.script_attestation = [&](zelko::testing::FakeDeviceAttestation& a) {
            a.Set(c.operation, c.error, 1);
            a.duringCall = stop_during;
        };
        edges_.enrollment->Set(c.operation, c.error, 1);
        edges_.enrollment->duringCall = stop_during;
        // The discovery asks the cloud on a subscription device; the cut one brings no token.
        const auto token = edges_.enrollment->token;
        const auto features = edges_.features;
        // Only with no cached token on a subscription device does Discovery call
        // QueryDiscoveryService.
        if (std::string(c.operation) == "QueryDiscoveryService") {
            edges_.enrollment->token = nullptr;
            edges_.features = {"ZelkoPlenarSubscription"};
        }
        auto& service = Make();
        OnWorker([&] {
            service.InitializeDeviceInfo();
            service.Initialize();
        });
        Enter(c.enter(service));
        EXPECT_EQ(Count(std::string(c.state) + " ended by the stop."), 1);
        // A cut request leaves both error counters at zero, even for the server-error codes the
        // rows use.
        EXPECT_EQ(Road(service).attest_error_counter(), 0);
        EXPECT_EQ(Road(service).enroll_server_error_count(), 0);
        Advance(48 * kHour);
        EXPECT_EQ(State(), c.state);
        EXPECT_EQ(Count("Service state changed to FailureState"), 0);
        // The run is begun again so the next row is not already stopped; its hooks and inputs are
        // restored after it.
        foundation::BeginRun();
        edges_.enrollment->duringCall = nullptr;
        edges_.enrollment->token = token;
        edges_.features = features;
        service_.reset();
        log_.Clear();
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
