/*
 * Tests drive an AcmModule through Process, NeedsReschedule, EventCalled, AcmCallback and
 * UpdateStatus, checking what it logs, writes and asks for. AcmConnectivity lets each test choose
 * the shadow, IoT credential, S3 downloads and status-update errors the module meets. VirtualBus
 * keeps every delayed request the module makes and delivers them in due order as the test moves
 * virtual time, optionally moving a ScopedFakeClock in step. Reports gathers the report and error
 * callbacks, which may come from the module's own threads. Each test writes the JSON configuration
 * before Make builds the module, because the constructor reads it.
 */
#include "jobs/acm_module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/default_configs.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "testing/fake_connectivity.h"
#include "testing/log_capture.h"
#include "testing/scoped_time_zone.h"
#include "testing/settings_table.h"
#include "testing/temp_system_root.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::plenar::agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using shared::error::Error;
using zelko::logging::debug;
using zelko::logging::error;
using zelko::logging::info;

// Delays that the module passes to the bus are in these ticks, so every expected delay is written
// as a multiple of kSecond or kMinute.
constexpr int64_t kSecond = kAcmTicksPerSecond;
constexpr int64_t kMinute = 60 * kSecond;
// 2026-03-02 10:00:00 UTC.
constexpr int64_t kMorning = 1772445600LL * kSecond;

// Reads the whole file as raw bytes, so tests can compare exact contents such as the "{}" report
// or the kept cache text.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are made first, so a test can place a cache or pending-status file before the
// module has created its work folder; an existing file is overwritten.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Returns exactly dataSize bytes, including any trailing NUL, which is why expected payloads
// append '\0'; an event with no data reads as "".
std::string Text(const Event& event) {
    if (!event.lpEventData) return "";
    return std::string(reinterpret_cast<const char*>(event.lpEventData), event.dataSize);
}

// size() + 1 sends the terminating NUL along with the text, matching how requests made by the
// module carry their payloads.
Event TextEvent(uint32_t code, const std::string& text) { return Event(code, 0, text.c_str(), text.size() + 1); }

// A connectivity module whose shadow, IoT credential and S3 downloads the test sets.
class AcmConnectivity : public zelko::testing::FakeConnectivity {
  public:
    using Download = std::function<Error(const std::string& uri, const std::string& path)>;
    // The function decides the outcome of every later S3 download; until one is set, each download
    // fails with a network error, code 7.
    void SetDownload(Download download) {
        std::lock_guard lock(mutex_);
        download_ = std::move(download);
    }
    // Both pointers are what GetIotCredential and GetIotInfo hand out; before the first call each
    // is null.
    void SetCredential(std::shared_ptr<shared::iot::IoTCredential> credential,
                       std::shared_ptr<shared::iot::IotInfo> info) {
        std::lock_guard lock(mutex_);
        credential_ = std::move(credential);
        info_ = std::move(info);
    }
    // The function is copied under the lock and called outside it, so a download that writes files
    // or takes long does not block the other calls; complete is true exactly when the function
    // returns no error, and size is never written.
    Error DownloadFromS3(const std::string& uri, const std::string& path, uint64_t& size, bool& complete) override {
        Download download;
        {
            std::lock_guard lock(mutex_);
            download = download_;
        }
        if (!download) return Error(shared::error::ErrorCategory::EC_Network, 7, "no route");
        Error failure = download(uri, path);
        complete = !failure;
        return failure;
    }
    std::shared_ptr<shared::iot::IoTCredential> GetIotCredential() override {
        std::lock_guard lock(mutex_);
        return credential_;
    }
    std::shared_ptr<shared::iot::IotInfo> GetIotInfo() override {
        std::lock_guard lock(mutex_);
        return info_;
    }
    // Every call is recorded, including failing ones, before the configured error is returned, so
    // Updates counts attempts rather than successes.
    Error UpdateShadow(const std::string& name, const std::string& document) override {
        std::lock_guard lock(mutex_);
        updates.emplace_back(name, document);
        return update_error;
    }
    // Returns a copy, so callers can inspect it while module threads keep recording.
    std::vector<std::pair<std::string, std::string>> Updates() {
        std::lock_guard lock(mutex_);
        return updates;
    }
    // Passing a default Error makes later updates succeed again.
    void SetUpdateError(Error error) {
        std::lock_guard lock(mutex_);
        update_error = std::move(error);
    }

  private:
    std::mutex mutex_;
    Download download_;
    std::shared_ptr<shared::iot::IoTCredential> credential_;
    std::shared_ptr<shared::iot::IotInfo> info_;
    std::vector<std::pair<std::string, std::string>> updates;
    Error update_error;
};

// The service's side in virtual time: requests are kept with their due time and delivered to the
// module, in due order, when the test moves the time on.
class VirtualBus {
  public:
    // due is absolute virtual time (now_ + delay at the moment of asking); delay keeps the value
    // the module asked for, which tests compare.
    struct Request {
        int64_t due;
        int64_t delay;
        Event event;
    };

