#include "config/remote_config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config/config_service.h"
#include "consent/consent_manager.h"
#include "foundation/error_conversion.h"
#include "foundation/utils_files.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "testing/fake_connectivity.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/thread_count.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::plenar::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using shared::error::Error;
using shared::error::ErrorCategory;

constexpr const char* kTopic = "$aws/things/device/shadow/name/grants/update/accepted";
// Logged once a new watch listens and has read the consent.
constexpr const char* kWatchUp = ": the registry watch listens, consent read";

std::string Shadow(int64_t version, const json& data) {
    return json{{"version", version}, {"state", {{"desired", {{"data", data}}}}}}.dump();
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The owner's side: every announced save, with the document as it was announced.
class Announcements {
  public:
    RemoteConfig::ChangeCallback Callback() {
        return [this](std::shared_ptr<BaseConfig> config) {
            json document = config->GetConfig();
            std::lock_guard lock(mutex_);
            documents_.push_back(std::move(document));
            cv_.notify_all();
        };
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return documents_.size();
    }
    json Last() {
        std::lock_guard lock(mutex_);
        return documents_.empty() ? json() : documents_.back();
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return documents_.size() >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> documents_;
};

// Consent that cannot be read once the test says so: the failure meets the registry watch's
// callback on the monitor's thread.
class FailingConsent : public zelko::testing::FakeConnectivity {
  public:
    bool IsValidConsent() override {
        if (fail) throw std::runtime_error("consent store unreadable");
        return FakeConnectivity::IsValidConsent();
    }
    std::atomic<bool> fail{false};
};

// Files written meanwhile may not grow past the limit, which holds for root as well.
class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    void (*old_handler_)(int);
};

class RemoteConfigTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        shadow_ = "rc-" + std::to_string(::getpid()) + "-" + info->name();
        connectivity_ = std::make_shared<zelko::testing::FakeConnectivity>();
        threads_ = zelko::testing::ThreadCount();
    }
    void TearDown() override {
        // A watch whose callback held the last reference ends on its own thread, which may still log
        // and announce: this fixture's capture and callbacks outlive it.
        for (int i = 0; i < 5 && zelko::testing::ThreadCountSettlingAt(threads_) > threads_; ++i) {
        }
        std::error_code ignored;
        fs::remove(StatePath(), ignored);
    }

    std::shared_ptr<RemoteConfig> Make(bool watch, const std::string& topic = "",
                                       const ordered_json& defaults = ordered_json::object()) {
        return RemoteConfig::Create("grants", shadow_, connectivity_, topic, watch, announcements_.Callback(),
                                    defaults, scratch(), "RemoteConfigs",
                                    [this](std::chrono::milliseconds, std::function<void()> f) {
                                        std::lock_guard lock(planned_mutex_);
                                        planned_.push_back(std::move(f));
                                    });
    }
    // Runs what the configuration planned on its owner's schedule so far, as the owner would once
    // the delay is over.
    void RunPlanned() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(planned_mutex_);
            due.swap(planned_);
        }
        for (auto& f : due) f();
    }
    fs::path StatePath() const { return agent::Utils::GetExecutableDirectory() / (shadow_ + "-state.json"); }
    fs::path ConfigPath() const { return scratch() / "RemoteConfigs" / "grants-config.json"; }
    json StoredShadow() const { return json::parse(ReadText(StatePath())).value("shadow_data", json()); }
    // Releases the configuration and waits until its registry watch is closed: a registry callback
    // in flight holds the configuration (and may still call back) for a moment after the owner
    // lets go, and the configuration then ends on the monitor's thread.
    void Drop(std::shared_ptr<RemoteConfig>& config) {
        const char* closed = "~RegistryMonitor Closing registry event and registry.";
        int before = log_.Count(logging::info, closed);
        config.reset();
        EXPECT_TRUE(log_.WaitFor(logging::info, closed, before + 1));
    }
    void CreateConsentKey() {
        ASSERT_EQ(agent::ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine,
                                                             RemoteConfig::kConsentKey, "Seed", "0"),
                  0);
    }
    void TouchConsentKey(const std::string& value) {
        ASSERT_EQ(
            agent::ConsentManager::WriteRegistrySubKey(platform::RegistryHive::LocalMachine,
                                                       RemoteConfig::kConsentKey, "AllowAIExperience", value),
            0);
    }

    zelko::testing::LogCapture log_;
    size_t threads_ = 0;
    std::string shadow_;
    std::shared_ptr<zelko::testing::FakeConnectivity> connectivity_;
    Announcements announcements_;
    std::mutex planned_mutex_;
    std::vector<std::function<void()>> planned_;
};

