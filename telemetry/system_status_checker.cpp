/*
 * Samples total processor time through a PDH counter on its own thread and answers questions about
 * the recent samples. The loop adds one timed sample per interval to a deque that keeps only the
 * configured window. IsCpuUsageConsistentlyHigh and IsCpuUsageBelowThreshold read that deque under
 * historyLock, and the first also reloads the settings when dynamic load is on. Process starts the
 * loop when none is running and StopMonitoring ends it, both under stopLock; once StopMonitoring
 * has closed the query, Process starts nothing.
 */
#include "telemetry/system_status_checker.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/settings.h"
#include "foundation/utils.h"

namespace zelko::plenar::agent {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr char16_t kTotalCpuCounter[] = u"\\Processor(_Total)\\% Processor Time";

// Seconds from the configuration in nanoseconds, without overflow.
int64_t Nanos(int64_t seconds) {
    // 9223372036 seconds is the most that fits in nanoseconds, and anything beyond clamps: 10
    // gives 10'000'000'000, while 10^10 gives INT64_MAX.
    constexpr int64_t max = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
    return seconds > max    ? std::numeric_limits<int64_t>::max()
           : seconds < -max ? -std::numeric_limits<int64_t>::max()
                            : seconds * kNanosPerSecond;
}

int64_t SaturatingAdd(int64_t base, int64_t seconds) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    // The result clamps to INT64_MAX when the sum would not fit; with base 5e9 and 60 seconds, the
    // deadline is 65e9.
    if (seconds > (max - base) / kNanosPerSecond) return max;
    return base + seconds * kNanosPerSecond;
}

}  // namespace

SystemStatusChecker::SystemStatusChecker(std::filesystem::path path) : configPath(std::move(path)) {
    // Settings are read first, so a missing or non-object settings file throws before any query is
    // opened.
    LoadConfig();
    if (platform::PdhOpenQuery(nullptr, 0, &query) != platform::kPdhOk) {
        throw std::runtime_error("Failed to open PDH query");
    }
    if (platform::PdhAddCounter(query, kTotalCpuCounter, 0, &counter) != platform::kPdhOk) {
        platform::PdhCloseQuery(query);
        query = nullptr;
        throw std::runtime_error("Failed to add PDH counter");
    }
    // This is the first of the two collects a rate needs, so the loop's first sample can already
    // carry a value.
    platform::PdhCollectQueryData(query);
    LOG_INFO << "SystemStatusChecker: Initialized PDH for CPU usage.";
}

SystemStatusChecker::~SystemStatusChecker() { StopMonitoring(); }

void SystemStatusChecker::LoadConfig() {
    nlohmann::json document;  // null when the file cannot be read: there is no built-in default
    try {
        document = Utils::LoadJsonFile(configPath);
    } catch (...) {
        LOG_ERROR << "Failed to load config: " << configPath.string();
    }
    // This throws whether or not values were loaded before; IsCpuUsageConsistentlyHigh catches it
    // and keeps the old values.
    if (!document.is_object()) throw nlohmann::json::type_error::create(306, "no settings document", &document);
    // An unchanged reload keeps the values read before, and their warnings are not repeated.
    if (loaded && document == lastDocument) return;
    // Read everything first, so a failed reload keeps every previous value.
    constexpr std::string_view doc = kSystemStatusConfigFileName;
    constexpr int64_t day = 24 * 3600;
    // Defaults and bounds as passed: threshold 50 in 0..100, window 300 s up to 366 days, high run
    // 60 s from 0, interval 60 s up to a day.
    const double threshold = Settings::Double(document, doc, "cpu_usage_threshold", 50.0, 0.0, 100.0);
    const int64_t window = Settings::Int(document, doc, "duration_seconds", 300, 1, 366 * day);
    const int64_t duration = Settings::Int(document, doc, "high_cpu_duration_seconds", 60, 0, 366 * day);
    // At least a second between samples: a zero would sample on a full core.
    const int64_t interval = Settings::Int(document, doc, "metric_collection_frequency", 60, 1, day);
    const bool dynamic = Settings::Bool(document, doc, "dynamic_load", false);
    cpuThreshold = threshold;
    windowSeconds = window;
    highCpuDurationSeconds = duration;
    samplingIntervalSeconds = interval;
    dynamicLoad = dynamic;
    lastDocument = std::move(document);
    loaded = true;
    LOG_INFO << "SystemStatusChecker: Configuration initialized.";
}

void SystemStatusChecker::AddSample(int64_t time, double cpu) {
    std::lock_guard lock(historyLock);
    history.push_back({time, cpu});
    // The trim is measured from the newest sample, not the clock. With a 300 s window, a sample at
    // 400 s drops those before 100 s and keeps one at exactly 100 s.
    const int64_t window = Nanos(windowSeconds);
    while (!history.empty() && window < time - history.front().time) history.pop_front();
}