    // Two copies are kept: asked_ is the full history that Count, Asked and WaitFor read, and
    // pending_ loses each request once it is delivered. The notify wakes WaitFor when the request
    // comes from a module thread.
    void Ask(int64_t delay, Event event) {
        std::lock_guard lock(mutex_);
        asked_.push_back({now_ + delay, delay, event});
        pending_.push_back({now_ + delay, delay, std::move(event)});
        changed_.notify_all();
    }
    // Waits until `count` requests of that code were made in all.
    bool WaitFor(uint32_t code, size_t count = 1, std::chrono::milliseconds timeout = 5s) {
        // Counts the history, so requests already delivered still count; returns false if the
        // count is not reached before the timeout.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(code) >= count; });
    }
    // Counts every request of the code ever asked, delivered or not.
    size_t Count(uint32_t code) {
        std::lock_guard lock(mutex_);
        return CountLocked(code);
    }
    // Results keep asking order, so [0] is the first request of that code and [1] the second.
    std::vector<Request> Asked(uint32_t code) {
        std::lock_guard lock(mutex_);
        std::vector<Request> found;
        for (const auto& request : asked_) {
            if (request.event.dwControl == code) found.push_back(request);
        }
        return found;
    }
    // Counts only requests not yet delivered, such as the one entry each daily test expects to be
    // on its way.
    size_t Pending(uint32_t code) {
        std::lock_guard lock(mutex_);
        return std::count_if(pending_.begin(), pending_.end(),
                             [&](const Request& request) { return request.event.dwControl == code; });
    }
    // Delivers every request due by now + by, in due order (later requests included). The clock,
    // when given, moves with the bus.
    void Advance(AcmModule& module, int64_t by) {
        // until is fixed once; pending_ is searched again on every loop, so a request asked during
        // delivery that falls due by until is also delivered in this call.
        int64_t until;
        {
            std::lock_guard lock(mutex_);
            until = now_ + by;
        }
        while (true) {
            Event event;
            {
                std::lock_guard lock(mutex_);
                // The earliest due time wins; among equal due times min_element keeps the first in
                // pending_, that is the one asked earliest.
                auto next = std::min_element(pending_.begin(), pending_.end(),
                                             [](const Request& a, const Request& b) { return a.due < b.due; });
                // Nothing more is due by until: time and clock move on to until and the call ends.
                // Example: now_ 0, by 20 s, one request due at 10 s: it is delivered at 10 s, then
                // the loop finds nothing and now_ becomes 20 s.
                if (next == pending_.end() || next->due > until) {
                    if (clock) clock->Advance(until - now_);
                    now_ = until;
                    return;
                }
                // The clock moves to the request's due time before delivery, so the module sees
                // the time the request was meant for.
                if (clock) clock->Advance(next->due - now_);
                now_ = next->due;
                event = next->event;
                pending_.erase(next);
            }
            // Process runs without the bus mutex because the module's request callback calls Ask,
            // which takes the same mutex.
            module.Process(event);
        }
    }

    // When null only the bus's own time moves; tests that need the module's clock to follow
    // virtual time set it to their ScopedFakeClock.
    platform::ScopedFakeClock* clock = nullptr;

  private:
    // Caller must hold mutex_.
    size_t CountLocked(uint32_t code) const {
        return std::count_if(asked_.begin(), asked_.end(),
                             [&](const Request& request) { return request.event.dwControl == code; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    // Virtual time starts at 0 and only Advance moves it, independent of the absolute value any
    // clock holds.
    int64_t now_ = 0;
    std::vector<Request> asked_;
    std::vector<Request> pending_;
};

// Filled by the module's report and error callbacks under mutex, from whichever thread the module
// uses; tests read the vectors directly once a wait has succeeded.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> reports;
    std::vector<std::pair<Error, std::string>> errors;
    // count is the total number of reports received so far; returns false after 5 s without them.
    bool WaitForReport(size_t count = 1) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return reports.size() >= count; });
    }
};

// Each test gets its own root() and scratch() from SystemRootTest; Work() expects the configured
// "%programdata%" to resolve under root().
class AcmModuleTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        // A fresh connectivity per test, so shadows, downloads and recorded updates never leak
        // between tests.
        connectivity = std::make_shared<AcmConnectivity>();
    }
    fs::path ConfigPath() const { return scratch() / "acm-module-config.json"; }
    fs::path Work() const { return root() / "ProgramData" / "Zelko" / "ACM-test"; }
    fs::path Cache() const { return Work() / "acm_job_cache.json"; }
    // The base document sets the work folder, a 600 s schedule and sendReport true; update
    // replaces whole top-level keys with those of extra.
    void Configure(Json extra = Json::object()) {
        Json config = {{"workFolder", "%programdata%/Zelko/ACM-test"}, {"defaultSchedule", 600}, {"sendReport", true}};
        config.update(extra);
        WriteFile(ConfigPath(), config.dump());
    }
    // The three callbacks collect reports and errors in reports and pass every delayed request to
    // bus; the configuration at ConfigPath must already be written.
    std::unique_ptr<AcmModule> Make() {
        return std::make_unique<AcmModule>(
            ConfigPath().string(), connectivity,
            [this](const Json& report) {
                std::lock_guard lock(reports.mutex);
                reports.reports.push_back(report);
                reports.changed.notify_all();
            },
            [this](Error e, const std::string& text) {
                std::lock_guard lock(reports.mutex);
                reports.errors.emplace_back(std::move(e), text);
                reports.changed.notify_all();
            },
            [this](int64_t delay, Event event) { bus.Ask(delay, std::move(event)); });
    }
    // Process runs synchronously on the test's thread.
    static void Send(AcmModule& module, Event event) { module.Process(event); }
    // A job entry for the module's job name, with "ival" passed as the given string and a fixed
    // "ts".
    static std::string Job(const std::string& ival) {
        return Json{{"name", kAcmBkcJobName}, {"ival", ival}, {"ts", "t1"}}.dump();
    }
    // Puts data under state.delta.data, the place the module reads the job document from.
    static std::string Shadow(const Json& data) { return Json{{"state", {{"delta", {{"data", data}}}}}}.dump(); }

    zelko::testing::LogCapture log;
    std::shared_ptr<AcmConnectivity> connectivity;
    VirtualBus bus;
    Reports reports;
};