TEST_F(RemoteConfigTest, FreshConfigurationWritesOnlyAnEmptyStateFile) {
    auto config = Make(false, "", ordered_json{{"data", {{"x", 1}}}, {"other", 2}});
    // Without a stored shadow, "data" is replaced by null; other default keys stay.
    EXPECT_EQ(config->GetConfig(), (json{{"data", nullptr}, {"other", 2}}));
    EXPECT_EQ(ReadText(StatePath()), "{}");
    EXPECT_FALSE(fs::exists(ConfigPath()));
    EXPECT_EQ(announcements_.Count(), 0u);
}

TEST_F(RemoteConfigTest, FetchedVersionRules) {
    auto config = Make(false);
    connectivity_->SetShadow(Shadow(3, {{"grants", {"a"}}}));
    EXPECT_FALSE(config->Fetch());
    EXPECT_EQ(announcements_.Count(), 1u);
    EXPECT_EQ(json::parse(ReadText(ConfigPath())), (json{{"data", {{"grants", {"a"}}}}}));
    EXPECT_EQ(StoredShadow()["version"], 3);
    // The state file is compact and has no line end after its closing brace.
    std::string state_text = ReadText(StatePath());
    EXPECT_EQ(state_text, json::parse(state_text).dump());

    // Equal and older versions without a pending error write nothing.
    fs::remove(ConfigPath());
    for (int version : {3, 2}) {
        connectivity_->SetShadow(Shadow(version, {{"grants", {"old"}}}));
        EXPECT_FALSE(config->Fetch());
    }
    EXPECT_FALSE(fs::exists(ConfigPath()));
    EXPECT_EQ(announcements_.Count(), 1u);
    EXPECT_TRUE(log_.Contains(logging::warning, "Shadow event is outdated and will be discarded."));
    EXPECT_TRUE(
        log_.Contains(logging::debug, "Fetch - No change in shadow version detected. JSON file will not"));

    // A fetch error is recorded, saved, announced and returned unchanged.
    Error failure(ErrorCategory::EC_Component, 14, R"({"error":"x","http_code":500,"iot_code":0})", "int",
                  "");
    connectivity_->SetShadowError(failure);
    EXPECT_EQ(config->Fetch(), failure);
    EXPECT_EQ(announcements_.Last()["agent_error"], agent::error::ErrorToString(failure));
    EXPECT_EQ(announcements_.Last()["data"], (json{{"grants", {"a"}}}));

    // An equal version clears the pending error.
    connectivity_->SetShadow(Shadow(3, {{"grants", {"a"}}}));
    EXPECT_FALSE(config->Fetch());
    EXPECT_EQ(announcements_.Count(), 3u);
    EXPECT_FALSE(announcements_.Last().contains("agent_error"));
    EXPECT_TRUE(log_.Contains(logging::debug, "but agent_error should be reset"));

    // A document out of shadow format becomes the data; the stored version stays.
    connectivity_->SetShadow(R"({"version": 5})");
    EXPECT_FALSE(config->Fetch());
    EXPECT_EQ(announcements_.Last()["data"], (json{{"version", 5}}));
    EXPECT_NE(announcements_.Last()["agent_error"].get<std::string>().find("Invalid shadow format"),
              std::string::npos);
    EXPECT_EQ(StoredShadow()["version"], 3);
    connectivity_->SetShadow(Shadow(4, "four"));
    EXPECT_FALSE(config->Fetch());
    EXPECT_EQ(announcements_.Last(), (json{{"data", "four"}}));

    connectivity_->SetShadow("not json");
    EXPECT_THROW(config->Fetch(), json::parse_error);
}

// A document from the cloud nested past the limit is damaged: refused with the format error, and
// the stored shadow stays. One within the limit is stored at about its own size.
TEST_F(RemoteConfigTest, DeeplyNestedShadowIsRefusedAndStateFilesStayCompact) {
    auto nested = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += R"({"a":)";
        text += "1";
        text += std::string(levels, '}');
        return text;
    };
    auto config = Make(false);
    // The shadow's own "state", "desired" and "data" take three levels.
    const std::string fits = R"({"version": 3, "state": {"desired": {"data": )" + nested(60) + "}}}";
    connectivity_->SetShadow(fits);
    EXPECT_FALSE(config->Fetch());
    EXPECT_EQ(StoredShadow()["version"], 3);
    EXPECT_LT(ReadText(StatePath()).size(), 2 * fits.size());

    for (const int levels : {62, 3000}) {
        SCOPED_TRACE(levels);
        const std::string deep =
            R"({"version": 4, "state": {"desired": {"data": )" + nested(levels) + "}}}";
        connectivity_->SetShadow(deep);
        EXPECT_FALSE(config->Fetch());
        EXPECT_NE(announcements_.Last()["agent_error"].get<std::string>().find("Invalid shadow format"),
                  std::string::npos);
        EXPECT_EQ(announcements_.Last()["data"], json::parse(fits)["state"]["desired"]["data"]);
        EXPECT_EQ(StoredShadow()["version"], 3);
        EXPECT_LT(ReadText(StatePath()).size(), 2 * fits.size());
        EXPECT_LT(ReadText(ConfigPath()).size(), 2 * fits.size());
        EXPECT_TRUE(log_.Contains(logging::warning, "The shadow " + shadow_ + " is nested deeper than 64 levels"));
    }
}