void SystemStatusChecker::MonitorCpuUsage() {
    LOG_INFO << "SystemStatusChecker: "
             << " Started collecting Monitoring Metrics";
    while (true) {
        // A failed collect or read still adds a sample, of 0, and that ends any run above the
        // threshold.
        double value = 0;
        if (const auto status = platform::PdhCollectQueryData(query); status != platform::kPdhOk) {
            LOG_WARNING << "Failed to collect PDH data: " << static_cast<int32_t>(status);
        } else {
            platform::PdhFmtCounterValue formatted{};
            if (const auto read = platform::PdhGetFormattedCounterValue(counter, platform::kPdhFmtDouble,
                                                                        nullptr, &formatted);
                read != platform::kPdhOk) {
                // A rate needs two collects: the first sample (or a counter reset) has no value yet.
                LOG(read == platform::kPdhInvalidData ? ::zelko::logging::debug : ::zelko::logging::warning)
                    << "Failed to get formatted PDH counter value: " << static_cast<int32_t>(read);
            } else {
                value = formatted.doubleValue;
            }
        }
        AddSample(platform::SteadyNowNanos(), value);

        const int64_t interval = samplingIntervalSeconds;
        // StopMonitoring's NotifyAll cuts the wait short through the stop predicate.
        if (interval > 0) {
            const int64_t deadline = SaturatingAdd(platform::SteadyNowNanos(), interval);
            foundation::WaitUntilOrStop(wakeUp, deadline, [this] { return stopFlag.load(); });
        }
        // The check comes after the wait, so a stop during the wait ends the loop without another
        // sample. When RunStopping ends it, Process may later start a new loop.
        if (stopFlag || foundation::RunStopping()) {
            LOG_INFO << "SystemStatusChecker: "
                     << " Stop event received";
            return;
        }
    }
}

void SystemStatusChecker::Process() {
    std::lock_guard lock(stopLock);
    // A task that is still running is left alone; a finished one is replaced.
    if (monitoringTask.valid() &&
        monitoringTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    if (query == nullptr) return;  // stopped for good
    stopFlag = false;
    monitoringTask = std::async(std::launch::async, [this] { MonitorCpuUsage(); });
}

void SystemStatusChecker::StopMonitoring() {
    std::lock_guard lock(stopLock);
    stopFlag = true;
    wakeUp.NotifyAll();
    // The loop collects through the query, so it must end before the query is closed.
    if (monitoringTask.valid()) monitoringTask.wait();
    if (query != nullptr) {
        platform::PdhCloseQuery(query);
        query = nullptr;
        counter = nullptr;
        LOG_INFO << "SystemStatusChecker: Monitoring stopped";
    }
}

bool SystemStatusChecker::IsFullScreenD3DRunning() { return false; }

bool SystemStatusChecker::IsCpuUsageConsistentlyHigh(double threshold) {
    std::lock_guard lock(historyLock);
    // Reloading under historyLock means AddSample's trim and this check each see a single window.
    if (dynamicLoad) {
        try {
            LoadConfig();
        } catch (const std::exception& e) {
            LOG_WARNING << "SystemStatusChecker: reload failed, keeping the previous values: " << e.what();
        }
    }
    if (history.empty()) {
        LOG_DEBUG << "SystemStatusChecker: CPU usage history is empty.";
        return false;
    }
    const int64_t now = platform::SteadyNowNanos();
    if (threshold < 0) threshold = cpuThreshold;
    const int64_t window = Nanos(windowSeconds);
    // oldest clamps to INT64_MIN when the window reaches back past the clock's start.
    const int64_t oldest = now < std::numeric_limits<int64_t>::min() + window
                               ? std::numeric_limits<int64_t>::min()
                               : now - window;
    bool open = false;
    int64_t start = 0;
    for (const Sample& sample : history) {
        // The trim is measured from the newest sample, so older samples can remain in the history
        // and are skipped here.
        if (sample.time < oldest) continue;
        if (sample.cpu > threshold) {
            if (!open) {
                open = true;
                start = sample.time;
                LOG_DEBUG << "SystemStatusChecker: High CPU period started.";
            }
            // Example with interval 60 s and duration 60 s: samples above the threshold at 0 and
            // 60 s answer true at the second. With duration 0, a single sample is enough, and any
            // sample at or below the threshold restarts the run.
            if (sample.time - start >= Nanos(highCpuDurationSeconds)) {
                // Asked once a run: the telemetry module says once a pass how many runs it held back.
                LOG_DEBUG << "SystemStatusChecker: CPU usage consistently high, threshold " << threshold;
                return true;
            }
        } else {
            open = false;
            LOG_DEBUG << "SystemStatusChecker: CPU usage below threshold.";
        }
    }
    LOG_DEBUG << "SystemStatusChecker: CPU usage not consistently high, threshold " << threshold;
    return false;
}

bool SystemStatusChecker::IsCpuUsageBelowThreshold() {
    std::lock_guard lock(historyLock);
    if (history.empty()) {
        LOG_DEBUG << "SystemStatusChecker: CPU usage history is empty.";
        return false;
    }
    // This looks at the whole history, not a window from now, and a sample equal to the threshold
    // counts as below it.
    for (const Sample& sample : history) {
        if (sample.cpu > cpuThreshold) {
            LOG_INFO << "SystemStatusChecker: CPU usage above threshold.";
            return false;
        }
    }
    LOG_DEBUG << "SystemStatusChecker: CPU usage below threshold.";
    return true;
}

std::deque<SystemStatusChecker::Sample> SystemStatusChecker::History() {
    std::lock_guard lock(historyLock);
    // Returns a copy, so the caller can read it without the lock.
    return history;
}

}  // namespace zelko::plenar::agent
