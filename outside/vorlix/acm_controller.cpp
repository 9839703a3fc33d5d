/*
 * Runs compliance manifests on one worker thread, each a JSON list of file and registry checks,
 * and only inside the configured daily time windows; each result is written out as the task list
 * report. The constructor loads the persisted manifest queue and the last report from the work
 * folder. Start launches Loop and a clock listener, and AddManifest and SetPolicies change the
 * shared queue and windows under Impl::mutex, then wake the loop through the wake_ups counter.
 * Loop pops one manifest at a time, runs it with the mutex released, stores the report and
 * announces the outcome through the optional callback. Cancel stops the worker and joins it, and
 * log lines written before the first appender is added are buffered and replayed.
 */
#include "outside/vorlix/acm_controller.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "outside/vorlix/file_check.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace zelko::shared::vorlix {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kVersion = "vorlix-acm 1.0.0";
constexpr int64_t kTicksPerMinute = 60 * platform::kTicksPerSecond;

// A daily window: minute_of_day is 0 to 1439, taken from an HH:MM start, and duration_minutes is 1
// to 1440, so a window can run past midnight into the next day.
struct Window {
    int minute_of_day = 0;
    int duration_minutes = 0;
};

// Reads the file as bytes and throws when it cannot be opened; LoadFiles turns that into an empty
// queue or report.
std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsText(const Json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// Why the check cannot be run, or "" when it is well formed.
std::string CheckProblem(const Json& check) {
    if (!check.is_object()) return "a check is not an object";
    if (!IsText(check, "id") || check["id"].get_ref<const std::string&>().empty()) return "a check has no id";
    if (!IsText(check, "type")) return "check without type";
    const auto& type = check["type"].get_ref<const std::string&>();
    // A file check needs a path; exists and contains are optional, but when present they must be a
    // bool and a string.
    if (type == "file") {
        if (!IsText(check, "path")) return "file check without path";
        if (check.contains("exists") && !check["exists"].is_boolean()) return "file check: exists is not a bool";
        if (check.contains("contains") && !check["contains"].is_string()) return "file check: contains is not a text";
        return "";
    }
    // A registry check needs a key and a value name; equals is optional, but when present it must
    // be a string.
    if (type == "registry") {
        if (!IsText(check, "key") || !IsText(check, "name")) return "registry check without key or name";
        if (check.contains("equals") && !check["equals"].is_string()) return "registry check: equals is not a text";
        return "";
    }
    return "unknown check type " + type;
}

// Returns the first problem found, checking the manifest and then its checks in list order, or
// empty when all are well formed; an empty checks array passes.
std::string ManifestProblem(const Json& manifest) {
    if (!manifest.is_object()) return "manifest is not an object";
    if (!IsText(manifest, "id") || manifest["id"].get_ref<const std::string&>().empty()) return "manifest has no id";
    if (!manifest.contains("checks") || !manifest["checks"].is_array()) return "manifest has no checks";
    for (const auto& check : manifest["checks"]) {
        if (auto problem = CheckProblem(check); !problem.empty()) return problem;
    }
    return "";
}

// Parses "HH:MM"; false when it is not a time of day.
bool ParseMinuteOfDay(const std::string& text, int& minutes) {
    // Only two digits, a colon and two digits pass: "07:30" gives 450, while "7:30" and "24:00"
    // are refused.
    if (text.size() != 5 || text[2] != ':') return false;
    for (int i : {0, 1, 3, 4}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    int hours = (text[0] - '0') * 10 + (text[1] - '0');
    int mins = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || mins > 59) return false;
    minutes = hours * 60 + mins;
    return true;
}

// Local midnight of the day now falls on, shifted by day_offset days. mktime normalises a day
// number past the month's end, and tm_isdst -1 lets it pick the offset in force on that day.
// Sub-second ticks are dropped.
int64_t LocalMidnightTicks(int64_t now_ticks, int day_offset) {
    std::time_t now = static_cast<std::time_t>(now_ticks / platform::kTicksPerSecond);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += day_offset;
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local)) * platform::kTicksPerSecond;
}