// An empty file means the built-in configuration: a 60 s schedule and a schema under ProgramData;
// "{}" gives a 600 s schedule and the schema beside the executable. Work folders starting with "\"
// or "/" resolve under the executable's directory, and a drive path maps under root().
TEST_F(AcmModuleTest, ConfigurationValuesAndDefaults) {
    const fs::path exe = Utils::GetExecutableDirectory();
    struct Case {
        std::string content;
        int64_t schedule;
        fs::path work;
        fs::path schema;
    };
    const fs::path acm = root() / "ProgramData" / "Zelko" / "ACM";
    const std::vector<Case> cases = {
        {"", 60 * kSecond, acm, root() / "ProgramData" / "Zelko" / "Acm" / "Schema" / "corvane-config-schema-v1.json"},
        {"{}", 600 * kSecond, acm, exe / "schema"},
        {R"({"workFolder":"\\ACM","defaultSchedule":5})", 5 * kSecond, exe / "ACM", exe / "schema"},
        {R"({"workFolder":"/ACM"})", 600 * kSecond, exe / "ACM", exe / "schema"},
        {R"({"workFolder":"C:\\Data\\ACM"})", 600 * kSecond, root() / "Data\\ACM", exe / "schema"},
    };
    for (const auto& c : cases) {
        WriteFile(ConfigPath(), c.content);
        auto module = Make();
        EXPECT_EQ(module->DefaultSchedule(), c.schedule) << c.content;
        // Both sides are normalised and given a trailing separator so a folder with or without a
        // final slash compares equal.
        EXPECT_EQ(fs::path(module->WorkFolder()).lexically_normal() / "", c.work.lexically_normal() / "") << c.content;
        EXPECT_EQ(fs::path(module->SchemaPath()), c.schema) << c.content;
        EXPECT_TRUE(fs::is_directory(module->WorkFolder())) << c.content;
        EXPECT_FALSE(module->SendsReport());
        EXPECT_FALSE(module->IsRunning());
        module.reset();
        // Work folders under the executable's directory are removed after the module is gone, so
        // the next case starts without them.
        fs::remove_all(exe / "ACM");
    }
}

TEST_F(AcmModuleTest, DamagedConfigurationIsReplacedByTheBuiltInOneAndLogged) {
    // Empty, cut, not-JSON and oversized files (3 << 20 bytes of 'x' in an unterminated string)
    // all fall back to the built-in 60 s schedule and log an error naming the file.
    for (const std::string& content :
         {std::string(), std::string("{\"workFolder\":\"x"), std::string("not json"),
          "{\"a\":\"" + std::string(3 << 20, 'x')}) {
        WriteFile(ConfigPath(), content);
        zelko::testing::LogCapture capture;
        auto module = Make();
        EXPECT_EQ(module->DefaultSchedule(), 60 * kSecond);
        EXPECT_TRUE(capture.Contains(error, ConfigPath().string()));
    }
}

TEST_F(AcmModuleTest, WrongShapesOfConfigurationRaise) {
    // Valid JSON of the wrong shape (an array, a number, a non-string workFolder) makes the
    // constructor throw instead of falling back.
    for (const char* content : {"[]", "5", R"({"workFolder":5})"}) {
        WriteFile(ConfigPath(), content);
        EXPECT_THROW(Make(), std::exception) << content;
    }
}

TEST_F(AcmModuleTest, DamagedSettingsAreTheirDefaultsWithAWarning) {
    struct Case {
        const char* content;
        const char* key;
    } cases[] = {
        {R"({"sendReport":"yes"})", "sendReport"},
        {R"({"runAtStart":1})", "runAtStart"},
        {R"({"defaultSchedule":"60"})", "defaultSchedule"},
        {R"({"defaultSchedule":-1})", "defaultSchedule"},
        {R"({"defaultSchedule":0})", "defaultSchedule"},
        {R"({"defaultSchedule":1e12})", "defaultSchedule"},
    };
    // Each case damages one setting by type or range (0, -1 and 1e12 for the schedule); every
    // setting must then hold its default and a warning names the key and the file.
    for (const auto& c : cases) {
        WriteFile(ConfigPath(), c.content);
        zelko::testing::LogCapture capture;
        auto module = Make();
        EXPECT_EQ(module->DefaultSchedule(), 600 * kSecond) << c.content;
        EXPECT_FALSE(module->SendsReport()) << c.content;
        EXPECT_FALSE(module->RunsAtStart()) << c.content;
        EXPECT_TRUE(capture.Contains(zelko::logging::warning,
                                     std::string("Setting \"") + c.key + "\" of " + ConfigPath().string()))
            << c.content;
    }
}

// The engine's thread cannot be made: the module alone tries the start again, one retry at a time,
// and a retry that comes after the grants switched compliance off starts nothing.
TEST_F(AcmModuleTest, AStartThatFailedIsTriedAgainUnlessSwitchedOffMeanwhile) {
    Configure();
    auto module = Make();
    // Two failed thread creations: both enables log the error, but only one retry request is
    // asked, and after 10 s of virtual time the retry starts the engine.
    zelko::testing::FailNextThreadCreationsFor("AcmController::Start", 2);
    Send(*module, Event(AcmBkcEnable, 0));
    Send(*module, Event(AcmBkcEnable, 0));
    EXPECT_FALSE(module->IsRunning());
    EXPECT_EQ(log.Count(error, "ACM cannot start now: "), 2);
    EXPECT_EQ(bus.Count(AcmBkcEnable), 1u);
    bus.Advance(*module, 10 * kSecond);
    EXPECT_TRUE(module->IsRunning());
    EXPECT_EQ(log.Count(info, "vorlix: started"), 1);

    Send(*module, Event(AcmBkcDisable, 0));
    // The retry is asked, since the count reaches 2, but the disable that follows means the
    // delivered retry starts nothing and "started" is still logged once.
    zelko::testing::FailNextThreadCreationsFor("AcmController::Start", 1);
    Send(*module, Event(AcmBkcEnable, 0));
    Send(*module, Event(AcmBkcDisable, 0));
    EXPECT_EQ(bus.Count(AcmBkcEnable), 2u);
    bus.Advance(*module, 10 * kSecond);
    EXPECT_FALSE(module->IsRunning());
    EXPECT_EQ(log.Count(info, "vorlix: started"), 1);

    // No memory for the thread's state: the same answer.
    zelko::testing::FailNextThreadStates(1);
    // A failed allocation of the thread's state logs std::bad_alloc and goes through the same
    // single retry, which then starts the engine.
    Send(*module, Event(AcmBkcEnable, 0));
    EXPECT_FALSE(module->IsRunning());
    EXPECT_EQ(log.Count(error, "ACM cannot start now: std::bad_alloc"), 1);
    bus.Advance(*module, 10 * kSecond);
    EXPECT_TRUE(module->IsRunning());
    EXPECT_EQ(log.Count(info, "vorlix: started"), 2);
}

