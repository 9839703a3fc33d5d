/*
 * Drives AcmController only through its public calls. Completions gathers the completion callbacks
 * under a lock, so the test thread can wait for a count of them. Make builds every controller on
 * the same work folder and file names with persistence on, so a later controller reads what an
 * earlier one left. The tests cover where checks run and what the report keeps, file checks
 * against a pipe, a sparse huge file and a window seam, and the refusal of invalid manifests,
 * policies and credentials. They also cover runs held back until a policy window opens under a
 * fake clock, queued manifests across a restart, and damaged work files.
 */
#include "outside/vorlix/acm_controller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "outside/vorlix/file_check.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "testing/log_capture.h"
#include "testing/scoped_time_zone.h"
#include "testing/temp_system_root.h"

namespace zelko::shared::vorlix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// 2026-03-02 10:00:00 UTC.
constexpr int64_t kMorning = 1772445600LL * platform::kTicksPerSecond;
// In clock ticks, so Advance(5 * kMinute) moves the fake clock five minutes.
constexpr int64_t kMinute = 60 * platform::kTicksPerSecond;

void WriteFile(const fs::path& path, const std::string& text) {
    // The parent folders are made first, so files can be put under root()/ProgramData, which the
    // manifests reach as %programdata%.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Records the completion calls and the thread they came on.
struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<ACM_CALLBACK_RESULT, std::string>> calls;
    std::thread::id thread;

    // Runs on the engine's thread. The lock orders its writes with WaitFor and Count on the test
    // thread, and thread keeps the id of the latest call.
    static void Callback(ACM_CALLBACK_RESULT result, const char* text, void* user) {
        auto* self = static_cast<Completions*>(user);
        std::lock_guard lock(self->mutex);
        self->calls.emplace_back(result, text);
        self->thread = std::this_thread::get_id();
        self->changed.notify_all();
    }
    // False when fewer than count calls came within the timeout; short timeouts use this to show
    // that nothing ran.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return calls.size() >= count; });
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class AcmControllerTest : public zelko::testing::SystemRootTest {
  protected:
    fs::path Work() const { return scratch() / "acm"; }
    // Every controller made here passes &completions as user, so all controllers of one test
    // report into the same Completions.
    std::unique_ptr<AcmController> Make(logging::IAppender* appender = nullptr) {
        fs::create_directories(Work());
        auto controller = std::make_unique<AcmController>(Work().string(), "ManifestQueue.json", "TaskList.json",
                                                          "schema", false, &Completions::Callback, &completions, true);
        controller->AddLogAppender(logging::verbose, appender ? appender : &log);
        return controller;
    }
    zelko::testing::LogCapture log;
    Completions completions;
};

TEST_F(AcmControllerTest, RunsManifestChecksOnItsThreadAndKeepsTheReport) {
    WriteFile(root() / "ProgramData" / "Zelko" / "marker.txt", "policy=strict\n");
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryHive::LocalMachine, "SOFTWARE\\Zelko", key), 0u);
    key.SetStringValue("Mode", "locked");

    auto controller = Make();
    EXPECT_FALSE(controller->IsRunning());
    // Before Start the manifest is refused, not queued.
    EXPECT_FALSE(controller->AddManifest(R"({"id":"m","checks":[]})")) << "refused while stopped";
    ASSERT_TRUE(controller->Start());
    // A second Start while the thread runs returns false.
    EXPECT_FALSE(controller->Start());
    EXPECT_TRUE(controller->IsRunning());

    // Expected in order: text found; the absent file is missing as wanted; the text is not found;
    // the value equals; the value is missing; the hive is unknown.
    Json manifest = {{"id", "bkc-7"},
                     {"checks",
                      {{{"id", "present"}, {"type", "file"}, {"path", "%programdata%/Zelko/marker.txt"},
                        {"contains", "strict"}},
                       {{"id", "absent"}, {"type", "file"}, {"path", "%programdata%/none"}, {"exists", false}},
                       {{"id", "wrong-text"}, {"type", "file"}, {"path", "%programdata%/Zelko/marker.txt"},
                        {"contains", "loose"}},
                       {{"id", "reg"}, {"type", "registry"}, {"key", "HKLM\\SOFTWARE\\Zelko"}, {"name", "Mode"},
                        {"equals", "locked"}},
                       {{"id", "reg-missing"}, {"type", "registry"}, {"key", "HKLM\\SOFTWARE\\Zelko"},
                        {"name", "Other"}},
                       {{"id", "bad-hive"}, {"type", "registry"}, {"key", "HKXX\\A"}, {"name", "B"}}}}};
    ASSERT_TRUE(controller->AddManifest(manifest.dump()));
    ASSERT_TRUE(completions.WaitFor(1));
    EXPECT_EQ(completions.calls[0].first, ACM_RESULT_REPORT_AVAILABLE);
    // The completion came on the engine's thread, not inside AddManifest.
    EXPECT_NE(completions.thread, std::this_thread::get_id());

    Json report = controller->GetReport();
    EXPECT_EQ(report["bkcConfigId"], "bkc-7");
    // With FAILURE and ERROR among the statuses, the run is not compliant.
    EXPECT_EQ(report["compliant"], false);
    EXPECT_TRUE(report["agentEvaluationTimeStamp"].is_string());
    std::vector<std::string> statuses;
    for (const auto& status : report["bkcStatus"]) statuses.push_back(status["quenloExitStatus"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"SUCCESS", "SUCCESS", "FAILURE", "SUCCESS", "FAILURE", "ERROR"}));

    // The report outlives the engine.
    controller->Cancel();
    EXPECT_FALSE(controller->IsRunning());
    // The first controller is gone, and a new one on the same work folder gives back the same
    // report.
    controller.reset();
    EXPECT_EQ(Make()->GetReport(), report);
}