TEST_F(RemoteConfigTest, FetchErrorOnAFreshConfiguration) {
    auto config = Make(false);
    Error failure(ErrorCategory::EC_Component, 1, "IoT device is not initialized.", "type", "");
    connectivity_->SetShadowError(failure);
    EXPECT_EQ(config->Fetch(), failure);
    EXPECT_EQ(json::parse(ReadText(ConfigPath())),
              (json{{"data", nullptr}, {"agent_error", agent::error::ErrorToString(failure)}}));
    EXPECT_EQ(announcements_.Count(), 1u);
}

TEST_F(RemoteConfigTest, VersionsThatAreNotNumbers) {
    auto config = Make(false);
    EXPECT_TRUE(config->IsNewVersionOfShadow(json{{"version", 1.9}}));
    connectivity_->SetShadow(Shadow(2, 1));
    ASSERT_FALSE(config->Fetch());
    EXPECT_FALSE(config->IsNewVersionOfShadow(json{{"version", 2.9}}));
    EXPECT_TRUE(config->IsNewVersionOfShadow(json{{"version", 1e300}}));
    EXPECT_FALSE(config->IsNewVersionOfShadow(json{{"version", "9"}}));
    EXPECT_TRUE(log_.Contains(logging::warning, "Error while parsing version "));
    EXPECT_FALSE(config->IsNewVersionOfShadow(json{{"state", 1}}));
}

TEST_F(RemoteConfigTest, PushedVersionRulesAndNothingEscapesTheCallback) {
    auto config = Make(false, kTopic);
    ASSERT_FALSE(config->Subscribe());
    EXPECT_TRUE(connectivity_->IsSubscribed(kTopic, shadow_));

    connectivity_->Push(kTopic, Shadow(1, {{"grants", {"g"}}}));
    EXPECT_EQ(announcements_.Count(), 1u);
    connectivity_->Push(kTopic, Shadow(1, {{"grants", {"other"}}}));
    EXPECT_EQ(announcements_.Count(), 1u);
    EXPECT_TRUE(log_.Contains(logging::debug, "OnTopicChange - No change in shadow version detected."));

    Error failure(ErrorCategory::EC_Network, 7, "lost", "int", "");
    connectivity_->Push(kTopic, "", failure);
    EXPECT_EQ(announcements_.Count(), 2u);
    EXPECT_EQ(announcements_.Last()["agent_error"], agent::error::ErrorToString(failure));
    connectivity_->Push(kTopic, Shadow(1, {{"grants", {"g"}}}));
    EXPECT_EQ(announcements_.Count(), 3u);
    EXPECT_FALSE(announcements_.Last().contains("agent_error"));

    // Text that is not JSON is recorded as the configuration's error instead of escaping.
    connectivity_->Push(kTopic, "{broken");
    EXPECT_EQ(announcements_.Count(), 4u);
    EXPECT_NE(announcements_.Last()["agent_error"].get<std::string>().find("parse error"), std::string::npos);
    EXPECT_EQ(announcements_.Last()["data"], (json{{"grants", {"g"}}}));

    connectivity_->Push(kTopic, Shadow(2, {{"grants", {"h"}}}));
    EXPECT_EQ(announcements_.Last(), (json{{"data", {{"grants", {"h"}}}}}));

    config.reset();
    EXPECT_FALSE(connectivity_->IsSubscribed(kTopic, shadow_));
    EXPECT_EQ(connectivity_->UnsubCalls(), 1);
}

TEST_F(RemoteConfigTest, RefusedSubscription) {
    auto config = Make(false, kTopic);
    connectivity_->SetSubResult({200, 0, std::nullopt, {}});
    Error error = config->Subscribe();
    EXPECT_EQ(error.category(), ErrorCategory::EC_Component);
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.type(), "int");
    json message = json::parse(error.what());
    EXPECT_EQ(message["http_code"], 200);
    EXPECT_EQ(message["iot_code"], 0);
    EXPECT_EQ(error.what().find(R"({"error":)"), 0u);
    EXPECT_LT(error.what().find("http_code"), error.what().find("iot_code"));

    // The client's error text may hold bytes that are not UTF-8: still a refusal, never a throw.
    connectivity_->SetSubResult({0, 3, std::nullopt, Error(ErrorCategory::EC_Network, 1, "bad \xff byte")});
    Error refused;
    ASSERT_NO_THROW(refused = config->Subscribe());
    EXPECT_EQ(refused.code(), -1);
    EXPECT_EQ(json::parse(refused.what())["iot_code"], 3);
}