TEST_F(AcmModuleTest, StartStopAndCredentials) {
    Configure();
    auto module = Make();
    // Disable while stopped and a second enable while running are only logged; "Starting ACM"
    // appears once.
    Send(*module, Event(AcmBkcDisable, 0));
    EXPECT_TRUE(log.Contains(info, "ACM is already stopped!"));
    Send(*module, Event(AcmBkcEnable, 0));
    Send(*module, Event(AcmBkcEnable, 0));
    EXPECT_TRUE(module->IsRunning());
    EXPECT_EQ(log.Count(info, "Starting ACM"), 1);
    EXPECT_TRUE(log.Contains(info, "ACM is already running!"));

    // Without a credential nothing reaches the engine and nothing is logged.
    Send(*module, Event(IotCredentialsReady, 0));
    EXPECT_FALSE(log.Contains(error, "Credentials"));
    // Only the region is filled in; the credential's fields decide whether the policy update
    // succeeds.
    auto info_record = std::make_shared<shared::iot::IotInfo>("eu-west-1", "", "", "", "", "", "", "", "", "", "", "");
    connectivity->SetCredential(
        std::make_shared<shared::iot::IoTCredential>(Error(), "", "secret", "token", "2026-12-10T15:00:00Z"),
        info_record);
    // A credential with an empty key fails the credentials policy update once; the next one, with
    // a key, adds no error.
    Send(*module, Event(IotCredentialsReady, 0));
    EXPECT_EQ(log.Count(error, "Failed to update ACM Credentials policy"), 1);
    connectivity->SetCredential(
        std::make_shared<shared::iot::IoTCredential>(Error(), "key", "secret", "token", "2026-12-10T15:00:00Z"),
        info_record);
    Send(*module, Event(IotCredentialsReady, 0));
    EXPECT_EQ(log.Count(error, "Failed to update ACM Credentials policy"), 1);

    // A policy text that is a JSON array is refused with an error log.
    Send(*module, TextEvent(AcmPolicies, "[1]"));
    EXPECT_TRUE(log.Contains(error, "Failed to update ACM policy"));

    Send(*module, Event(AcmBkcDisable, 0));
    EXPECT_FALSE(module->IsRunning());
    EXPECT_TRUE(log.Contains(info, "Stopping ACM"));
}

TEST_F(AcmModuleTest, NextRunWaitsForTheSoonerOfPolicyWindowAndSchedule) {
    // UTC and a clock at kMorning fix the local time of day. First case: the window opens at
    // 10:05, five minutes on, so 300 s beats the 600 s schedule; a window already open or one
    // opening after the schedule gives the 600 s schedule, as do null policies.
    zelko::testing::ScopedTimeZone zone("UTC");
    platform::ScopedFakeClock clock(kMorning);
    Configure();
    auto module = Make();
    struct Case {
        const char* policies;
        int64_t delay;
    };
    for (const Case& c : {Case{R"({"policyWindows":[{"start":"10:05","durationMinutes":30}]})", 300 * kSecond},
                          Case{R"({"policyWindows":[{"start":"09:00","durationMinutes":120}]})", 600 * kSecond},
                          Case{R"({"policyWindows":[{"start":"12:00","durationMinutes":30}]})", 600 * kSecond},
                          Case{"null", 600 * kSecond}}) {
        Send(*module, TextEvent(AcmPolicies, c.policies));
        int64_t delay = 0;
        // The first call reports a run to ask for and sets delay; the second returns false because
        // one is pending, until EventCalled with the same code clears it.
        ASSERT_TRUE(module->NeedsReschedule(delay, Event(AcmRunJob, 0))) << c.policies;
        EXPECT_EQ(delay, c.delay) << c.policies;
        // Pending until an event of the code arrives, whoever sent it.
        EXPECT_FALSE(module->NeedsReschedule(delay, Event(AcmRunJob, 0)));
        module->EventCalled(Event(AcmRunJob, 0));
    }
    int64_t delay = 5;
    // A job entry may be rescheduled with delay left as given (5), while AcmJobStored is refused
    // and logged with its code.
    EXPECT_TRUE(module->NeedsReschedule(delay, Event(AcmJobReceived, 0)));
    EXPECT_EQ(delay, 5);
    EXPECT_FALSE(module->NeedsReschedule(delay, Event(AcmJobStored, 0)));
    EXPECT_TRUE(log.Contains(info, "ACM NeedsReschedule invalid event 451"));
}

