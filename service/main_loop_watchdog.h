#pragma once

// Feeds the service manager's watchdog from the agent's main loop (the scheduler's worker): a thread
// of its own posts a turn to the loop every half interval of the steady clock, and the turn tells
// the manager the agent is alive. A loop that stops turning stops the telling, and the manager
// restarts the agent; the wall clock's steps move nothing.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/scheduler.h"

namespace zelko::plenar::agent {

class MainLoopWatchdog {
  public:
    // Nothing when the interval is zero (no watchdog); a thread that cannot be made is said, and the
    // manager then restarts the agent after its interval.
    MainLoopWatchdog(Scheduler& scheduler, std::chrono::microseconds interval);
    // Ends the thread; a turn already posted still tells once.
    ~MainLoopWatchdog();
    MainLoopWatchdog(const MainLoopWatchdog&) = delete;
    MainLoopWatchdog& operator=(const MainLoopWatchdog&) = delete;

  private:
    void Run(std::stop_token stop);

    Scheduler& scheduler_;
    std::chrono::microseconds interval_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace zelko::plenar::agent
