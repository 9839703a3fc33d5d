#pragma once

// What the event log's tests share: its reports, and a way to let it take what its watch saw.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/event_log.h"

namespace zelko::platform::test {

// Collects what the event log reports while it lives.
class Reports {
  public:
    Reports() {
        SetDiagnosticSink([this](const std::string& text) {
            std::lock_guard lock(mutex_);
            reports_.push_back(text);
            cv_.notify_all();
        });
    }
    ~Reports() { SetDiagnosticSink(nullptr); }
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    size_t Count(const std::string& part) {
        std::lock_guard lock(mutex_);
        return CountLocked(part);
    }
    bool WaitFor(const std::string& part) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return CountLocked(part) > 0; });
    }
    std::string All() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& r : reports_) all += r + "\n";
        return all;
    }

  private:
    size_t CountLocked(const std::string& part) {
        return std::count_if(reports_.begin(), reports_.end(),
                             [&](const std::string& r) { return r.find(part) != std::string::npos; });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> reports_;
};

// Takes what the watch saw until now: a bookmark's making does.
inline void TakeWhatTheWatchSaw() { EvtClose(EvtCreateBookmark(nullptr)); }

}  // namespace zelko::platform::test