TEST_F(AcmModuleTest, CompletionsReportFailAndAskForOneNextRun) {
    // With sendReport false the report file is still written but no report callback runs; one next
    // run is asked at the 600 s schedule.
    Configure({{"sendReport", false}});
    auto module = Make();
    module->AcmCallback(shared::vorlix::ACM_RESULT_REPORT_AVAILABLE, "done");
    EXPECT_EQ(ReadFile(Work() / "acm_report.json"), "{}");
    EXPECT_TRUE(reports.reports.empty()) << "sendReport false";
    ASSERT_EQ(bus.Count(AcmRunJob), 1u);
    EXPECT_EQ(bus.Asked(AcmRunJob)[0].delay, 600 * kSecond);

    struct Case {
        shared::vorlix::ACM_CALLBACK_RESULT result;
        const char* message;
    };
    // Each failure result reaches the error callback as a component error with the result as code,
    // origin "AcmModule" and the message as text; only the reserved result gets "Unknown result!"
    // as its message.
    for (const Case& c : {Case{shared::vorlix::ACM_RESULT_MANIFEST_INVALID, "bad manifest"},
                          Case{shared::vorlix::ACM_RESULT_RESERVED, "Unknown result!"},
                          Case{shared::vorlix::ACM_RESULT_RUN_FAILED, "bad manifest"},
                          Case{shared::vorlix::ACM_RESULT_REPORT_NOT_STORED, "bad manifest"}}) {
        module->AcmCallback(c.result, "bad manifest");
        ASSERT_FALSE(reports.errors.empty());
        const auto& [e, text] = reports.errors.back();
        EXPECT_EQ(e.category(), shared::error::ErrorCategory::EC_Component);
        EXPECT_EQ(e.code(), c.result);
        EXPECT_EQ(e.what(), c.message);
        EXPECT_EQ(e.origin(), "AcmModule");
        EXPECT_EQ(text, "bad manifest");
    }
    // No further run is asked: the one from the first callback is still pending.
    EXPECT_EQ(bus.Count(AcmRunJob), 1u) << "a 452 is already on its way";
}

TEST_F(AcmModuleTest, StartRunsTheCachedJobAfterTenSecondsWithRunAtStart) {
    Configure({{"runAtStart", true}});
    WriteFile(Cache(), R"({"id":"cached","checks":[]})");
    auto module = Make();
    int64_t delay = 0;
    // A run is marked pending first, yet the start still asks its own run 10 s later.
    ASSERT_TRUE(module->NeedsReschedule(delay, Event(AcmRunJob, 0)));
    Send(*module, Event(AcmBkcEnable, 0));
    ASSERT_EQ(bus.Count(AcmRunJob), 1u) << "even while one is pending";
    EXPECT_EQ(bus.Asked(AcmRunJob)[0].delay, 10 * kSecond);

    bus.Advance(*module, 10 * kSecond);
    // The engine reports from its own thread, so the test waits; the report is also what
    // acm_report.json holds.
    ASSERT_TRUE(reports.WaitForReport());
    EXPECT_EQ(reports.reports[0]["bkcConfigId"], "cached");
    EXPECT_EQ(Json::parse(ReadFile(Work() / "acm_report.json")), reports.reports[0]);
    module->Stop();
}

TEST_F(AcmModuleTest, JobCycleFromEntryToReportInVirtualTime) {
    platform::ScopedFakeClock clock(kMorning);
    // The clock follows the bus, so interval and schedule delays are measured in the module's
    // virtual time.
    bus.clock = &clock;
    Configure();
    connectivity->SetShadow(Shadow({{"id", "bkc-1"}, {"checks", Json::array()}}));
    auto module = Make();
    // The engine is stopped, so the entry is only kept in Jobs and no shadow is read.
    Send(*module, TextEvent(AcmJobReceived, Job("15")));
    EXPECT_EQ(connectivity->GetShadowCalls(), 0) << "the engine is stopped: the entry is only kept";
    ASSERT_EQ(module->Jobs().count(kAcmBkcJobName), 1u);

    // Enabling asks for the kept entry again one interval later, 15 minutes for ival "15",
    // carrying the same entry text.
    Send(*module, Event(AcmBkcEnable, 0));
    ASSERT_EQ(bus.Count(AcmJobReceived), 1u);
    EXPECT_EQ(bus.Asked(AcmJobReceived)[0].delay, 15 * kMinute);
    EXPECT_EQ(Text(bus.Asked(AcmJobReceived)[0].event), Job("15") + std::string(1, '\0'));

    bus.Advance(*module, 15 * kMinute);  // the entry again: shadow read, update thread started
    EXPECT_EQ(connectivity->GetShadowCalls(), 1);
    // The stored-job request comes from the update thread, hence the wait; it is due 10 s later,
    // and the next entry is already asked.
    ASSERT_TRUE(bus.WaitFor(AcmJobStored));
    EXPECT_EQ(bus.Asked(AcmJobStored)[0].delay, 10 * kSecond);
    EXPECT_EQ(bus.Count(AcmJobReceived), 2u) << "the next entry after the interval";
    EXPECT_EQ(Json::parse(ReadFile(Cache()))["id"], "bkc-1");

    bus.Advance(*module, 10 * kSecond);  // 451: joined, 452 asked in 10 s
    ASSERT_EQ(bus.Count(AcmRunJob), 1u);
    EXPECT_EQ(bus.Asked(AcmRunJob)[0].delay, 10 * kSecond);
    bus.Advance(*module, 10 * kSecond);  // 452: manifest pushed, engine runs and reports
    // The pushed manifest appears with its keys sorted, as nlohmann::json dumps an object.
    EXPECT_TRUE(log.Contains(info, "Push a manifest to ACM: {\"checks\":[],\"id\":\"bkc-1\"}"));
    ASSERT_TRUE(reports.WaitForReport());
    EXPECT_EQ(reports.reports[0]["bkcConfigId"], "bkc-1");
    ASSERT_TRUE(bus.WaitFor(AcmRunJob, 2));
    // After the report, the next run is asked at the 600 s schedule.
    EXPECT_EQ(bus.Asked(AcmRunJob)[1].delay, 600 * kSecond);

    // The same cached document is pushed again at the next run.
    bus.Advance(*module, 600 * kSecond);
    ASSERT_TRUE(reports.WaitForReport(2));
    module->Stop();
}

