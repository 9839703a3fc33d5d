#include "platform/service_watchdog.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/linux/service_notify.h"

namespace zelko::platform {

namespace {

bool ParseNumber(const char* text, uint64_t& value) {
    if (text == nullptr || *text == '\0') return false;
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc() && end == view.data() + view.size();
}

}  // namespace

std::chrono::microseconds ServiceWatchdogInterval() {
    uint64_t usec = 0;
    if (!ParseNumber(std::getenv("WATCHDOG_USEC"), usec) || usec == 0) return {};
    if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr && *pid_text != '\0') {
        uint64_t pid = 0;
        if (!ParseNumber(pid_text, pid) || pid != static_cast<uint64_t>(::getpid())) return {};
    }
    // A day at most: beyond it the value is a mistake, and a feed a day still shows the loop turns.
    constexpr uint64_t kDay = 86'400'000'000;
    return std::chrono::microseconds(usec < kDay ? usec : kDay);
}

void NotifyServiceWatchdog() { SendToServiceManager("WATCHDOG=1"); }

}  // namespace zelko::platform