// Check paths are ones local users can write: whatever is put there, the run goes on at once and
// no file is read whole.
TEST_F(AcmControllerTest, FileChecksEndAtOnceWhateverIsAtThePath) {
    const fs::path folder = root() / "ProgramData" / "Zelko";
    fs::create_directories(folder);
    // Opening a FIFO for reading waits for a writer, so a check that opened it waiting would hold
    // the run.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    std::ofstream(folder / "huge").close();
    fs::resize_file(folder / "huge", 256u << 20);  // sparse: costs no disk, only whoever reads it
    // The text starts kSearchWindowBytes - 3 bytes in, so its first three bytes end the first
    // window and its last three begin the second; it is found only through the kept tail.
    WriteFile(folder / "seam.txt",
              std::string(kSearchWindowBytes - 3, 'x') + "needle" + std::string(10, 'y'));
    struct Case {
        const char* file;
        std::optional<std::string> contains;
        const char* status;
        const char* detail;
    };
    // Built the same way as the engine's own detail text, so the comparison follows any change of
    // the cap.
    const std::string too_large =
        "larger than " + std::to_string(kMaxSearchedFileBytes) + " bytes, not searched";
    const Case cases[] = {
        {"pipe", "text", "FAILURE", "not a regular file"},
        {"pipe", std::nullopt, "FAILURE", "not a regular file"},
        {"huge", "text", "FAILURE", too_large.c_str()},
        {"huge", std::nullopt, "SUCCESS", "present"},  // being there needs no read
        {"seam.txt", "needle", "SUCCESS", "found"},    // across the first two windows
        {"seam.txt", "needles", "FAILURE", "text not found"},
    };
    Json checks = Json::array();
    for (const auto& c : cases) {
        // checks.size() before the push gives ids "0" to "5", matching the report's order to
        // cases.
        Json check = {{"id", std::to_string(checks.size())},
                      {"type", "file"},
                      {"path", std::string("%programdata%/Zelko/") + c.file}};
        if (c.contains) check["contains"] = *c.contains;
        checks.push_back(check);
    }
    auto controller = Make();
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(controller->AddManifest(Json{{"id", "paths"}, {"checks", checks}}.dump()));
    // The wait is bounded, so a check stuck on the pipe shows as a failed expectation instead of
    // hanging the test.
    const bool finished = completions.WaitFor(1);
    EXPECT_TRUE(finished) << "a check held the run";
    if (!finished) {
        // A reader held by the pipe is let go, so the run can end and show the other checks.
        const int writer = ::open((folder / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        ASSERT_TRUE(completions.WaitFor(1));
    }
    const Json report = controller->GetReport();
    // One status for each check, in the manifest's order.
    ASSERT_EQ(report["bkcStatus"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report["bkcStatus"][i]["quenloExitStatus"], cases[i].status);
        EXPECT_EQ(report["bkcStatus"][i]["detail"], cases[i].detail);
    }
}

TEST_F(AcmControllerTest, RefusesInvalidManifests) {
    auto controller = Make();
    ASSERT_TRUE(controller->Start());
    // In order: empty, cut short, not JSON, an array, no id, an empty id, a number id, no checks,
    // checks as an object, a check that is a number, an unknown type, a file check without a path,
    // exists as text, a registry check without a name, and a check without an id.
    for (const char* manifest : {
             "",
             "{\"id\":",
             "not json",
             "[]",
             R"({"checks":[]})",
             R"({"id":"","checks":[]})",
             R"({"id":7,"checks":[]})",
             R"({"id":"m"})",
             R"({"id":"m","checks":{}})",
             R"({"id":"m","checks":[5]})",
             R"({"id":"m","checks":[{"id":"c","type":"dance"}]})",
             R"({"id":"m","checks":[{"id":"c","type":"file"}]})",
             R"({"id":"m","checks":[{"id":"c","type":"file","path":"x","exists":"yes"}]})",
             R"({"id":"m","checks":[{"id":"c","type":"registry","key":"HKLM\\A"}]})",
             R"({"id":"m","checks":[{"type":"file","path":"x"}]})",
         }) {
        EXPECT_FALSE(controller->AddManifest(manifest)) << manifest;
    }
    // Refused manifests are never queued, so nothing completes.
    EXPECT_EQ(completions.Count(), 0u);
}

TEST_F(AcmControllerTest, RunsOnlyWithinThePolicyWindow) {
    // In UTC, local window times equal the fake clock's UTC times.
    zelko::testing::ScopedTimeZone zone("UTC");
    platform::ScopedFakeClock clock(kMorning);
    auto controller = Make();
    auto start = std::make_shared<std::tm>();
    auto end = std::make_shared<std::tm>();
    EXPECT_FALSE(controller->GetNextPolicyWindow(start, end)) << "no windows";

    // The clock reads 10:00, so the next window is today's from 10:05 to 10:35.
    ASSERT_TRUE(controller->SetPolicies(R"({"policyWindows":[{"start":"10:05","durationMinutes":30}]})"));
    ASSERT_TRUE(controller->GetNextPolicyWindow(start, end));
    EXPECT_EQ(start->tm_hour, 10);
    EXPECT_EQ(start->tm_min, 5);
    EXPECT_EQ(end->tm_min, 35);

    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(controller->AddManifest(R"({"id":"m","checks":[]})"));
    // 200 ms with the window still shut: the queued manifest must wait.
    EXPECT_FALSE(completions.WaitFor(1, 200ms)) << "ran before the window";

    // At 10:05 the window opens and the queued manifest runs.
    clock.Advance(5 * kMinute);
    ASSERT_TRUE(completions.WaitFor(1));
    // Inside the window the open one is the next; after it, tomorrow's.
    ASSERT_TRUE(controller->GetNextPolicyWindow(start, end));
    EXPECT_EQ(start->tm_mday, 2);
    clock.Advance(40 * kMinute);
    ASSERT_TRUE(controller->GetNextPolicyWindow(start, end));
    EXPECT_EQ(start->tm_mday, 3);
    EXPECT_EQ(start->tm_hour, 10);

    // The text null clears the windows.
    EXPECT_TRUE(controller->SetPolicies("null"));
    EXPECT_FALSE(controller->GetNextPolicyWindow(start, end));
}

TEST_F(AcmControllerTest, RefusesInvalidPoliciesAndKeepsTheOldOnes) {
    auto controller = Make();
    ASSERT_TRUE(controller->SetPolicies(R"({"policyWindows":[{"start":"01:00","durationMinutes":10}]})"));
    // In order: empty, cut short, an array, a number, windows as an object, a window that is a
    // number, hour 25, a one-digit hour, no duration, a duration of 0, and a duration given as
    // text.
    for (const char* policies : {
             "", "{", "[]", "7", R"({"policyWindows":{}})", R"({"policyWindows":[1]})",
             R"({"policyWindows":[{"start":"25:00","durationMinutes":10}]})",
             R"({"policyWindows":[{"start":"1:00","durationMinutes":10}]})",
             R"({"policyWindows":[{"start":"01:00"}]})",
             R"({"policyWindows":[{"start":"01:00","durationMinutes":0}]})",
             R"({"policyWindows":[{"start":"01:00","durationMinutes":"10"}]})",
         }) {
        EXPECT_FALSE(controller->SetPolicies(policies)) << policies;
    }
    // Every refusal left the 01:00 window in place.
    EXPECT_TRUE(controller->GetNextPolicyWindow(std::make_shared<std::tm>(), std::make_shared<std::tm>()));
    // An object without policyWindows is accepted and clears the windows.
    EXPECT_TRUE(controller->SetPolicies("{}"));
    EXPECT_FALSE(controller->GetNextPolicyWindow(std::make_shared<std::tm>(), std::make_shared<std::tm>()));
    // An empty access key is refused; an empty expiration and profile are accepted.
    EXPECT_FALSE(controller->SetCredentials("", "token", "secret", "", "eu", ""));
    EXPECT_TRUE(controller->SetCredentials("key", "token", "secret", "", "eu", ""));
}

TEST_F(AcmControllerTest, QueuedManifestsSurviveARestart) {
    zelko::testing::ScopedTimeZone zone("UTC");
    platform::ScopedFakeClock clock(kMorning);
    {
        auto controller = Make();
        // The clock reads 10:00 and the window opens at 12:00, so the manifest is still queued
        // when this controller is destroyed.
        ASSERT_TRUE(controller->SetPolicies(R"({"policyWindows":[{"start":"12:00","durationMinutes":30}]})"));
        ASSERT_TRUE(controller->Start());
        ASSERT_TRUE(controller->AddManifest(R"({"id":"a","checks":[]})"));
        ASSERT_TRUE(controller->AddManifest(R"({"id":"a","checks":[]})")) << "replaces the queued one";
    }
    // This controller has no windows set, so the manifest it reads back from the queue file runs
    // at once.
    auto controller = Make();
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(completions.WaitFor(1));
    EXPECT_EQ(controller->GetReport()["bkcConfigId"], "a");
    // Only one completion: the second add replaced the first, it did not queue a copy.
    EXPECT_FALSE(completions.WaitFor(2, 100ms)) << "ran once";
}

TEST_F(AcmControllerTest, DamagedFilesAreTakenAsEmptyAndLogged) {
    // More than 4 MiB of padding before an object cut short, so the damage sits deep in a large
    // file.
    const std::string huge = "[" + std::string(4 << 20, ' ') + "{\"id\":";
    for (const std::string& content :
         {std::string(), std::string("[{\"id\":\"a\",\"ch"), std::string("not json"), std::string("{\"a\":1}"),
          std::string("[{\"id\":5,\"checks\":[]}]"), huge}) {
        WriteFile(Work() / "ManifestQueue.json", content);
        // For the object content the task list gets an array holding a number instead, so each
        // damaged shape also reaches that file.
        WriteFile(Work() / "TaskList.json", content == "{\"a\":1}" ? "[1]" : content);
        zelko::testing::LogCapture capture;
        auto controller = Make(&capture);
        // No run, so the report is still the empty object.
        EXPECT_EQ(controller->GetReport(), Json::object()) << content.substr(0, 40);
        // Task list damage is always logged as an error naming the file; queue damage may be
        // logged as an error or as a warning.
        EXPECT_TRUE(capture.Contains(logging::error, (Work() / "TaskList.json").string())) << content.substr(0, 40);
        bool queue_logged = capture.Contains(logging::error, (Work() / "ManifestQueue.json").string()) ||
                            capture.Contains(logging::warning, (Work() / "ManifestQueue.json").string());
        EXPECT_TRUE(queue_logged) << content.substr(0, 40);
        ASSERT_TRUE(controller->Start());
        // A damaged queue leaves nothing to run once the engine starts.
        EXPECT_FALSE(completions.WaitFor(1, 50ms)) << "nothing queued";
    }
}

}  // namespace
}  // namespace zelko::shared::vorlix