TEST_F(RemoteConfigTest, NoTopicMeansNoUnsubscribe) {
    auto config = Make(false);
    EXPECT_FALSE(config->Subscribe());
    config.reset();
    EXPECT_EQ(connectivity_->SubCalls(), 0);
    EXPECT_EQ(connectivity_->UnsubCalls(), 0);
}

TEST_F(RemoteConfigTest, StateFilesThatCannotBeUsedAreRewritten) {
    for (const char* content : {"[1, 2]", "{\"shadow_data\": ", "7"}) {
        std::ofstream(StatePath(), std::ios::trunc) << content;
        std::shared_ptr<RemoteConfig> config;
        ASSERT_NO_THROW(config = Make(false)) << content;
        EXPECT_EQ(config->GetConfig(), (json{{"data", nullptr}})) << content;
        EXPECT_EQ(ReadText(StatePath()), "{}") << content;
    }
    // Other keys of a good state file are kept when it is written back.
    std::ofstream(StatePath(), std::ios::trunc) << R"({"extra": 1, "shadow_data": )" << Shadow(4, "x") << "}";
    auto config = Make(false);
    EXPECT_EQ(config->GetConfig(), (json{{"data", "x"}}));
    connectivity_->SetShadow(Shadow(5, "y"));
    ASSERT_FALSE(config->Fetch());
    EXPECT_EQ(json::parse(ReadText(StatePath()))["extra"], 1);
}

TEST_F(RemoteConfigTest, StoredShadowsOfAnotherShapeAreDroppedInsteadOfFailingEveryStart) {
    for (const char* shadow : {R"("x")", R"({"state": 3})", R"({"state": {"desired": []}})"}) {
        std::ofstream(StatePath(), std::ios::trunc) << R"({"extra": 1, "shadow_data": )" << shadow << "}";
        std::shared_ptr<RemoteConfig> config;
        ASSERT_NO_THROW(config = Make(false)) << shadow;
        EXPECT_EQ(config->GetConfig(), (json{{"data", nullptr}})) << shadow;
        EXPECT_EQ(json::parse(ReadText(StatePath())), (json{{"extra", 1}})) << shadow;
    }
    // A null "state" or "desired" is usable: the lookup makes objects of them.
    for (const char* shadow : {R"({"state": null})", R"({"state": {"desired": null}})"}) {
        std::ofstream(StatePath(), std::ios::trunc) << R"({"shadow_data": )" << shadow << "}";
        std::shared_ptr<RemoteConfig> config;
        ASSERT_NO_THROW(config = Make(false)) << shadow;
        EXPECT_EQ(config->GetConfig(), (json{{"data", nullptr}})) << shadow;
        EXPECT_EQ(StoredShadow(), json::parse(shadow)) << shadow;
    }
}

TEST_F(RemoteConfigTest, TelemetryGrantIsAddedOnlyWhereTheDataCanHoldIt) {
    CreateConsentKey();
    connectivity_->SetConsent(true);
    for (const json& data : {json("text"), json{1, 2}, json{{"grants", "all"}}}) {
        std::ofstream(StatePath(), std::ios::trunc) << R"({"shadow_data": )" << Shadow(1, data) << "}";
        std::shared_ptr<RemoteConfig> config;
        ASSERT_NO_THROW(config = Make(true)) << data;
        EXPECT_EQ(config->GetConfig()["data"], data);
    }
    // A null list becomes a list holding the grant.
    std::ofstream(StatePath(), std::ios::trunc) << R"({"shadow_data": )" << Shadow(1, {{"grants", nullptr}}) << "}";
    EXPECT_EQ(Make(true)->GetConfig()["data"], (json{{"grants", {RemoteConfig::kTelemetryGrant}}}));
}

TEST_F(RemoteConfigTest, ErrorTextsThatAreNotUtf8AreStoredEscaped) {
    auto config = Make(false, kTopic);
    ASSERT_FALSE(config->Subscribe());
    connectivity_->SetShadowError(Error(ErrorCategory::EC_Component, 1, "bad \xff byte", "type", ""));
    config->Fetch();
    EXPECT_EQ(announcements_.Count(), 1u);
    const json stored = json::parse(ReadText(ConfigPath()));
    EXPECT_NE(stored["agent_error"].get<std::string>().find("bad \\xFF byte"), std::string::npos);
    connectivity_->Push(kTopic, "", Error(ErrorCategory::EC_Component, 2, "\xc3(", "t", ""));
    ASSERT_TRUE(announcements_.WaitFor(2));
    EXPECT_NE(json::parse(ReadText(ConfigPath()))["agent_error"].get<std::string>().find("\\xC3("),
              std::string::npos);
    // Later saves go on working.
    connectivity_->SetShadow(Shadow(1, "fine"));
    ASSERT_FALSE(config->Fetch());
    EXPECT_EQ(json::parse(ReadText(ConfigPath())), (json{{"data", "fine"}}));
    EXPECT_EQ(announcements_.Count(), 3u);
}

