/*
 * Exercises the consent module against a fake HTTP client, a fake device and a temporary system
 * root that holds the registry hive. The tests cover the consent hash and its parsing, the hive
 * defaults, the configuration document, the download with its first wait, and the upload of a
 * local change once per interval. They also cover the request texts and addresses, answers of
 * every shape, and the set-up that gives the module only to subscription devices. The fixture
 * answers each POST with cloud_ dumped as JSON and each other request through update_. Fake steady
 * and system clocks step through waits and intervals without sleeping.
 */
#include "consent/consent_bridge.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "consent/tests/consent_fakes.h"
#include "features/feature_finder.h"
#include "outside/device_enumeration/device_enumeration.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

using logging::debug;
using logging::error;
using logging::info;
using logging::warning;
using nlohmann::json;
using shared::http::HttpMethod;
using test::Answer;
using test::FakeDeviceInfo;
using test::FakeHttpClient;
using S = ConsentState;

// The trailing "/" is optional; the host-join test shows both forms give the same addresses.
constexpr char kHost[] = "https://consent.test/";
constexpr char kSupportId[] = "prodsupport.device.telemetry.unmanaged.-.ps";
constexpr char kMarketingId[] = "advertising.device.telemetry.unmanaged.-.ps";
constexpr char kImprovementId[] = "prodsupport.device.telemetry.unmanaged.product_improvement.ps";
constexpr char kTransferId[] = "bizops.device.telemetry.unmanaged.transfer";
// The purpose ids appear in QueryPurposeIds' order, and the device id is the fake device's id in
// lower case.
constexpr char kQueryBody[] =
    "{\"language\": \"en\", \"purposeIdList\": [\"prodsupport.device.telemetry.unmanaged.-.ps\","
    "\"prodsupport.device.telemetry.unmanaged.product_improvement.ps\",\"advertising.device.telemetry."
    "unmanaged.-.ps\","
    "\"bizops.device.telemetry.unmanaged.transfer\"], \"deviceId\": \"4c4c4544-0042-3510\"}";

// resourceId is "res-" plus the id, which the update URLs and the fixture's echo rely on. dateTime
// is added only when one is given.
json PurposeJson(const std::string& id, const std::string& state, const std::string& dateTime = "") {
    json purpose = {{"resourceId", "res-" + id}, {"purposeId", id}, {"state", state}, {"tenantId", "t"}};
    if (!dateTime.empty()) purpose["dateTime"] = dateTime;
    return purpose;
}

class ConsentBridgeTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        // The query (POST) gets the cloud list; any other method is an update, and update_ answers
        // it.
        http_->answer = [this](const FakeHttpClient::Sent& sent) {
            if (sent.method == HttpMethod::POST) return Answer{200, cloud_.dump()};
            return update_(sent);
        };
        update_ = [](const FakeHttpClient::Sent& sent) {
            // "resourceId=" is 11 characters long, so start points at the value.
            // "...&resourceId=res-x&state=..." gives "res-x", and echoing it back in "consents"
            // confirms the update.
            const auto start = sent.url.find("resourceId=") + 11;
            const std::string resource = sent.url.substr(start, sent.url.find('&', start) - start);
            return Answer{200, json{{"consents", {{{"resourceId", resource}}}}}.dump()};
        };
    }

    // Lists the id under a device class in the simulated devices file; the module reads this list
    // to decide whether the device is a subscription device.
    void MakeSubscriptionDevice(const std::string& id = "ACPI\\VEN_ZLKC&DEV_0016") {
        std::filesystem::create_directories(root() / "Devices");
        std::ofstream(root() / shared::device_enumeration::kSimulatedDevicesFile)
            << json{{"{4D36E97D-E325-11CE-BFC1-08002BE10318}", {id}}}.dump();
    }
    // The module is built for the stack "dev", so each test's settings go under stacks.dev.
    void WriteConfig(const json& stack) {
        std::ofstream(scratch() / "consent-bridge-module-config.json")
            << json{{"stacks", {{"dev", stack}}}}.dump();
    }
    std::shared_ptr<ConsentBridgeModule> Make(const std::string& stack = "dev") {
        return std::make_shared<ConsentBridgeModule>(stack, scratch() / "consent-bridge-module-config.json",
                                                     device_, http_);
    }
    // An absent value reads as "", which later tests use to show that nothing was written.
    static std::string Hive(const std::string& name) {
        return ConsentManager::ReadRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, name);
    }
    static void SetHive(const std::string& name, const std::string& value) {
        ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine, kConsentKey, name, value);
    }
    // The four consent fields, in the order of the consent hash's digits.
    static std::vector<std::string> Purposes() {
        return {Hive("AllowSupport"), Hive("AllowMarketing"), Hive("AllowProductEnhancement"),
                Hive("AllowTransferOutOfCountry")};
    }
    // A hive whose consent was persisted before, so the module starts valid.
    static void PersistedConsent(const std::string& support, const std::string& marketing) {
        SetHive("AllowSupport", support);
        SetHive("AllowMarketing", marketing);
        // A persisted progress, together with a known support value, is what makes a new module
        // start valid.
        SetHive(kConsentProgressValue, "2026-01-01T00:00:00Z");
    }

    zelko::testing::LogCapture log_;
    // The id is upper case here, while the requests carry it in lower case.
    std::shared_ptr<FakeDeviceInfo> device_ = std::make_shared<FakeDeviceInfo>("4C4C4544-0042-3510");
    std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
    json cloud_ = json::array();
    std::function<Answer(const FakeHttpClient::Sent&)> update_;
};