TEST_F(AcmModuleTest, DailyJobEntriesOverDaysKeepOneChain) {
    platform::ScopedFakeClock clock(kMorning);
    bus.clock = &clock;
    Configure();
    connectivity->SetShadowError(Error(shared::error::ErrorCategory::EC_Component, 14, "no shadow"));
    auto module = Make();
    Send(*module, Event(AcmBkcEnable, 0));
    // Each day the task sends a 720-minute entry while the chain asks its own; after each virtual
    // day exactly one entry is pending. Worked totals: 5 days × 3 shadow reads = 15, and 1 + 5 × 2
    // = 11 entries asked.
    for (int day = 0; day < 5; ++day) {
        Send(*module, TextEvent(AcmJobReceived, Job("720")));  // the remote jobs task's daily run
        bus.Advance(*module, 24 * 60 * kMinute);
        EXPECT_EQ(bus.Pending(AcmJobReceived), 1u) << "day " << day;
    }
    // Each day: the task's entry and the chain's two, each reading the shadow once; the first day
    // also asks for the entry that starts the chain.
    EXPECT_EQ(connectivity->GetShadowCalls(), 15);
    EXPECT_EQ(bus.Count(AcmJobReceived), 11u);
    EXPECT_TRUE(log.Contains(info, "ACM: the next entry of job job-acm-bkc-cfg is already on its way"));
    module->Stop();
}

TEST_F(AcmModuleTest, JobIntervals) {
    Configure();
    struct Case {
        Json entry;
        bool asked;
        int64_t delay;
        const char* logged;
    };
    // ival counts minutes; a leading space and a "min" suffix are accepted; a missing ival means
    // 720, as do unparseable or overflowing values, which log an error; 0 or a negative value asks
    // for no next entry.
    const std::vector<Case> cases = {
        {{{"name", kAcmBkcJobName}, {"ival", "15"}}, true, 15 * kMinute, nullptr},
        {{{"name", kAcmBkcJobName}, {"ival", " 30min"}}, true, 30 * kMinute, nullptr},
        {{{"name", kAcmBkcJobName}}, true, 720 * kMinute, nullptr},
        {{{"name", kAcmBkcJobName}, {"ival", "abc"}}, true, 720 * kMinute, "ACM: failed to parse ival! "},
        {{{"name", kAcmBkcJobName}, {"ival", "99999999999"}}, true, 720 * kMinute, "ACM: failed to parse ival! "},
        {{{"name", kAcmBkcJobName}, {"ival", "0"}}, false, 0, "ACM Invalid job interval 0"},
        {{{"name", kAcmBkcJobName}, {"ival", "-5"}}, false, 0, "ACM Invalid job interval -5"},
    };
    // No job in the shadow: the next entry is still asked for.
    connectivity->SetShadowError(Error(shared::error::ErrorCategory::EC_Component, 14, "no shadow"));
    for (const auto& c : cases) {
        // Each case has its own bus and module, with no report or error callback, so counts start
        // at zero.
        VirtualBus fresh;
        zelko::testing::LogCapture capture;
        auto module = std::make_unique<AcmModule>(ConfigPath().string(), connectivity, nullptr, nullptr,
                                                  [&](int64_t delay, Event event) { fresh.Ask(delay, event); });
        Send(*module, Event(AcmBkcEnable, 0));
        Send(*module, TextEvent(AcmJobReceived, c.entry.dump()));
        ASSERT_EQ(fresh.Count(AcmJobReceived), c.asked ? 1u : 0u) << c.entry;
        EXPECT_TRUE(capture.Contains(debug, "ACM: No job available in the shadow job-acm-bkc-cfg"));
        if (c.asked) {
            EXPECT_EQ(fresh.Asked(AcmJobReceived)[0].delay, c.delay) << c.entry;
            // The entry goes out with "ival" as read: empty when it was absent.
            EXPECT_EQ(Json::parse(Text(fresh.Asked(AcmJobReceived)[0].event).c_str())["ival"],
                      c.entry.value("ival", "")) << c.entry;
        }
        if (c.logged) {
            EXPECT_TRUE(capture.Contains(error, c.logged)) << c.entry;
        }
        module->Stop();
    }
}

TEST_F(AcmModuleTest, FailedDownloadRetriesAfterAMinute) {
    Configure();
    // The shadow's data is a URI string, so the job is downloaded; no download function is set
    // yet, so the download fails.
    connectivity->SetShadow(Shadow("https://bucket/job.json"));
    auto module = Make();
    Send(*module, Event(AcmBkcEnable, 0));
    Send(*module, TextEvent(AcmJobReceived, Job("720")));
    ASSERT_TRUE(bus.WaitFor(AcmJobStored));
    ASSERT_EQ(bus.Count(AcmJobDownloadRetry), 1u);
    // The retry comes 60 s later and carries the URI as a JSON string; no cache file is written.
    EXPECT_EQ(bus.Asked(AcmJobDownloadRetry)[0].delay, 60 * kSecond);
    EXPECT_EQ(Text(bus.Asked(AcmJobDownloadRetry)[0].event), std::string("\"https://bucket/job.json\"") + '\0');
    EXPECT_TRUE(log.Contains(error, "ACM job S3 download failed with error, "));
    EXPECT_FALSE(fs::exists(Cache()));

    connectivity->SetDownload([](const std::string& uri, const std::string& path) {
        WriteFile(path, R"({"id":"from-s3","checks":[]})");
        return Error();
    });
    // 20 s delivers the stored-job request and its run, with no cache yet; the next 40 s reach the
    // 60 s retry, whose download fills the cache and leaves no ".download" file behind.
    bus.Advance(*module, 20 * kSecond);  // 451 and its 452: no cache yet
    EXPECT_TRUE(log.Contains(info, "No ACM job file found!"));
    bus.Advance(*module, 40 * kSecond);  // 450: a fresh thread downloads
    ASSERT_TRUE(bus.WaitFor(AcmJobStored, 2));
    EXPECT_EQ(Json::parse(ReadFile(Cache()))["id"], "from-s3");
    EXPECT_FALSE(fs::exists(Cache().string() + ".download"));
    module->Stop();
}