TEST_F(RemoteConfigTest, ConfigurationFileThatIsNoObjectFallsBackToTheDefault) {
    fs::create_directories(ConfigPath().parent_path());
    std::ofstream(ConfigPath()) << "[1]";
    std::shared_ptr<RemoteConfig> config;
    ASSERT_NO_THROW(config = Make(false, "", ordered_json{{"other", true}}));
    EXPECT_EQ(config->GetConfig(), (json{{"data", nullptr}, {"other", true}}));
}

TEST_F(RemoteConfigTest, TelemetryGrantFollowsTheWatchAndConsent) {
    CreateConsentKey();
    connectivity_->SetConsent(true);
    EXPECT_EQ(Make(false)->GetConfig(), (json{{"data", nullptr}}));
    EXPECT_EQ(Make(true)->GetConfig(), (json{{"data", {{"grants", {RemoteConfig::kTelemetryGrant}}}}}));
    EXPECT_FALSE(fs::exists(ConfigPath()));

    // A device of its own: the watches made above read their device's flag on their own threads.
    const auto plain = std::exchange(connectivity_, std::make_shared<zelko::testing::FakeConnectivity>());
    connectivity_->isCorvaneDevice = true;
    connectivity_->SetConsent(false);
    EXPECT_EQ(Make(true)->GetConfig(), (json{{"data", {{"grants", {RemoteConfig::kTelemetryGrant}}}}}));
    connectivity_ = plain;

    auto config = Make(true);
    connectivity_->SetConsent(true);
    connectivity_->SetShadow(Shadow(1, {{"grants", {"a", RemoteConfig::kTelemetryGrant}}}));
    ASSERT_FALSE(config->Fetch());
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"a", RemoteConfig::kTelemetryGrant}));
    connectivity_->SetShadow(Shadow(2, {{"grants", {"b"}}}));
    ASSERT_FALSE(config->Fetch());
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"b", RemoteConfig::kTelemetryGrant}));
    // The grant lives in the configuration only, never in the stored shadow.
    EXPECT_EQ(StoredShadow()["state"]["desired"]["data"]["grants"], (json{"b"}));
}

TEST_F(RemoteConfigTest, RegistryChangeThatFlipsConsentSavesAndAnnouncesOnce) {
    CreateConsentKey();
    auto config = Make(true);
    ASSERT_TRUE(log_.WaitFor(logging::info, kWatchUp));
    EXPECT_EQ(config->GetConfig(), (json{{"data", nullptr}}));

    connectivity_->SetConsent(true);
    TouchConsentKey("1");
    ASSERT_TRUE(announcements_.WaitFor(1));
    EXPECT_EQ(announcements_.Last(), (json{{"data", {{"grants", {RemoteConfig::kTelemetryGrant}}}}}));
    EXPECT_EQ(json::parse(ReadText(ConfigPath())), announcements_.Last());

    // A change that leaves consent as it was writes nothing.
    int notices = log_.Count(logging::debug, "OnRegistyChange: sub key: Value: ");
    TouchConsentKey("2");
    ASSERT_TRUE(log_.WaitFor(logging::debug, "OnRegistyChange: sub key: Value: ", notices + 1));
    EXPECT_EQ(announcements_.Count(), 1u);

    connectivity_->SetConsent(false);
    TouchConsentKey("3");
    ASSERT_TRUE(announcements_.WaitFor(2));
    EXPECT_EQ(announcements_.Last(), (json{{"data", nullptr}}));
    Drop(config);
}