// ---- the consent record ----

TEST(ConsentRecordTest, HashAndItsParseFollowTheFieldOrder) {
    // One digit per field, taken from these expectations: 1 for Accepted, 2 for Rejected, 0 for
    // Unknown.
    EXPECT_EQ(ConsentHash({S::Accepted, S::Rejected, S::Unknown, S::Unknown}), "1200");
    EXPECT_EQ(ConsentHash({S::Rejected, S::Rejected, S::Rejected, S::Rejected}), "2222");
    // A short hash pads with Unknown, an unreadable digit gives Unknown, and a fifth digit is
    // ignored ("02121").
    const struct {
        std::string hash;
        Consent consent;
    } cases[] = {
        {"12", {S::Accepted, S::Rejected, S::Unknown, S::Unknown}},
        {"", {}},
        {"1x2", {S::Accepted, S::Unknown, S::Rejected, S::Unknown}},
        {"02121", {S::Unknown, S::Rejected, S::Accepted, S::Rejected}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseConsentHash(c.hash), c.consent) << c.hash;
    // Registry text must match exactly: lower case and a trailing space both give Unknown.
    EXPECT_EQ(StateFromRegistryText("accepted"), S::Unknown);
    EXPECT_EQ(StateFromRegistryText("Rejected "), S::Unknown);
    // Purpose states are case-sensitive in the same way.
    EXPECT_EQ(StateFromPurposeState("optedin"), S::Unknown);
    // ConsentDefaults is an ordered container, so rbegin gives the entry with the greatest name.
    EXPECT_EQ(ConsentDefaults().size(), 25u);
    EXPECT_EQ(ConsentDefaults().rbegin()->first, "iszelko");
}

TEST(ConsentRecordTest, ConsentFromPurposesTakesKnownIdsAndTheLaterDuplicate) {
    // Support appears twice: the later "OptedIn" at index 3 decides. "other" is ignored, and
    // "Pending" leaves product improvement Unknown. FindPurpose still returns the first support
    // entry.
    std::vector<Purpose> purposes(5);
    purposes[0].purposeId = kSupportId, purposes[0].state = "OptedOut";
    purposes[1].purposeId = "other", purposes[1].state = "OptedIn";
    purposes[2].purposeId = kTransferId, purposes[2].state = "OptedIn";
    purposes[3].purposeId = kSupportId, purposes[3].state = "OptedIn";
    purposes[4].purposeId = kImprovementId, purposes[4].state = "Pending";
    EXPECT_EQ(ConsentFromPurposes(purposes), (Consent{S::Accepted, S::Unknown, S::Unknown, S::Accepted}));
    EXPECT_EQ(FindPurpose(purposes, ConsentField::Support).state, "OptedOut");
    EXPECT_EQ(FindPurpose(purposes, ConsentField::Marketing), Purpose{});
}

// ---- the hive ----

TEST_F(ConsentBridgeTest, SubscriptionDeviceGetsItsDefaultsOnceAndKeepsPresentValues) {
    // This id carries more around the vendor and device part than the default one and still counts
    // as a subscription device.
    MakeSubscriptionDevice("PCI\\ACPI\\VEN_ZLKC&DEV_0016&REV_01");
    WriteConfig({{"host", kHost}});
    // An empty TenantID counts as absent and gets its default with a log line, while the present
    // CountryCode keeps "DE".
    SetHive("AllowMarketing", "accepted");
    SetHive("AllowProductEnhancement", "Rejected");
    SetHive("CountryCode", "DE");
    SetHive("TenantID", "");
    auto module = Make();
    EXPECT_EQ(Purposes(), (std::vector<std::string>{"Accepted", "Unknown", "Rejected", "Unknown"}));
    EXPECT_EQ(Hive("CountryCode"), "DE");
    for (const auto& [name, value] : ConsentDefaults())
        if (name != "CountryCode") {
            EXPECT_EQ(Hive(name), value) << name;
        }
    EXPECT_TRUE(
        log_.Contains(info, "Consent Module: Added default value: Individual to the subkey : TenantID"));
    EXPECT_FALSE(log_.Contains(info, "to the subkey : CountryCode"));
    // No progress value was persisted, so the consent starts invalid.
    EXPECT_FALSE(module->IsConsentValid());  // no cloud consent persisted yet

    // A later start changes nothing but an unknown "AllowSupport".
    SetHive("AllowSupport", "Rejected");
    SetHive("PCaaS", "False");
    Make();
    EXPECT_EQ(Purposes(), (std::vector<std::string>{"Rejected", "Unknown", "Rejected", "Unknown"}));
    EXPECT_EQ(Hive("PCaaS"), "False");
}

TEST_F(ConsentBridgeTest, DefaultsGoIntoTheKeyInOneWrite) {
    MakeSubscriptionDevice();
    WriteConfig({{"host", kHost}});
    SetHive("CountryCode", "DE");
    // The key is opened only to find the folder that holds its values file.
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Open(platform::RegistryHive::LocalMachine, kConsentKey, key), 0u);
    // Every write of the key names a new file in its folder and renames it over the values file
    // (watching the names keeps the kernel from merging the renames into one event).
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, key.Folder().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    Make();
    int writes = 0;
    // The buffer is aligned for inotify_event, because events are read in place from it.
    alignas(inotify_event) char events[16 * 1024];
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop
    // ends.
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Only renames onto values.json count; other names in the folder are ignored.
            writes += (event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == "values.json";
            // Each event is a fixed header followed by len bytes of name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    // All the defaults arrive in a single rename, not one per value.
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(Hive("CountryCode"), "DE");
    EXPECT_EQ(Hive("TenantID"), "Individual");
    EXPECT_EQ(Hive("AllowSupport"), "Accepted");
}

TEST_F(ConsentBridgeTest, OtherDevicesLeaveTheHiveUntouched) {
    WriteConfig({{"host", kHost}});
    // First no device file, then a lower-case id: neither makes a subscription device, so the key
    // is never created.
    for (const std::string id : {"", "ACPI\\ven_zlkc&dev_0016"}) {
        if (!id.empty()) MakeSubscriptionDevice(id);
        Make();
        platform::RegistryKey key;
        EXPECT_NE(platform::RegistryKey::Open(platform::RegistryHive::LocalMachine, kConsentKey, key), 0u)
            << id;
    }
    EXPECT_TRUE(
        log_.Contains(error, "Failed to RegOpenKeyExA keyTop key SOFTWARE\\Policies\\Zelko\\Consent"));
}

TEST_F(ConsentBridgeTest, WritingAConsentSetsTheFlagAndTheProgressOnlyWhenGiven) {
    WriteConfig({{"host", kHost}});
    auto module = Make();
    SetHive(kConsentProgressValue, "earlier");
    // An empty progress leaves the earlier one in place, yet the flag still becomes valid.
    module->WriteConsentToRegistry({S::Rejected, S::Accepted, S::Unknown, S::Rejected}, "");
    EXPECT_TRUE(module->IsConsentValid());
    EXPECT_EQ(Hive(kConsentProgressValue), "earlier");
    EXPECT_EQ(Purposes(), (std::vector<std::string>{"Rejected", "Accepted", "Unknown", "Rejected"}));
    EXPECT_EQ(ReadConsent(), (Consent{S::Rejected, S::Accepted, S::Unknown, S::Rejected}));
    // Fields left out of the initializer take the Consent type's defaults.
    module->WriteConsentToRegistry({S::Accepted}, "now");
    EXPECT_EQ(Hive(kConsentProgressValue), "now");
    EXPECT_TRUE(log_.Contains(info, "The downloaded Consent is valid and persisted."));
}

TEST_F(ConsentBridgeTest, StartsValidOnlyWithAPersistedConsentAndAKnownSupport) {
    WriteConfig({{"host", kHost}});
    // A progress value alone is not enough; a known support value has to exist too.
    SetHive(kConsentProgressValue, "2026-01-01T00:00:00Z");
    EXPECT_FALSE(Make()->IsConsentValid());
    SetHive("AllowSupport", "Rejected");
    EXPECT_TRUE(Make()->IsConsentValid());
}

TEST_F(ConsentBridgeTest, ConfigurationFile) {
    // Not readable as JSON: the built-in document, with its "prod" stack.
    for (const std::string& text :
         std::vector<std::string>{"", "{\"stacks\": {", "not json", std::string(1 << 20, '[')}) {
        std::ofstream(scratch() / "consent-bridge-module-config.json") << text;
        EXPECT_NO_THROW(Make("prod"));
        EXPECT_TRUE(log_.Contains(
            error, "Failed to load config: " + (scratch() / "consent-bridge-module-config.json").string()));
    }
    // A stack that is missing or of the wrong shape leaves the module without a consent service: it
    // is built, names the document and what follows, asks nothing and its consent stays invalid.
    const auto path = scratch() / "consent-bridge-module-config.json";
    const std::string named = path.string() + " gives the stack \"dev\" no consent service";
    const std::string follows = "so a device without a valid consent waits in UpdatingConsent";
    // A stack missing, a string, stacks as an array, no host, a numeric host and an empty host.
    // Wrong types also warn once, naming the key.
    const struct {
        json document;
        const char* mistyped;  // the key warned of, if any
    } bad[] = {
        {{{"stacks", {{"prod", {{"host", kHost}}}}}}, nullptr},
        {{{"stacks", {{"dev", "https://x/"}}}}, "dev"},
        {{{"stacks", json::array()}}, "stacks"},
        {{{"stacks", {{"dev", {{"stackName", "dev"}}}}}}, nullptr},
        {{{"stacks", {{"dev", {{"host", 5}}}}}}, "host"},
        {{{"stacks", {{"dev", {{"host", ""}}}}}}, nullptr},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.document.dump());
        std::ofstream(path) << c.document.dump();
        zelko::testing::LogCapture log;
        std::shared_ptr<ConsentBridgeModule> module;
        ASSERT_NO_THROW(module = Make());
        EXPECT_TRUE(log.Contains(error, named));
        EXPECT_TRUE(log.Contains(error, follows));
        if (c.mistyped != nullptr) {
            EXPECT_EQ(log.Count(warning, std::string("\"") + c.mistyped + "\""), 1);
        }
        // Process only logs; a module without a host sends no request.
        module->Process();
        EXPECT_TRUE(log.Contains(error, "ConsentBridgeModule::Process(): " + named));
        EXPECT_FALSE(module->IsConsentValid());
        EXPECT_TRUE(http_->Requests().empty());
    }
}

