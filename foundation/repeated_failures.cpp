/*
 * Keeps one Failure per caller key in a process-wide map guarded by Lock(). SayFailure adds or
 * updates the entry and logs its line only when the entry is new or its last line is an interval
 * old. The ended functions erase entries and log their totals, and SayUnsaidFailures flushes the
 * repeats still unsaid. Lines are built under the lock but logged after it is released, so no
 * appender runs while it is held.
 */
#include "foundation/repeated_failures.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/steady_clock.h"

namespace zelko::plenar::agent {

namespace {

struct Failure {
    logging::Severity severity = logging::warning;
    std::string line;     // the last line, said or not
    uint64_t total = 0;   // since it started
    uint64_t unsaid = 0;  // since its last line
    int64_t saidAt = 0;   // steady nanoseconds
};

// Read and set without the lock; the value is in milliseconds.
std::atomic<int64_t> g_interval_ms{kFailureRepeatInterval.count()};

std::mutex& Lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Leaked, as the logger is: a module's last lines may come during the process's exit.
std::map<std::string, Failure>& Failures() {
    static auto* failures = new std::map<std::string, Failure>;
    return *failures;
}

// Equals the map's size and changes only under the lock. The ended functions read it without the
// lock to return at once when nothing is under way.
std::atomic<size_t> g_under_way{0};

std::string Since(uint64_t count) {
    return " (" + std::to_string(count) + (count == 1 ? " time" : " times") + " since its last line)";
}

}  // namespace

void SetFailureRepeatInterval(std::chrono::milliseconds interval) {
    // A negative interval is held at 0, with which every repeat is said.
    g_interval_ms = std::max<int64_t>(0, interval.count());
}

std::chrono::milliseconds FailureRepeatInterval() { return std::chrono::milliseconds(g_interval_ms.load()); }

void SayFailure(const std::string& key, logging::Severity severity, const std::string& line) {
    const int64_t now = platform::SteadyNowNanos();
    // Converts milliseconds to steady nanoseconds, e.g. 60000 ms is 60'000'000'000 ns.
    const int64_t interval = g_interval_ms.load() * 1'000'000;
    std::string said;
    {
        std::lock_guard lock(Lock());
        auto [at, fresh] = Failures().try_emplace(key);
        Failure& failure = at->second;
        if (fresh) ++g_under_way;
        failure.severity = severity;
        failure.line = line;
        ++failure.total;
        if (fresh) {
            said = line;
        } else if (now - failure.saidAt >= interval) {
            // The count includes this call: after four repeats were swallowed, the line ends "(5
            // times since its last line)".
            said = line + Since(failure.unsaid + 1);
        } else {
            ++failure.unsaid;
            return;
        }
        failure.unsaid = 0;
        failure.saidAt = now;
    }
    LOG(severity) << said;
}

void SayFailureEnded(const std::string& key, const std::string& line) {
    if (g_under_way == 0) return;
    uint64_t total = 0;
    {
        std::lock_guard lock(Lock());
        const auto at = Failures().find(key);
        if (at == Failures().end()) return;
        total = at->second.total;
        Failures().erase(at);
        --g_under_way;
    }
    LOG_INFO << line << " after " << total << (total == 1 ? " failure" : " failures");
}

void SayFailuresEnded(const std::string& prefix, const std::string& line) {
    if (g_under_way == 0) return;
    std::vector<std::string> lines;
    {
        std::lock_guard lock(Lock());
        auto& failures = Failures();
        // Keys with the prefix are adjacent in the map's order, so the walk starts at lower_bound
        // and stops at the first key that lacks it. An empty prefix ends every failure.
        for (auto at = failures.lower_bound(prefix); at != failures.end() && at->first.starts_with(prefix);) {
            const uint64_t total = at->second.total;
            // For example, prefix "disk:" and key "disk:/var" put "(/var)" in the line.
            lines.push_back(line + " (" + at->first.substr(prefix.size()) + ") after " +
                            std::to_string(total) + (total == 1 ? " failure" : " failures"));
            at = failures.erase(at);
            --g_under_way;
        }
    }
    for (const auto& said : lines) LOG_INFO << said;
}

void SayUnsaidFailures() {
    std::vector<std::pair<logging::Severity, std::string>> lines;
    {
        std::lock_guard lock(Lock());
        const int64_t now = platform::SteadyNowNanos();
        for (auto& [key, failure] : Failures()) {
            if (failure.unsaid == 0) continue;
            lines.emplace_back(failure.severity, failure.line + Since(failure.unsaid));
            failure.unsaid = 0;
            // Restarts the interval, so the next repeat is counted rather than said at once.
            failure.saidAt = now;
        }
    }
    for (const auto& [severity, line] : lines) LOG(severity) << line;
}

}  // namespace zelko::plenar::agent
