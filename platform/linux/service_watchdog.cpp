#include "platform/service_watchdog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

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

void NotifyServiceWatchdog() {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || *socket_path == '\0') return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(socket_path);
    if (length >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, socket_path, length);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    constexpr std::string_view kMessage = "WATCHDOG=1";
    ::sendto(fd, kMessage.data(), kMessage.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
}

}  // namespace zelko::platform