TEST_F(RemoteConfigTest, FailedWatchIsRestartedFiveSecondsLaterFromAnotherThread) {
    platform::ScopedFakeClock clock(platform::NowTicks());
    connectivity_->SetConsent(true);
    auto config = Make(true);
    // No consent key yet: the watch fails at once.
    ASSERT_TRUE(log_.WaitFor(logging::debug, "Registry watch restarts in 5 seconds"));
    EXPECT_TRUE(log_.Contains(logging::error, "OnRegistyFailure: "));
    EXPECT_TRUE(log_.Contains(logging::error, "Unable to open registry key"));
    CreateConsentKey();
    clock.Advance(4 * platform::kTicksPerSecond);
    EXPECT_EQ(
        log_.Count(logging::info, "zelko::plenar::agent::RegistryMonitor::RegistryMonitor  Subscribing"), 1);
    clock.Advance(1 * platform::kTicksPerSecond);
    ASSERT_TRUE(log_.WaitFor(logging::info, kWatchUp));
    // The failed monitor was released by the restarting thread, not its own.
    EXPECT_TRUE(log_.Contains(logging::info, "~RegistryMonitor Closing registry event and registry."));
    // The key that came meanwhile gives the grant as soon as the watch listens.
    ASSERT_TRUE(announcements_.WaitFor(1));
    EXPECT_EQ(announcements_.Last(), (json{{"data", {{"grants", {RemoteConfig::kTelemetryGrant}}}}}));

    connectivity_->SetConsent(false);
    TouchConsentKey("1");
    ASSERT_TRUE(announcements_.WaitFor(2));
    EXPECT_EQ(announcements_.Last(), (json{{"data", nullptr}}));
    Drop(config);
}

// A thread that cannot be had, for the restart or for the restarted watch, delays the watch but
// does not lose it: the restart is planned again until the watch is back, and the grants carry the
// telemetry grant again then.
TEST_F(RemoteConfigTest, WatchComesBackAfterItsRestartCouldNotHaveAThread) {
    struct Case {
        const char* purpose;  // the thread creations that fail
        int count;
        const char* failed;  // the error logged for the first failure
    } cases[] = {
        // The watch fails (no consent key yet), and its restart cannot have a thread.
        {"RemoteConfig::RetryState", 1, "OnRegistyFailure: "},
        // The watch cannot have its thread, at the start and again at the first restart.
        {"RegistryMonitor::State", 2, "Resource temporarily unavailable"},
        // At the start neither the watch nor its restart can have a thread: no thread is left to
        // restart it, the owner's schedule does.
        {"RegistryMonitor::State|RemoteConfig::RetryState", 2, "Registry watch cannot be restarted now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.purpose);
        platform::ScopedFakeClock clock(platform::NowTicks());
        connectivity_->SetConsent(true);
        zelko::testing::FailNextThreadCreationsFor(c.purpose, c.count);
        const int restored = log_.Count(logging::info, "Registry watch is back");
        const int failures = log_.Count(logging::error, c.failed);
        auto config = Make(true);
        ASSERT_TRUE(log_.WaitFor(logging::error, c.failed, failures + 1));
        CreateConsentKey();
        // Restarts come every 5 s: the time moves on until the watch is back.
        bool back = false;
        for (int step = 0; step < 6 && !back; ++step) {
            clock.Advance(5 * platform::kTicksPerSecond);
            RunPlanned();
            back = log_.WaitFor(logging::info, "Registry watch is back", restored + 1,
                                std::chrono::milliseconds(300));
        }
        EXPECT_TRUE(back) << "the watch never came back";

        connectivity_->SetShadow(Shadow(1, {{"grants", {"b"}}}));
        EXPECT_FALSE(config->Fetch());
        EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"b", RemoteConfig::kTelemetryGrant}));
        if (back) Drop(config);
        config.reset();
        zelko::testing::FailNextThreadCreations(0);
        fs::remove_all(root() / "Registry");
        fs::remove(ConfigPath());
        fs::remove(StatePath());
    }
}