// The two waits are settings: a damaged one gives its default with one warning naming it.
TEST_F(ConsentBridgeTest, DamagedWaitSettingsGiveTheirDefaults) {
    // Strings, a bool, values out of range and an array are all rejected, each with one warning.
    const struct {
        json value;
        const char* key;
    } cases[] = {
        {"5", "first_time_wait_ms"},           {true, "first_time_wait_ms"},
        {1e12, "first_time_wait_ms"},          {3'600'000, "first_time_wait_ms"},
        {"10", "upload_local_wait_min"},       {0, "upload_local_wait_min"},
        {-5, "upload_local_wait_min"},         {json::array(), "upload_local_wait_min"},
        {int64_t{1} << 40, "upload_local_wait_min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        WriteConfig({{"host", kHost}, {c.key, c.value}});
        zelko::testing::LogCapture log;
        std::shared_ptr<ConsentBridgeModule> module;
        ASSERT_NO_THROW(module = Make());
        EXPECT_EQ(log.Count(warning, c.key), 1);
        EXPECT_TRUE(log.Contains(warning, "consent-bridge-module-config.json"));
        // The interval keeps 720 in every case, including those that damage only the first wait.
        EXPECT_EQ(module->UploadIntervalMinutes(), 720);
    }
}

TEST_F(ConsentBridgeTest, ConfigurationWithoutStacksTakesTheBuiltInDocument) {
    const auto path = scratch() / "consent-bridge-module-config.json";
    // An empty object, an array, null, and a document with "stack" instead of "stacks".
    for (const json& document : {json::object(), json::array(), json(), json{{"stack", {{"prod", 1}}}}}) {
        std::ofstream(path) << document.dump();
        EXPECT_NO_THROW(Make("prod")) << document;
        EXPECT_TRUE(log_.Contains(warning, "No \"stacks\" in " + path.string() + ", loading defaults."))
            << document;
        // The built-in document knows only "prod": named as what stands in for the file.
        EXPECT_NO_THROW(Make("dev")) << document;
        EXPECT_TRUE(log_.Contains(error, "The built-in document in place of " + path.string() +
                                             " gives the stack \"dev\" no consent service"))
            << document;
    }
}

// ---- download ----

TEST_F(ConsentBridgeTest, FirstDownloadWaitsOnceThenWritesTheCloudConsent) {
    MakeSubscriptionDevice();
    WriteConfig({{"host", kHost}});
    auto module = Make();
    // Marketing is opted out with an empty dateTime; support has a dateTime; the unknown purpose
    // has a later one.
    cloud_ = {PurposeJson(kMarketingId, "OptedOut"),
              PurposeJson(kSupportId, "OptedIn", "2026-02-01T10:00:00Z"),
              PurposeJson("other", "OptedIn", "2026-03-01T00:00:00Z")};
    cloud_[0]["dateTime"] = "";

    platform::ScopedFakeSteadyClock steady;
    std::thread step([&] { module->Process(); });
    // Process is now asleep on the fake steady clock, in the first wait.
    ASSERT_TRUE(steady.WaitForSleepers(1));
    EXPECT_TRUE(log_.Contains(info, "Waiting for Pending Association to propagate user's consent..."));
    // With the default first wait of 5000 ms, 4999 ms is not enough, and the next millisecond
    // wakes it.
    steady.Advance(std::chrono::milliseconds(4999));
    EXPECT_TRUE(http_->Requests().empty());
    steady.Advance(std::chrono::milliseconds(1));
    step.join();

    const auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::POST);
    EXPECT_EQ(requests[0].url, "https://consent.test/api/2/consents");
    EXPECT_EQ(requests[0].body, kQueryBody);
    EXPECT_EQ(requests[0].timeout, ConsentManager::kRequestTimeoutSeconds);
    EXPECT_EQ(requests[0].headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    // Every answer has been given back to the client.
    EXPECT_EQ(http_->live, 0);

    EXPECT_TRUE(module->IsConsentValid());
    EXPECT_EQ(Purposes(), (std::vector<std::string>{"Accepted", "Rejected", "Unknown", "Unknown"}));
    // The progress comes from the support purpose's dateTime, not from the unknown purpose's later
    // one.
    EXPECT_EQ(Hive(kConsentProgressValue), "2026-02-01T10:00:00Z");
    EXPECT_TRUE(log_.Contains(debug,
                              "AllowSupport Accepted AllowMarketing Rejected AllowProductEnhancement Unknown "
                              "AllowTransferOutOfCountry Unknown currentConsentHash 1200"));
}

// A failed request is said once, as the failure it is: nothing parsed, nothing downloaded.
TEST_F(ConsentBridgeTest, CloudWithoutAKnownSupportStateLeavesTheConsentInvalid) {
    // With no wait and no subscription device, the hive gets no defaults; only a downloaded
    // consent could write it.
    WriteConfig({{"host", kHost}, {"first_time_wait_ms", 0}});
    const struct {
        Answer answer;
        const char* line;  // the one error line, or none when the consent was downloaded
    } cases[] = {
        {{200, json::array({PurposeJson(kMarketingId, "OptedIn", "t")}).dump()}, nullptr},
        {{200, json::array({PurposeJson(kSupportId, "optedin", "t")}).dump()}, nullptr},
        {{500, "{}"}, "NimbrelDataAccess: http request failure with error code: 500"},
        {{0, ""}, "NimbrelDataAccess: http request failure: "},
        {{200, "[{\"purposeId\": 5}]"}, "failed to parse response [{\"purposeId\": 5}]"},
    };
    auto module = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        log_.Clear();
        // Cases 1 and 2 parse, but support is not a known state; status 0 stands for a request
        // that failed; the last case parses to nothing.
        http_->answer = [&](const FakeHttpClient::Sent&) { return c.answer; };
        module->Process();
        EXPECT_FALSE(module->IsConsentValid());
        const bool failed = c.answer.status != 200;
        EXPECT_EQ(log_.Count(info, "Consent was downloaded."), failed ? 0 : 1);
        // Each pass logs at most one error line of any kind.
        EXPECT_EQ(log_.Count(error, ""), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(log_.Count(error, c.line), 1);
        }
    }
    EXPECT_EQ(http_->Requests().size(), std::size(cases));
    // Marketing's OptedIn from the first case was never written, because that cloud consent had no
    // known support.
    EXPECT_EQ(Hive("AllowMarketing"), "");
    EXPECT_EQ(http_->live, 0);
}

