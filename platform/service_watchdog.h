#pragma once

// The service manager's watchdog (systemd's WatchdogSec): a service that stops telling it is alive
// within the interval is taken for hung, killed and restarted as after a crash.

#include <chrono>

namespace zelko::platform {

// What the unit installed asks for. Long enough for the agent's main loop to wait out a slow cloud.
constexpr int kServiceWatchdogSeconds = 180;

// The interval the service manager watches this process at (WATCHDOG_USEC, when WATCHDOG_PID is
// unset or names this process); zero when nothing watches it or the value is not a number.
std::chrono::microseconds ServiceWatchdogInterval();

// Tells the service manager the service is alive ("WATCHDOG=1" to NOTIFY_SOCKET); nothing without
// a notify socket.
void NotifyServiceWatchdog();

}  // namespace zelko::platform