// The consent key moved away and put back: the grants follow the key as it is, whether a watch runs
// on it or not. A change of grants while the watch is down reads the key; once the watch listens
// again, what changed while none did is written at once.
TEST_F(RemoteConfigTest, GrantsFollowTheConsentKeyWhileItsWatchIsDownAndOnceItIsBack) {
    platform::ScopedFakeClock clock(platform::NowTicks());
    CreateConsentKey();
    connectivity_->SetConsent(true);
    auto config = Make(true);
    ASSERT_TRUE(log_.WaitFor(logging::info, kWatchUp));
    connectivity_->SetShadow(Shadow(1, {{"grants", {"a"}}}));
    ASSERT_FALSE(config->Fetch());
    ASSERT_EQ(announcements_.Count(), 1u);
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"a", RemoteConfig::kTelemetryGrant}));

    platform::RegistryKey key;
    ASSERT_EQ(
        platform::RegistryKey::Open(platform::RegistryHive::LocalMachine, RemoteConfig::kConsentKey, key),
        platform::kErrorSuccess);
    const fs::path folder = key.Folder();
    const fs::path away = folder.parent_path() / "Consent-away";
    auto move_away = [&] {
        const int restarts = log_.Count(logging::debug, "Registry watch restarts in 5 seconds");
        fs::rename(folder, away);
        EXPECT_TRUE(log_.WaitFor(logging::debug, "Registry watch restarts in 5 seconds", restarts + 1));
    };
    auto watch_back = [&] {
        const int up = log_.Count(logging::info, kWatchUp);
        clock.Advance(5 * platform::kTicksPerSecond);
        EXPECT_TRUE(log_.WaitFor(logging::info, kWatchUp, up + 1));
    };

    // Gone: the grant goes with it. Back while no watch runs: written as soon as the watch listens.
    move_away();
    ASSERT_TRUE(announcements_.WaitFor(2));
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"a"}));
    fs::rename(away, folder);
    watch_back();
    ASSERT_TRUE(announcements_.WaitFor(3));
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"a", RemoteConfig::kTelemetryGrant}));
    EXPECT_EQ(json::parse(ReadText(ConfigPath())), announcements_.Last());

    // Changes of grants, fetched and pushed, while the watch is down and the key back.
    move_away();
    ASSERT_TRUE(announcements_.WaitFor(4));
    fs::rename(away, folder);
    connectivity_->SetShadow(Shadow(2, {{"grants", {"b"}}}));
    ASSERT_FALSE(config->Fetch());
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"b", RemoteConfig::kTelemetryGrant}));
    config->OnTopicChange(shared::iot::Payload(kTopic, Shadow(3, {{"grants", {"c"}}})));
    ASSERT_EQ(announcements_.Count(), 6u);
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{"c", RemoteConfig::kTelemetryGrant}));
    // The watch back finds nothing to write; the next change it reports is heard.
    watch_back();
    const int notices = log_.Count(logging::debug, "OnRegistyChange: sub key: Value: ");
    TouchConsentKey("1");
    ASSERT_TRUE(log_.WaitFor(logging::debug, "OnRegistyChange: sub key: Value: ", notices + 1));
    EXPECT_EQ(announcements_.Count(), 6u);
    Drop(config);
}

TEST_F(RemoteConfigTest, OwnerLettingGoInsideTheChangeCallback) {
    CreateConsentKey();
    std::mutex mutex;
    std::shared_ptr<RemoteConfig> holder;
    holder = RemoteConfig::Create(
        "grants", shadow_, connectivity_, kTopic, true,
        [&](std::shared_ptr<BaseConfig>) {
            std::lock_guard lock(mutex);
            holder.reset();
        },
        ordered_json::object(), scratch(), "RemoteConfigs");
    ASSERT_TRUE(log_.WaitFor(logging::info, kWatchUp));
    connectivity_->SetConsent(true);
    TouchConsentKey("1");
    // The configuration ends on the monitor's thread, which must neither wait for itself nor crash.
    ASSERT_TRUE(log_.WaitFor(logging::info, "~RegistryMonitor Closing registry event and registry."));
    EXPECT_EQ(connectivity_->UnsubCalls(), 1);
}

TEST_F(RemoteConfigTest, ConditionsSeeTheGrantedConfiguration) {
    CreateConsentKey();
    connectivity_->SetConsent(true);
    auto config = Make(true);
    ConfigService service;
    service.RegisterConfig("corvane-grants", config);
    std::string condition =
        std::string(R"({"confgs": {"corvane-grants": {"a": {"cont": {"/data/grants": [")") +
        RemoteConfig::kTelemetryGrant + R"("]}}}}, "cond": "a"})";
    EXPECT_TRUE(service.ValidateCondition(ordered_json::parse(condition)));
}

TEST_F(RemoteConfigTest, FailureInsideTheRegistryCallbackIsRecordedAsTheAgentError) {
    CreateConsentKey();
    auto consent = std::make_shared<FailingConsent>();
    connectivity_ = consent;
    auto config = Make(true);
    ASSERT_TRUE(log_.WaitFor(logging::info, kWatchUp));

    consent->fail = true;
    TouchConsentKey("1");
    ASSERT_TRUE(announcements_.WaitFor(1));
    EXPECT_NE(announcements_.Last().value("agent_error", "").find("consent store unreadable"),
              std::string::npos);
    EXPECT_TRUE(log_.Contains(logging::error, "RemoteConfig::OnRegistyChange failed: "));
    EXPECT_EQ(json::parse(ReadText(ConfigPath())), announcements_.Last());

    // The watch goes on: the next change with readable consent grants as usual.
    consent->fail = false;
    consent->SetConsent(true);
    const size_t before = announcements_.Count();
    TouchConsentKey("2");
    ASSERT_TRUE(announcements_.WaitFor(before + 1));
    EXPECT_EQ(announcements_.Last()["data"]["grants"], (json{RemoteConfig::kTelemetryGrant}));
    Drop(config);
}