TEST_F(ConsentBridgeTest, NoWaitWhenTheWaitIsZeroOrNegativeAndNoneAfterTheFirstDownload) {
    cloud_ = json::array();
    for (int wait : {0, -5}) {
        WriteConfig({{"host", kHost}, {"first_time_wait_ms", wait}});
        // Both a zero and a negative wait skip the sleep.
        Make()->Process();  // a wait would block: no fake steady clock moves here
    }
    WriteConfig({{"host", kHost}, {"first_time_wait_ms", 60'000}});
    auto module = Make();
    platform::ScopedFakeSteadyClock steady;
    std::thread step([&] { module->Process(); });
    ASSERT_TRUE(steady.WaitForSleepers(1));
    // The wait takes at most half the pass's budget: the request keeps the rest.
    steady.Advance(ConsentBridgeModule::kPassBudget / 2);
    step.join();
    // The consent is still invalid, so this pass downloads again, without a first wait.
    module->Process();
    // One request for each of the two earlier modules, one after the wait, and one from the second
    // pass.
    EXPECT_EQ(http_->Requests().size(), 4u);
}

TEST_F(ConsentBridgeTest, StackWithoutHostLogsAndStaysInvalid) {
    WriteConfig({{"first_time_wait_ms", 0}});
    auto module = Make();
    module->Process();
    EXPECT_FALSE(module->IsConsentValid());
    EXPECT_TRUE(log_.Contains(error, "ConsentBridgeModule::Process(): " +
                                         (scratch() / "consent-bridge-module-config.json").string() +
                                         " gives the stack \"dev\" no consent service"));
    EXPECT_TRUE(http_->Requests().empty());
}

// ---- upload ----

class ConsentUploadTest : public ConsentBridgeTest {
  protected:
    void SetUp() override {
        ConsentBridgeTest::SetUp();
        WriteConfig({{"host", kHost}, {"upload_local_wait_min", 10}});
    }
    // Fake system clock in 100-ns ticks; the upload interval is measured on it.
    platform::ScopedFakeClock clock_{17'000'000'000'000'000};
    static constexpr int64_t kMinute = 60 * platform::kTicksPerSecond;
};

TEST_F(ConsentUploadTest, ChangedLocalConsentIsUploadedOncePerInterval) {
    PersistedConsent("Accepted", "Rejected");
    cloud_ = {PurposeJson(kSupportId, "OptedIn"), PurposeJson(kMarketingId, "OptedIn")};
    auto module = Make();
    ASSERT_TRUE(module->IsConsentValid());

    // Exactly ten minutes is not past the ten-minute interval; one more tick is.
    clock_.Advance(10 * kMinute);  // not yet past the interval
    module->Process();
    EXPECT_TRUE(http_->Requests().empty());

    clock_.Advance(1);
    module->Process();
    const auto updates = http_->Updates();
    ASSERT_EQ(updates.size(), 1u);
    // Only marketing differs (cloud OptedIn, local Rejected), so one update sends OptedOut with
    // marketing's resourceId, country "us" and the lower-case device id.
    EXPECT_EQ(updates[0].url,
              "https://consent.test/api/2/consents?language=en&country=us&deviceId=4c4c4544-0042-3510"
              "&resourceId=res-advertising.device.telemetry.unmanaged.-.ps&state=OptedOut"
              "&purposeId=advertising.device.telemetry.unmanaged.-.ps");
    EXPECT_EQ(updates[0].body, "");
    EXPECT_EQ(updates[0].timeout, ConsentManager::kRequestTimeoutSeconds);
    EXPECT_TRUE(updates[0].headers.empty());
    // The uploaded hash is what later checks compare against.
    EXPECT_EQ(Hive(kUploadedHashValue), "1200");
    EXPECT_TRUE(
        log_.Contains(info, "succeeded to set res-advertising.device.telemetry.unmanaged.-.pstoOptedOut"));
    EXPECT_TRUE(log_.Contains(info, "Consent was changed and was uploaded to the cloud "));

    // Unchanged since the upload: only the hive is read.
    clock_.Advance(11 * kMinute);
    module->Process();
    // One query and one update from the earlier upload; this pass sends nothing.
    EXPECT_EQ(http_->Requests().size(), 2u);
    EXPECT_EQ(http_->live, 0);
}

TEST_F(ConsentUploadTest, UnknownLocalSupportWarnsAndRestartsTheInterval) {
    PersistedConsent("Accepted", "Rejected");
    auto module = Make();
    SetHive("AllowSupport", "accepted");
    clock_.Advance(11 * kMinute);
    module->Process();
    // An unreadable support value counts as invalid; the check still restarts the interval, so
    // five minutes later nothing is asked.
    EXPECT_TRUE(log_.Contains(warning, "Trying to upload consent for the registry, but it's not valid."));
    SetHive("AllowSupport", "Accepted");
    clock_.Advance(5 * kMinute);
    module->Process();
    EXPECT_TRUE(http_->Requests().empty());
    EXPECT_TRUE(module->IsConsentValid());
}

TEST_F(ConsentUploadTest, EachFieldSendsTheLocalStateWhereTheCloudDiffers) {
    PersistedConsent("Accepted", "Rejected");
    auto module = Make();
    const struct {
        const char* local;
        const char* cloud;  // the marketing purpose's state at the cloud; null: absent
        const char* sent;   // null: nothing
        bool uploaded = true;
    } cases[] = {
        {"1200", "OptedIn", "OptedOut"}, {"1100", "OptedOut", "OptedIn"}, {"1000", "OptedIn", "OptedOut"},
        {"1000", "OptedOut", nullptr},   {"1000", "Pending", nullptr},    {"1100", "OptedIn", nullptr},
        // A change the service has no purpose for cannot be sent: it is not uploaded.
        {"1100", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " " + (c.cloud ? c.cloud : "absent"));
        cloud_ = {PurposeJson(kSupportId, "OptedIn")};
        if (c.cloud) cloud_.push_back(PurposeJson(kMarketingId, c.cloud));
        const size_t before = http_->Updates().size();
        EXPECT_EQ(module->UploadConsent(c.local), c.uploaded);
        const auto updates = http_->Updates();
        ASSERT_EQ(updates.size() - before, c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_NE(updates.back().url.find(std::string("&state=") + c.sent + "&purposeId=" + kMarketingId),
                      std::string::npos);
        }
    }
    // A local support without a state withdraws the cloud's acceptance; every field is attempted.
    cloud_ = {PurposeJson(kSupportId, "OptedIn"), PurposeJson(kTransferId, "OptedOut")};
    // Support Unknown against OptedIn sends OptedOut, and transfer Accepted against OptedOut sends
    // OptedIn. Both updates fail with 500.
    update_ = [](const FakeHttpClient::Sent&) { return Answer{500, ""}; };
    EXPECT_FALSE(module->UploadConsent("0001"));
    // Three updates from the loop plus the two above, so the first failure does not stop the
    // second field.
    EXPECT_EQ(http_->Updates().size(), 5u);
    EXPECT_TRUE(log_.Contains(error, "Failed to UploadConsent 0"));
}

TEST_F(ConsentUploadTest, FailedDownloadOrUpdateKeepsTheChangePending) {
    PersistedConsent("Accepted", "Rejected");
    auto module = Make();
    const struct {
        Answer query;
        Answer update;
        const char* line;
    } failures[] = {
        {{503, ""}, {}, "Failed to UploadConsent: the consent service gave no purposes"},
        {{200, "[]"}, {}, "Failed to UploadConsent: the consent service gave no purposes"},
        {{200, ""},
         {200, R"({"consents": [{"resourceId": "another"}]})"},
         "failed to set res-advertising.device.telemetry.unmanaged.-.ps"},
        {{200, ""},
         {200, R"({"other": []})"},
         "failed to set res-advertising.device.telemetry.unmanaged.-.ps"},
        {{200, ""}, {200, "not json"}, "failed to parse response "},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.line);
        const json purposes = {PurposeJson(kSupportId, "OptedIn"), PurposeJson(kMarketingId, "OptedIn")};
        http_->answer = [&](const FakeHttpClient::Sent& sent) {
            if (sent.method == HttpMethod::POST)
                return f.query.body.empty() && f.query.status == 200 ? Answer{200, purposes.dump()} : f.query;
            return f.update;
        };
        clock_.Advance(11 * kMinute);
        module->Process();
        EXPECT_TRUE(log_.Contains(error, f.line));
        // The uploaded hash stays empty, so the same change is tried again at the next interval.
        EXPECT_EQ(Hive(kUploadedHashValue), "");
    }
    // Once the service answers, the next interval sends it.
    http_->answer = [this](const FakeHttpClient::Sent& sent) {
        if (sent.method == HttpMethod::POST)
            return Answer{
                200, json{PurposeJson(kSupportId, "OptedIn"), PurposeJson(kMarketingId, "OptedIn")}.dump()};
        return update_(sent);
    };
    clock_.Advance(11 * kMinute);
    module->Process();
    EXPECT_EQ(Hive(kUploadedHashValue), "1200");
    EXPECT_EQ(http_->live, 0);
}

// ---- the wire ----

TEST_F(ConsentBridgeTest, RequestTextsEncodeWhatWouldBreakThem) {
    EXPECT_EQ(ConsentManager::CreateQueryPayload("en", "a\"b & c", {"x", "y\\z"}),
              R"({"language": "en", "purposeIdList": ["x","y\\z"], "deviceId": "a\"b & c"})");
    EXPECT_EQ(ConsentManager::CreateQueryPayload("en", "d", {}),
              R"({"language": "en", "purposeIdList": [], "deviceId": "d"})");
    EXPECT_EQ(
        ConsentManager::CreateQueryPayload("en", "us", "a b&c", "r=1&state=OptedIn", "OptedOut", "p.-_~"),
        "language=en&country=us&deviceId=a%20b%26c&resourceId=r%3D1%26state%3DOptedIn&state=OptedOut"
        "&purposeId=p.-_~");

    // The device id travels encoded in both requests.
    device_ = std::make_shared<FakeDeviceInfo>("A B&\"C");
    PersistedConsent("Accepted", "Rejected");
    WriteConfig({{"host", kHost}});
    auto module = Make();
    cloud_ = {PurposeJson(kSupportId, "OptedIn"), PurposeJson(kMarketingId, "OptedIn")};
    EXPECT_TRUE(module->UploadConsent("1200"));
    const auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(R"("deviceId": "a b&\"c")"), std::string::npos);
    EXPECT_NE(requests[1].url.find("&deviceId=a%20b%26%22c&"), std::string::npos);
}

// A host is taken as its owner wrote it: one "/" between it and the service's path either way.
TEST_F(ConsentBridgeTest, HostAndPathJoinWithOneSlashWhateverTheHostEndsWith) {
    const struct {
        const char* host;
        const char* base;  // what the requests' addresses start with
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080//", "http://127.0.0.1:8080/"},
        {"https://consent.test/stack", "https://consent.test/stack/"},
        {"https://consent.test/stack/", "https://consent.test/stack/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        http_->answer = [](const FakeHttpClient::Sent&) { return Answer{200, "[]"}; };
        // The join makes one "/" between host and path, even for a host ending in "//".
        const ConsentManager manager(c.host);
        EXPECT_EQ(manager.GetPurposeMetadata("{}", http_), "[]");
        EXPECT_EQ(manager.SetSpecificPurposeMetada("language=en&state=OptedIn", http_), "[]");
        const auto requests = http_->Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[requests.size() - 2].url, std::string(c.base) + "api/2/consents");
        EXPECT_EQ(requests.back().url, std::string(c.base) + "api/2/consents?language=en&state=OptedIn");
    }
    // The module reads the host from its document as written, without the closing "/".
    WriteConfig({{"host", "https://consent.test"}, {"first_time_wait_ms", 0}});
    cloud_ = {PurposeJson(kSupportId, "OptedIn", "t")};
    http_->answer = [this](const FakeHttpClient::Sent&) { return Answer{200, cloud_.dump()}; };
    auto module = Make();
    module->Process();
    EXPECT_EQ(http_->Requests().back().url, "https://consent.test/api/2/consents");
    EXPECT_TRUE(module->IsConsentValid());
}

// A service that refuses or cannot be reached is named by the address called (without the query,
// which carries the device's ids); a request the stop ended is no failure.
TEST_F(ConsentBridgeTest, AFailingServiceIsNamedByTheAddressCalled) {
    const std::string url = ", url: http://127.0.0.1:9/api/2/consents";
    const struct {
        Answer answer;
        bool update;
        std::string line;
    } cases[] = {
        {{404, "{}"}, false, "NimbrelDataAccess: http request failure with error code: 404" + url},
        {{503, ""}, true, "NimbrelDataAccess: http request failure with error code: 503" + url},
        {{0, ""}, false, "NimbrelDataAccess: http request failure: "},
        {{0, ""}, true, "NimbrelDataAccess: http request failure: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_.Clear();
        http_->answer = [&](const FakeHttpClient::Sent&) { return c.answer; };
        // Nothing needs to listen on this port; the fake client gives every answer.
        const ConsentManager manager("http://127.0.0.1:9");
        const std::string answer = c.update ? manager.SetSpecificPurposeMetada("deviceId=secret-id", http_)
                                            : manager.GetPurposeMetadata("{}", http_);
        EXPECT_EQ(answer, "");
        EXPECT_EQ(log_.Count(error, c.line), 1);
        EXPECT_EQ(log_.Count(error, url), 1);
        // The query carrying the device id never reaches the log.
        EXPECT_EQ(log_.Count(error, "secret-id"), 0);
    }
    log_.Clear();
    auto cancel = std::make_shared<shared::http::HttpCancel>();
    // The token is cancelled before the request, so the failure that follows counts as the stop's.
    cancel->Cancel();
    http_->answer = [](const FakeHttpClient::Sent&) { return Answer{0, ""}; };
    EXPECT_EQ(ConsentManager("http://127.0.0.1:9", 0, cancel).GetPurposeMetadata("{}", http_), "");
    EXPECT_EQ(log_.Count(error, "NimbrelDataAccess"), 0);
}

TEST_F(ConsentBridgeTest, EmptyPayloadOrHostSendsNothing) {
    ConsentManager manager("");
    EXPECT_EQ(manager.GetPurposeMetadata("{}", http_), "");
    manager.host = kHost;
    EXPECT_EQ(manager.GetPurposeMetadata("", http_), "");
    EXPECT_EQ(manager.SetSpecificPurposeMetada("", http_), "");
    EXPECT_TRUE(http_->Requests().empty());
    // A device whose id cannot be read gives an empty biosUUID and logs an error.
    device_->uuidThrows = true;
    WriteConfig({{"host", kHost}});
    EXPECT_EQ(Make()->biosUUID(), "");
    EXPECT_TRUE(log_.Contains(error, "Consent bridge module failed to read Biod UUID: no SMBIOS table"));
}

TEST(PurposeListTest, AnswersOfEveryShape) {
    zelko::testing::LogCapture log;
    const struct {
        std::string text;
        std::vector<std::string> resourceIds;
    } cases[] = {
        {R"([{"resourceId": "a", "state": "OptedIn"}, {"resourceId": "b"}])", {"a", "b"}},
        {"[]", {}},
        {"null", {}},
        {R"({"z": {"resourceId": "z"}, "a": 5})", {"", "z"}},
        {R"("text")", {""}},
        {R"([{"resourceId": "a"}, {"resourceId": "b", "organization": null}, {"resourceId": "c"}])", {"a"}},
        {"", {}},
        {"[{\"resourceId\": \"a\"", {}},
        {std::string(100000, '['), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& purpose : ConsentManager::DeserializePurposeList(c.text))
            ids.push_back(purpose.resourceId);
        EXPECT_EQ(ids, c.resourceIds) << c.text.substr(0, 60);
    }
    EXPECT_TRUE(log.Contains(error,
                             "failed to parse response [{\"resourceId\": \"a\"}, {\"resourceId\": \"b\", "
                             "\"organization\": null}"));
    // Every field maps to its member; the unknown "extra" is ignored.
    const auto all = ConsentManager::DeserializePurposeList(
        R"([{"resourceId":"1","tenantId":"2","state":"3","organization":"4","purposeId":"5","purposeResourceId":"6",
        "purposeVersion":"7","originType":"8","originId":"9","programId":"10","verbiageType":"11","verbiageValue":"12",
        "verbiageLocale":"13","deviceId":"14","processingBasis":"15","dateTime":"16","extra":{}}])");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (Purpose{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                               "15", "16"}));
}

// ---- module set-up ----

class SubscriptionSource : public ISource {
  public:
    std::string GetName() const override { return "SubscriptionSource"; }
    // The one feature that makes SetUpConsent build the module.
    FeatureList GetFeatures() override { return {MakeFeature("ZelkoPlenarSubscription")}; }
};

TEST_F(ConsentBridgeTest, SetUpGivesTheModuleOnlyToSubscriptionDevices) {
    std::ofstream(scratch() / "consent-bridge-module-config.json")
        << json{{"stacks", {{"dev", {{"host", kHost}}}}}};
    // A finder with no sources: the device gets the other consent source, and its feature shows up
    // in the finder.
    FeatureFinder plain({});
    EXPECT_EQ(SetUpConsent(plain, "dev", scratch(), device_, http_), nullptr);
    EXPECT_TRUE(log_.Contains(info, "Initial PSConsentSource"));
    EXPECT_EQ(plain.GetFeaturesByName("PrivacySettingsAppInstalled").size(), 1u);

    FeatureFinder subscription({std::make_shared<SubscriptionSource>()});
    auto module = SetUpConsent(subscription, "dev", scratch(), device_, http_);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(log_.Contains(info, "Loading consent bridge module completed."));
    EXPECT_TRUE(subscription.GetFeaturesByName("PrivacySettingsAppInstalled").empty());
    // A stack the document lacks: the module is built, and its log names the document.
    EXPECT_NE(SetUpConsent(subscription, "missing", scratch(), device_, http_), nullptr);
    EXPECT_TRUE(log_.Contains(error, "gives the stack \"missing\" no consent service"));
}

}  // namespace
}  // namespace zelko::plenar::agent