TEST_F(AcmModuleTest, UpdatesWhileAThreadIsUnjoinedAreDroppedAndAFailedUpdateStillFreesTheThread) {
    Configure();
    connectivity->SetShadow(Shadow({{"id", "a"}}));
    // The cache path is a folder that cannot be removed: the update raises.
    fs::create_directories(Cache() / "inside");
    auto module = Make();
    Send(*module, Event(AcmBkcEnable, 0));
    Send(*module, TextEvent(AcmJobReceived, Job("720")));
    ASSERT_TRUE(bus.WaitFor(AcmJobStored));
    EXPECT_TRUE(log.Contains(error, "AcmModule::SaveAcmJobCfg std::exception: "));
    // A second entry before the stored-job request is delivered is dropped with a log, since the
    // failed thread is not yet joined.
    Send(*module, TextEvent(AcmJobReceived, Job("720")));
    EXPECT_TRUE(log.Contains(info, "ACM update job already running!"));

    fs::remove_all(Cache());
    // Delivering the stored-job request joins the failed thread; with the folder gone, the next
    // entry stores the cache.
    bus.Advance(*module, 10 * kSecond);  // 451 joins the failed thread
    Send(*module, TextEvent(AcmJobReceived, Job("720")));
    ASSERT_TRUE(bus.WaitFor(AcmJobStored, 2));
    EXPECT_EQ(Json::parse(ReadFile(Cache()))["id"], "a");
    module->Stop();
}

TEST_F(AcmModuleTest, DamagedEntriesShadowsAndCacheFilesAreLoggedAndNothingStops) {
    Configure();
    auto module = Make();
    Send(*module, Event(AcmBkcEnable, 0));
    const std::string huge = "{\"name\":\"" + std::string(3 << 20, 'x');
    // Empty, cut, not-JSON, array, non-string name and oversized entries are each logged as a
    // json::exception, keep no job and ask for no next entry.
    for (const std::string& entry : {std::string(), std::string("{\"name\":"), std::string("not json"),
                                     std::string("[]"), std::string(R"({"name":5})"), huge}) {
        Send(*module, TextEvent(AcmJobReceived, entry));
        EXPECT_TRUE(module->Jobs().empty()) << entry.substr(0, 30);
    }
    EXPECT_EQ(log.Count(error, "AcmModule::Process json::exception: "), 6);
    EXPECT_EQ(bus.Count(AcmJobReceived), 0u);

    // Shadows that hold no job (not JSON, cut, a level of the wrong type, no "data", a "data" of
    // another type) count as missing: logged with the shadow's name, the cached job kept.
    WriteFile(Cache(), R"({"id":"kept"})");
    // Eight shadows with no usable job are each logged as damaged, while the cached file stays
    // byte for byte and no update thread starts.
    for (const std::string& shadow :
         {std::string("garbage"), std::string("{\"state\":{"), std::string(R"({"state":"x"})"),
          std::string(R"({"state":{"delta":[1]}})"), std::string(R"({"state":null})"), Shadow(5),
          Shadow(Json::array({"s3://a/b"})), Shadow(nullptr)}) {
        connectivity->SetShadow(shadow);
        zelko::testing::LogCapture capture;
        Send(*module, TextEvent(AcmJobReceived, Job("720")));
        EXPECT_TRUE(capture.Contains(
            error, "ACM: the job shadow job-acm-bkc-cfg is damaged and treated as missing: "))
            << shadow;
        EXPECT_EQ(ReadFile(Cache()), R"({"id":"kept"})") << shadow;
    }
    EXPECT_EQ(bus.Count(AcmJobStored), 0u) << "no update started";

    // Cache files: a damaged one is logged with its name; one that is no job is not pushed.
    for (const std::string& cache : {std::string(), std::string("{\"id\":"), std::string("not json"),
                                     "[" + std::string(3 << 20, ' ')}) {
        WriteFile(Cache(), cache);
        zelko::testing::LogCapture capture;
        Send(*module, Event(AcmRunJob, 0));
        EXPECT_TRUE(capture.Contains(error, Cache().string())) << cache.substr(0, 20);
        EXPECT_FALSE(capture.Contains(info, "Push a manifest")) << cache.substr(0, 20);
    }
    for (const std::string& cache : {std::string("[1]"), std::string(R"({"name":"x"})")}) {
        WriteFile(Cache(), cache);
        zelko::testing::LogCapture capture;
        Send(*module, Event(AcmRunJob, 0));
        EXPECT_TRUE(capture.Contains(info, "Invalid ACM job found!")) << cache;
    }
    // A document with an id that the engine refuses asks for another run through the rule.
    WriteFile(Cache(), R"({"id":"x","checks":"none"})");
    Send(*module, Event(AcmRunJob, 0));
    EXPECT_TRUE(log.Contains(error, "Failed to push ACM job"));
    EXPECT_EQ(bus.Count(AcmRunJob), 1u);
    EXPECT_TRUE(module->IsRunning());

    Send(*module, Event(AcmBkcDisable, 0));
    // Once disabled, a run is refused with an error log.
    Send(*module, Event(AcmRunJob, 0));
    EXPECT_TRUE(log.Contains(error, "Cannot run BKC, as ACM is not running!"));
}