std::tm LocalTm(int64_t ticks) {
    std::time_t seconds = static_cast<std::time_t>(ticks / platform::kTicksPerSecond);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// Formats ticks as a UTC timestamp to the second, ending in Z, for the report.
std::string UtcTimestamp(int64_t ticks) {
    std::time_t seconds = static_cast<std::time_t>(ticks / platform::kTicksPerSecond);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

class AcmController::Impl {
  public:
    fs::path work_folder;
    fs::path queue_path;
    fs::path task_list_path;
    std::string schema_path;
    bool verbose = false;
    bool persist_queue = true;
    AcmCompletionCallback callback = nullptr;
    void* user = nullptr;

    // Log is called with mutex held, as SaveQueue does, so it takes only this separate appender
    // lock and never the queue lock.
    mutable std::mutex appender_mutex;
    std::vector<std::pair<logging::Severity, logging::IAppender*>> appenders;
    // Messages logged before any appender is added, capped at 50; later ones are dropped until
    // AddLogAppender replays the list and clears it.
    mutable std::vector<std::pair<logging::Severity, std::string>> early;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Manifests waiting to run, oldest first; each has passed ManifestProblem.
    std::deque<Json> queue;
    std::vector<Window> windows;
    // The last report, loaded from the task list file or replaced after each run; it starts as an
    // empty object.
    Json report = Json::object();
    Json credentials = Json::object();
    bool running = false;
    bool stop = false;
    // Bumped under mutex by Notify and Cancel. A waiter remembers the value it saw, so a change
    // made just before it sleeps still wakes it, and spurious wake-ups are ignored.
    uint64_t wake_ups = 0;
    std::thread worker;
    // Id from RegisterClockListener while started, -1 otherwise.
    int clock_listener = -1;

    template <typename... Parts>
    void Log(logging::Severity severity, const Parts&... parts) const {
        // The parts are streamed in order, so Log(severity, "a ", 3) yields "a 3".
        std::ostringstream text;
        (text << ... << parts);
        std::lock_guard lock(appender_mutex);
        if (appenders.empty()) {
            // What the construction found is logged once the caller hands its appender.
            if (early.size() < 50) early.emplace_back(severity, text.str());
            return;
        }
        Write(severity, text.str());
    }

    // Caller holds appender_mutex.
    void Write(logging::Severity severity, const std::string& text) const {
        logging::Record record(severity, "vorlix::AcmController", 0, nullptr);
        record << "vorlix: " << text;
        for (const auto& [max, appender] : appenders) {
            // Each appender gets the record only when severity is at or below the maximum it was
            // added with.
            if (severity <= max) appender->write(record);
        }
    }

    void LoadFiles() {
        // A queue file that cannot be read or parsed, or is not an array, is dropped whole. A
        // well-formed array keeps its valid manifests and logs each one it drops. No appender
        // exists yet, so these messages land in the early buffer.
        if (persist_queue && fs::exists(queue_path)) {
            try {
                Json stored = Json::parse(ReadWholeFile(queue_path));
                if (!stored.is_array()) throw std::runtime_error("not an array");
                for (auto& manifest : stored) {
                    if (auto problem = ManifestProblem(manifest); problem.empty()) {
                        queue.push_back(std::move(manifest));
                    } else {
                        Log(logging::warning, "dropped a queued manifest of ", queue_path.string(), ": ", problem);
                    }
                }
            } catch (const std::exception& e) {
                Log(logging::error, "damaged manifest queue ", queue_path.string(), " taken as empty: ", e.what());
            }
        }
        // The task list must hold a JSON object; anything else leaves report as the empty object.
        if (fs::exists(task_list_path)) {
            try {
                Json stored = Json::parse(ReadWholeFile(task_list_path));
                if (!stored.is_object()) throw std::runtime_error("not an object");
                report = std::move(stored);
            } catch (const std::exception& e) {
                Log(logging::error, "damaged task list ", task_list_path.string(), " taken as empty: ", e.what());
            }
        }
    }

    // Caller holds mutex.
    void SaveQueue() {
        // Rewrites the whole queue file; a failed write is only logged, and the in-memory queue
        // stays as it is.
        if (!persist_queue) return;
        Json stored = Json::array();
        for (const auto& manifest : queue) stored.push_back(manifest);
        if (platform::ReplaceFileContent(queue_path, stored.dump()) != platform::FileReplace::Ok)
            Log(logging::error, "cannot write ", queue_path.string());
    }

    // Whether a run may start at now; otherwise when the next window opens (0: never).
    // Caller holds mutex.
    bool WindowOpen(int64_t now, int64_t& next_open) const {
        // Each window is tried from yesterday's, today's and tomorrow's midnight, so one that
        // began before midnight is still seen. At 00:30, a 23:00 window of 120 minutes that
        // started yesterday ends at 01:00, so it is open. next_open keeps the earliest start still
        // ahead.
        next_open = 0;
        // No windows means no restriction.
        if (windows.empty()) return true;
        for (const auto& window : windows) {
            for (int day = -1; day <= 1; ++day) {
                int64_t start = LocalMidnightTicks(now, day) + window.minute_of_day * kTicksPerMinute;
                int64_t end = start + window.duration_minutes * kTicksPerMinute;
                if (start <= now && now < end) return true;
                if (start > now && (next_open == 0 || start < next_open)) next_open = start;
            }
        }
        return false;
    }

    // The open window's or else the next window's start and end; false without windows.
    // Caller holds mutex.
    bool NextWindow(int64_t now, int64_t& start_out, int64_t& end_out) const {
        // Ended windows are skipped. Any open window beats every upcoming one; among open windows
        // the latest start wins, among upcoming ones the earliest. At 10:00, with windows 09:00
        // for 120 minutes and 09:30 for 60, both are open and the 09:30 window is returned. The
        // outputs are left untouched when nothing is found.
        bool found = false;
        bool found_open = false;
        for (const auto& window : windows) {
            for (int day = -1; day <= 1; ++day) {
                int64_t start = LocalMidnightTicks(now, day) + window.minute_of_day * kTicksPerMinute;
                int64_t end = start + window.duration_minutes * kTicksPerMinute;
                if (end <= now) continue;
                bool take = false;
                if (start <= now) {
                    // An open window wins over any later one.
                    take = !found_open || start > start_out;
                    found_open = true;
                } else {
                    take = !found_open && (!found || start < start_out);
                }
                if (take) {
                    start_out = start;
                    end_out = end;
                    found = true;
                }
            }
        }
        return found;
    }

    Json RunCheck(const Json& check) {
        // The status echoes the check's id and type; every check ends with a quenloExitStatus and
        // a detail.
        Json status = {{"checkId", check["id"]}, {"type", check["type"]}};
        const auto& type = check["type"].get_ref<const std::string&>();
        if (type == "file") {
            // Environment variables in the path are expanded first, and exists defaults to true.
            // The predicate lets CheckFile read stop under mutex while the worker runs without
            // holding it.
            fs::path path = platform::ExpandEnvironmentStrings(check["path"].get<std::string>());
            std::optional<std::string> contains;
            if (check.contains("contains")) contains = check["contains"].get<std::string>();
            auto result = CheckFile(path, check.value("exists", true), contains, [this] {
                std::lock_guard lock(mutex);
                return stop;
            });
            status["quenloExitStatus"] = std::move(result.status);
            status["detail"] = std::move(result.detail);
            return status;
        }
        bool ok = false;
        std::string detail;
        std::string key = check["key"].get<std::string>();
        platform::RegistryHive hive = platform::RegistryHive::LocalMachine;
        // The text before the first backslash picks the hive. "HKLM\Software\X" opens Software\X
        // under the local machine, and a key without a backslash opens the hive's root. An unknown
        // root throws, which RunManifest records as an ERROR status.
        auto slash = key.find('\\');
        std::string root = key.substr(0, slash);
        if (root == "HKCU" || root == "HKEY_CURRENT_USER") hive = platform::RegistryHive::CurrentUser;
        else if (root != "HKLM" && root != "HKEY_LOCAL_MACHINE") throw std::invalid_argument("unknown hive " + root);
        std::string sub_key = slash == std::string::npos ? "" : key.substr(slash + 1);
        platform::RegistryKey opened;
        platform::RegistryValue value;
        // A key or value that cannot be opened is a FAILURE, not an error.
        if (platform::RegistryKey::Open(hive, sub_key, opened) != 0 ||
            opened.QueryValue(check["name"].get<std::string>(), value) != 0) {
            detail = "value missing";
        } else if (check.contains("equals")) {
            auto text = platform::RegistryValueText(value);
            // equals compares the value's text form; a value without one fails the check.
            ok = text && *text == check["equals"].get<std::string>();
            detail = text ? "value " + *text : "value without text";
        } else {
            ok = true;
            detail = "value present";
        }
        status["quenloExitStatus"] = ok ? "SUCCESS" : "FAILURE";
        status["detail"] = detail;
        return status;
    }

    void Announce(ACM_CALLBACK_RESULT result, const std::string& text) {
        // The text pointer lasts only for the call, since it belongs to the caller's string.
        if (callback) callback(result, text.c_str(), user);
    }

    void RunManifest(const Json& manifest) {
        Log(logging::info, "running manifest ", manifest["id"].get<std::string>());
        Json statuses = Json::array();
        bool compliant = true;
        // stop is read before each check. After a Cancel, the current check finishes, or ends
        // early through CheckFile's predicate, and the manifest is then abandoned.
        for (const auto& check : manifest["checks"]) {
            {
                std::lock_guard lock(mutex);
                if (stop) return;  // cancelled: the manifest is not reported
            }
            Json status;
            try {
                status = RunCheck(check);
            } catch (const std::exception& e) {
                // An exception from one check becomes an ERROR status for that check, and the
                // remaining checks still run.
                status = {{"checkId", check["id"]}, {"type", check["type"]}, {"quenloExitStatus", "ERROR"},
                          {"detail", e.what()}};
            }
            if (verbose) Log(logging::debug, "check ", status.dump());
            // Compliant only when every check reports SUCCESS; FAILURE and ERROR both clear it,
            // and a manifest without checks is compliant.
            compliant = compliant && status["quenloExitStatus"] == "SUCCESS";
            statuses.push_back(std::move(status));
        }
        Json finished = {{"bkcConfigId", manifest["id"]},
                         {"agentEvaluationTimeStamp", UtcTimestamp(platform::NowTicks())},
                         {"compliant", compliant},
                         {"bkcStatus", std::move(statuses)}};
        // The file is written outside mutex. The in-memory report is replaced even when the write
        // fails, so GetReport still shows the run.
        bool stored = platform::ReplaceFileContent(task_list_path, finished.dump()) == platform::FileReplace::Ok;
        {
            std::lock_guard lock(mutex);
            report = finished;
        }
        if (!stored) {
            Log(logging::error, "cannot write ", task_list_path.string());
            Announce(ACM_RESULT_REPORT_NOT_STORED, "cannot write " + task_list_path.string());
            return;
        }
        Announce(ACM_RESULT_REPORT_AVAILABLE, "Report available for " + manifest["id"].get<std::string>());
    }

    // Holds mutex except while a manifest runs, so AddManifest and SetPolicies can change the
    // queue and windows in the meantime.
    void Loop() {
        std::unique_lock lock(mutex);
        while (!stop) {
            int64_t next_open = 0;
            if (queue.empty()) {
                uint64_t seen = wake_ups;
                // With an empty queue the loop sleeps with no time limit, until Notify or Cancel
                // changes wake_ups.
                wake.wait(lock, [&] { return stop || wake_ups != seen; });
                continue;
            }
            if (!WindowOpen(platform::NowTicks(), next_open)) {
                // Real time bounds the wait (the wall clock may jump); a moved fake clock wakes it.
                auto wait = std::chrono::seconds(60);
                // On the real clock the wait ends just past the next opening, with seconds rounded
                // down and then one added. An opening 10.4 s ahead gives 11 s, one already passed
                // gives 1 s, and the wait is never more than 60 s.
                if (!platform::IsClockFaked() && next_open != 0) {
                    int64_t ticks = next_open - platform::NowTicks();
                    wait = std::min(wait, std::chrono::seconds(std::max<int64_t>(ticks / platform::kTicksPerSecond, 0) + 1));
                }
                uint64_t seen = wake_ups;
                wake.wait_for(lock, wait, [&] { return stop || wake_ups != seen; });
                continue;
            }
            // The manifest leaves the queue, and the queue file, before it runs.
            Json manifest = std::move(queue.front());
            queue.pop_front();
            SaveQueue();
            lock.unlock();
            try {
                // Validated again before running; an invalid manifest is announced instead of run.
                if (auto problem = ManifestProblem(manifest); !problem.empty()) {
                    Announce(ACM_RESULT_MANIFEST_INVALID, problem);
                } else {
                    RunManifest(manifest);
                }
            } catch (const std::exception& e) {
                // Any exception that escapes a run is logged and announced as RUN_FAILED, and the
                // loop moves on to the next manifest.
                Log(logging::error, "run failed: ", e.what());
                Announce(ACM_RESULT_RUN_FAILED, e.what());
            }
            lock.lock();
        }
        // Cleared under the lock as the worker leaves, so Start can begin again; Start or Cancel
        // joins the std::thread later.
        running = false;
    }

    void Notify() {
        {
            std::lock_guard lock(mutex);
            // Incremented under the lock, so a waiter that has just read wake_ups cannot miss the
            // change.
            ++wake_ups;
        }
        wake.notify_all();
    }
};

AcmController::AcmController(const std::string& work_folder, const std::string& manifest_queue_name,
                             const std::string& task_list_name, const std::string& schema_path, bool verbose,
                             AcmCompletionCallback callback, void* user, bool persist_queue)
    : impl_(std::make_shared<Impl>()) {
    // Paths are built under the work folder. LoadFiles runs before any appender exists, so its
    // messages wait in the early buffer.
    impl_->work_folder = work_folder;
    impl_->queue_path = impl_->work_folder / manifest_queue_name;
    impl_->task_list_path = impl_->work_folder / task_list_name;
    impl_->schema_path = schema_path;
    impl_->verbose = verbose;
    impl_->callback = callback;
    impl_->user = user;
    impl_->persist_queue = persist_queue;
    impl_->LoadFiles();
}

// Cancel stops and joins the worker, which uses a raw pointer to Impl, before the controller goes.
AcmController::~AcmController() { Cancel(); }

void AcmController::AddLogAppender(logging::Severity severity, logging::IAppender* appender) const {
    // A null appender is ignored. The pointer is kept without being owned and is written to for as
    // long as the controller logs. Only the first appender added receives the buffered early
    // messages, because the buffer is cleared after the replay.
    if (!appender) return;
    std::lock_guard lock(impl_->appender_mutex);
    impl_->appenders.emplace_back(severity, appender);
    for (const auto& [level, text] : impl_->early) impl_->Write(level, text);
    impl_->early.clear();
}

std::string AcmController::GetVersion() const { return kVersion; }

bool AcmController::Start() {
    std::thread finished;
    {
        std::lock_guard lock(impl_->mutex);
        // A second Start while the worker runs returns false.
        if (impl_->running) return false;
        // A thread that ended after a Cancel from its own callback is still to be joined.
        finished = std::move(impl_->worker);
    }
    // Joined outside mutex: a worker whose callback called Cancel still takes mutex again on its
    // way back into Loop, so joining while holding the lock would deadlock.
    if (finished.joinable()) finished.join();
    std::lock_guard lock(impl_->mutex);
    // stop is cleared before the new worker exists, so an earlier Cancel does not end the new
    // worker at once.
    impl_->stop = false;
    try {
        impl_->worker = std::thread([impl = impl_.get()] { impl->Loop(); });
    } catch (const std::exception& e) {
        // Not running: the caller learns why and may start it again.
        impl_->Log(logging::error, "cannot start: ", e.what());
        throw;
    }
    // Set before the worker can look: it waits for the lock held here.
    impl_->running = true;
    // The listener holds only a weak pointer, so a clock change that arrives after the controller
    // is gone does nothing.
    std::weak_ptr<Impl> weak = impl_;
    impl_->clock_listener = platform::RegisterClockListener([weak] {
        if (auto impl = weak.lock()) impl->Notify();
    });
    impl_->Log(logging::info, "started");
    return true;
}

void AcmController::Cancel() {
    std::thread worker;
    int listener = -1;
    {
        std::lock_guard lock(impl_->mutex);
        // Setting stop and bumping wake_ups under the lock ends every wait in Loop; a manifest in
        // progress stops before its next check. With nothing started, this only sets stop.
        impl_->stop = true;
        ++impl_->wake_ups;
        listener = impl_->clock_listener;
        impl_->clock_listener = -1;
        // When Cancel runs on the worker itself, from the completion callback, the thread cannot
        // join itself. It exits on its own, and Start joins it later.
        if (impl_->worker.joinable() && impl_->worker.get_id() != std::this_thread::get_id())
            worker = std::move(impl_->worker);
    }
    impl_->wake.notify_all();
    // The listener is removed outside mutex.
    if (listener >= 0) platform::RemoveClockListener(listener);
    if (worker.joinable()) {
        worker.join();
        impl_->Log(logging::info, "cancelled");
    }
    std::lock_guard lock(impl_->mutex);
    // running is false afterwards, even when the worker was left to finish on its own.
    impl_->running = false;
}

bool AcmController::IsRunning() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

bool AcmController::SetPolicies(const std::string& policies) {
    // Replaces all windows at once. JSON null, or an object without policyWindows, clears them so
    // manifests may run at any time. Any bad entry refuses the whole set and keeps the previous
    // windows. An entry such as {"start": "22:00", "durationMinutes": 120} gives a window from
    // 22:00 to midnight.
    std::vector<Window> windows;
    try {
        Json document = Json::parse(policies);
        if (!document.is_null()) {
            if (!document.is_object()) throw std::invalid_argument("policies are not an object");
            if (document.contains("policyWindows")) {
                const Json& list = document["policyWindows"];
                if (!list.is_array()) throw std::invalid_argument("policyWindows is not an array");
                for (const auto& entry : list) {
                    Window window;
                    if (!entry.is_object() || !IsText(entry, "start") ||
                        !ParseMinuteOfDay(entry["start"].get<std::string>(), window.minute_of_day))
                        throw std::invalid_argument("a window has no valid start");
                    if (!entry.contains("durationMinutes") || !entry["durationMinutes"].is_number_integer())
                        throw std::invalid_argument("a window has no duration");
                    int64_t minutes = entry["durationMinutes"].get<int64_t>();
                    // A duration from one minute up to a whole day.
                    if (minutes < 1 || minutes > 1440) throw std::invalid_argument("a window's duration is out of range");
                    window.duration_minutes = static_cast<int>(minutes);
                    windows.push_back(window);
                }
            }
        }
    } catch (const std::exception& e) {
        impl_->Log(logging::error, "policies refused: ", e.what());
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->windows = std::move(windows);
    }
    // Wakes Loop so a waiting manifest sees the new windows at once.
    impl_->Notify();
    return true;
}

bool AcmController::SetCredentials(const std::string& access_key_id, const std::string& session_token,
                                   const std::string& secret_access_key, const std::string& expiration,
                                   const std::string& region, const std::string& profile) {
    // Refused when the access key id or the secret is empty; the other fields may be empty.
    if (access_key_id.empty() || secret_access_key.empty()) return false;
    std::lock_guard lock(impl_->mutex);
    impl_->credentials = {{"accessKeyId", access_key_id}, {"sessionToken", session_token},
                          {"secretAccessKey", secret_access_key}, {"expiration", expiration},
                          {"region", region}, {"profile", profile}};
    return true;
}

bool AcmController::AddManifest(const std::string& manifest) {
    Json document;
    try {
        document = Json::parse(manifest);
    } catch (const std::exception& e) {
        impl_->Log(logging::error, "manifest is not JSON: ", e.what());
        return false;
    }
    if (auto problem = ManifestProblem(document); !problem.empty()) {
        impl_->Log(logging::error, "manifest refused: ", problem);
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        // Only a running controller accepts manifests; this is checked after the manifest is
        // validated.
        if (!impl_->running) return false;
        auto& queue = impl_->queue;
        // A queued manifest with the same id is replaced: the old one is removed and the new one
        // goes to the back of the queue.
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [&](const Json& queued) { return queued["id"] == document["id"]; }),
                    queue.end());
        queue.push_back(std::move(document));
        // The queue is saved before the lock is released, so the file and memory change together.
        impl_->SaveQueue();
    }
    impl_->Notify();
    return true;
}

nlohmann::json AcmController::GetReport() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock; it is an empty object until a report is loaded or a run
    // ends.
    return impl_->report;
}

bool AcmController::GetNextPolicyWindow(std::shared_ptr<std::tm> start, std::shared_ptr<std::tm> end) const {
    int64_t start_ticks = 0;
    int64_t end_ticks = 0;
    {
        std::lock_guard lock(impl_->mutex);
        // False only when no windows are set, since every window has an instance starting
        // tomorrow.
        if (!impl_->NextWindow(platform::NowTicks(), start_ticks, end_ticks)) return false;
    }
    // Either pointer may be null to skip it; both tm values are in local time.
    if (start) *start = LocalTm(start_ticks);
    if (end) *end = LocalTm(end_ticks);
    return true;
}

}  // namespace zelko::shared::vorlix
