/*
 * Keeps the service manager's watchdog fed only while the scheduler's loop turns: a thread of its
 * own posts one turn at most every half interval, and only that turn notifies the manager.
 */
#include "service/main_loop_watchdog.h"

#include <atomic>
#include <system_error>

#include "foundation/logging.h"
#include "platform/service_watchdog.h"

namespace zelko::plenar::agent {

MainLoopWatchdog::MainLoopWatchdog(Scheduler& scheduler, std::chrono::microseconds interval)
    : scheduler_(scheduler), interval_(interval) {
    // A zero or negative interval starts no thread, so the destructor finds nothing joinable and
    // returns.
    if (interval_.count() <= 0) return;
    try {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error& e) {
        LOG_ERROR << "The service manager's watchdog cannot be fed, no thread for it: " << e.what();
    }
}

MainLoopWatchdog::~MainLoopWatchdog() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void MainLoopWatchdog::Run(std::stop_token stop) {
    // One turn at a time: a loop that hangs does not gather a turn for every half interval.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        // The flag is shared with the posted turn so it outlives Run; while a turn waits unrun, no
        // second one is posted.
        if (!posted->exchange(true)) {
            scheduler_.In(Duration::zero(), [posted] {
                platform::NotifyServiceWatchdog();
                posted->store(false);
            });
        }
        // The predicate never holds, so the wait ends only at the half interval or on the stop
        // request.
        wake_.wait_for(lock, stop, interval_ / 2, [] { return false; });
    }
}

}  // namespace zelko::plenar::agent