// Every numeric and boolean key of the built-in document and the two switches it leaves out, damaged
// five ways: the module is built, runs its cached job and asks for the next run no sooner than a
// second later, once, and stops with no thread left behind.
TEST_F(AcmModuleTest, EveryNumericAndBooleanSettingDamagedFiveWays) {
    // The base is the built-in standard document with the test's work folder and both switches
    // off; NumericLeaves must find exactly three keys.
    Json base = Json::parse(*FindDefaultConfig(DefaultConfigs(), "acm-module-config.json", ConfigVariant::Standard));
    base.update({{"workFolder", "%programdata%/Zelko/ACM-test"}, {"sendReport", false}, {"runAtStart", false}});
    const auto leaves = zelko::testing::NumericLeaves(base);
    ASSERT_EQ(leaves.size(), 3u);
    const size_t threads = zelko::testing::ThreadCount();
    for (const auto& leaf : leaves) {
        const std::string key = zelko::testing::LeafKey(leaf);
        for (const Json& value : zelko::testing::DamagedSettingValues()) {
            SCOPED_TRACE(leaf.to_string() + " = " + value.dump());
            const auto started = std::chrono::steady_clock::now();
            Json document = base;
            document[leaf] = value;
            WriteFile(ConfigPath(), document.dump());
            WriteFile(Cache(), R"({"id":"cached","checks":[]})");
            VirtualBus cycle;
            zelko::testing::LogCapture capture;
            std::unique_ptr<AcmModule> module;
            // For every leaf and damaged value the module is built without throwing and both
            // switches stay off.
            ASSERT_NO_THROW(module = std::make_unique<AcmModule>(
                                ConfigPath().string(), connectivity, [](const Json&) {},
                                [](Error, const std::string&) {},
                                [&](int64_t delay, Event event) { cycle.Ask(delay, std::move(event)); }));
            EXPECT_FALSE(module->RunsAtStart());
            EXPECT_FALSE(module->SendsReport());

            Send(*module, Event(AcmBkcEnable, 0));
            // Enabling asks one run, which is delivered at its own delay; the engine must push and
            // finish, and then exactly one more run is asked, at least a second away, with no
            // third within 20 ms.
            ASSERT_EQ(cycle.Count(AcmRunJob), 1u);
            cycle.Advance(*module, cycle.Asked(AcmRunJob)[0].delay);
            EXPECT_TRUE(capture.Contains(info, "Push a manifest to ACM"));
            ASSERT_TRUE(capture.WaitFor(info, "ACM Finished"));
            ASSERT_TRUE(cycle.WaitFor(AcmRunJob, 2));
            EXPECT_GE(cycle.Asked(AcmRunJob)[1].delay, kSecond);
            EXPECT_FALSE(cycle.WaitFor(AcmRunJob, 3, 20ms));

            const std::string named = "Setting \"" + key + "\" of " + ConfigPath().string();
            // String and null values must give exactly one warning naming the key and file, and
            // any warning that quotes the key must be that named one.
            if (value.is_string() || value.is_null()) {
                EXPECT_EQ(capture.Count(zelko::logging::warning, named), 1);
            }
            EXPECT_EQ(capture.Count(zelko::logging::warning, "\"" + key + "\""),
                      capture.Count(zelko::logging::warning, named));

            module->Stop();
            EXPECT_FALSE(module->IsRunning());
            module.reset();
            // After Stop and destruction the thread count returns to its starting value, and the
            // whole case takes under 5 s.
            EXPECT_EQ(zelko::testing::ThreadCountSettlingAt(threads), threads);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        }
    }
}

// A status the cloud did not take is kept beside the job's cache and written at the module's next
// pass; a newer status replaces it.
TEST_F(AcmModuleTest, AStatusTheCloudDidNotTakeIsWrittenAtTheNextPass) {
    Configure();
    auto module = Make();
    const fs::path pending = Work() / "acm_status_pending.json";
    const auto status = [](const std::string& message) {
        return Json{
            {"state", {{"desired", {{"data", {{"code", "1"}, {"message", message}}}, {"version", "0"}}}}}};
    };
    // UpdateStatus returns true even though the write fails; the failed status is kept in
    // acm_status_pending.json, and the second replaces the first.
    connectivity->SetUpdateError(Error(shared::error::ErrorCategory::EC_Network, 28, "timed out"));
    EXPECT_TRUE(module->UpdateStatus(status("first")));
    EXPECT_TRUE(module->UpdateStatus(status("second")));
    EXPECT_EQ(Json::parse(ReadFile(pending)), status("second"));
    // A run pass tries the pending status again: a third attempt, still failing, so the file
    // stays.
    Send(*module, Event(AcmRunJob, 0));
    EXPECT_EQ(connectivity->Updates().size(), 3u);
    EXPECT_TRUE(fs::exists(pending));

    connectivity->SetUpdateError(Error());
    // Once updates succeed, the entry's pass writes the kept status to the status shadow and
    // removes the file; the next pass writes nothing.
    Send(*module, TextEvent(AcmJobReceived, Job("720")));
    const auto updates = connectivity->Updates();
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[3].first, kAcmBkcStatusName);
    EXPECT_EQ(Json::parse(updates[3].second), status("second"));
    EXPECT_FALSE(fs::exists(pending));
    Send(*module, Event(AcmRunJob, 0));
    EXPECT_EQ(connectivity->Updates().size(), 4u) << "written once";
    module->Stop();
}

TEST_F(AcmModuleTest, ADamagedPendingStatusIsMissingAndLoggedWithItsName) {
    Configure();
    auto module = Make();
    const fs::path pending = Work() / "acm_status_pending.json";
    const std::string whole = R"({"state":{"desired":{"data":{"code":"0","message":"m"},"version":"0"}}})";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut", whole.substr(0, whole.size() / 2)},
        {"not JSON", "status: done"},
        {"wrong shape", "[1, 2]"},
        {"no state", R"({"desired":{}})"},
        {"wrong types", R"({"state":{"desired":{"data":"done"}}})"},
        {"huge", R"({"state":{"desired":{"data":{"message":")" + std::string(2 << 20, 'x') + R"("}}}})"},
    };
    // Each damaged pending file (empty, cut, not JSON, wrong shape, missing or mistyped keys, a 2
    // << 20 byte message) writes no status, logs an error naming the file and removes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(pending, c.text);
        zelko::testing::LogCapture lines;
        Send(*module, Event(AcmRunJob, 0));
        EXPECT_TRUE(connectivity->Updates().empty());
        EXPECT_TRUE(lines.Contains(
            error, "ACM: the pending status " + pending.string() + " is damaged and treated as missing"));
        EXPECT_FALSE(fs::exists(pending));
    }
    module->Stop();
}

}  // namespace
}  // namespace zelko::plenar::agent