TEST_F(RemoteConfigTest, AFailedWriteLeavesTheStateAndConfigurationFilesWhole) {
    auto config = Make(false);
    connectivity_->SetShadow(Shadow(1, "small"));
    ASSERT_FALSE(config->Fetch());
    const std::string state_before = ReadText(StatePath());
    const std::string config_before = ReadText(ConfigPath());

    connectivity_->SetShadow(Shadow(2, std::string(8192, 'x')));
    {
        ScopedFileSizeLimit limit(4096);
        const size_t announced = announcements_.Count();
        config->Fetch();
        EXPECT_EQ(announcements_.Count(), announced + 1) << "a failed save is still announced";
    }
    EXPECT_TRUE(log_.Contains(logging::error, "Cannot save the state config file - GetLastError: "));
    EXPECT_TRUE(log_.Contains(logging::error, "Error while saving the file: "));
    EXPECT_EQ(ReadText(StatePath()), state_before);
    EXPECT_EQ(ReadText(ConfigPath()), config_before);
    // No temporary file is left beside either.
    for (const fs::path& file : {StatePath(), ConfigPath()}) {
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name != file.filename().string() && name.rfind(file.filename().string(), 0) == 0)
                << name;
        }
    }
    // With room again, the same version catches both files up.
    EXPECT_FALSE(config->Fetch());
    EXPECT_EQ(StoredShadow()["version"], 2);
    EXPECT_TRUE(json::parse(ReadText(ConfigPath()))["data"] == std::string(8192, 'x'));
}

TEST_F(RemoteConfigTest, VersionWhoseFileCouldNotBeWrittenIsAnnouncedAndWrittenOnItsNextDelivery) {
    auto config = Make(false);
    connectivity_->SetShadow(Shadow(1, {{"grants", {"a"}}}));
    ASSERT_FALSE(config->Fetch());
    ASSERT_EQ(announcements_.Count(), 1u);

    // The configuration file cannot be written: a folder stands in its place.
    fs::remove(ConfigPath());
    fs::create_directory(ConfigPath());
    connectivity_->SetShadow(Shadow(2, {{"grants", {"b"}}}));
    EXPECT_FALSE(config->Fetch());
    EXPECT_TRUE(log_.Contains(logging::error, "Error while saving the file: "));
    ASSERT_EQ(announcements_.Count(), 2u);
    EXPECT_EQ(announcements_.Last(), (json{{"data", {{"grants", {"b"}}}}}));
    EXPECT_EQ(StoredShadow()["version"], 2);

    // Once the disk recovers, the same version writes the file, without a second announcement.
    fs::remove(ConfigPath());
    EXPECT_FALSE(config->Fetch());
    EXPECT_EQ(json::parse(ReadText(ConfigPath())), (json{{"data", {{"grants", {"b"}}}}}));
    EXPECT_EQ(announcements_.Count(), 2u);
    // A pushed copy of it afterwards finds nothing left to do.
    fs::remove(ConfigPath());
    config->OnTopicChange(shared::iot::Payload(kTopic, Shadow(2, {{"grants", {"b"}}})));
    EXPECT_FALSE(fs::exists(ConfigPath()));
    EXPECT_EQ(announcements_.Count(), 2u);
}

// Pushed documents, fetches and registry changes arrive at once; the highest version wins.
TEST_F(RemoteConfigTest, ConcurrentPushesFetchesAndRegistryChanges) {
    CreateConsentKey();
    auto config = Make(true, kTopic);
    ASSERT_FALSE(config->Subscribe());
    constexpr int kTop = 40;
    std::thread odd([&] {
        for (int v = 1; v <= kTop; v += 2) connectivity_->Push(kTopic, Shadow(v, {{"v", v}}));
    });
    std::thread even([&] {
        for (int v = kTop; v >= 2; v -= 2) connectivity_->Push(kTopic, Shadow(v, {{"v", v}}));
    });
    std::thread fetcher([&] {
        for (int v = 0; v <= kTop; v += 4) {
            connectivity_->SetShadow(Shadow(v, {{"v", v}}));
            config->Fetch();
        }
    });
    std::thread registry([&] {
        for (int i = 0; i < 20; ++i) {
            connectivity_->SetConsent(i % 2 == 0);
            TouchConsentKey(std::to_string(i));
        }
    });
    odd.join();
    even.join();
    fetcher.join();
    registry.join();

    EXPECT_EQ(config->GetConfig()["data"]["v"], kTop);
    EXPECT_EQ(StoredShadow()["version"], kTop);
    EXPECT_EQ(json::parse(ReadText(ConfigPath()))["data"]["v"], kTop);
    EXPECT_EQ(announcements_.Last()["data"]["v"], kTop);
    Drop(config);
}

}  // namespace
}  // namespace zelko::plenar::config
