/*
 * Works out the machine's network connectivity flags and announces changes to registered event
 * sinks. A query first checks a simulated value set in-process, then an override file under the
 * system root, and finally the kernel's IPv4 and IPv6 route tables in /proc. ConnectivityWatcher
 * is a reference-counted background thread. It wakes on netlink link, route and address events, or
 * every ten seconds when netlink cannot be opened, queries again, and pushes any change into the
 * notification hub. Advise registers a hub callback for the sink, acquires the watcher and files
 * both under the cookie; Unadvise undoes the same three steps.
 */
#include "platform/network.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/notifications.h"
#include "platform/paths.h"

namespace zelko::platform {

namespace {

constexpr uint32_t kRouteUp = 0x0001;      // RTF_UP
constexpr uint32_t kRouteReject = 0x0200;  // RTF_REJECT
// An override file longer than this is rejected as a whole rather than parsed in part.
constexpr size_t kOverrideMaxBytes = 256;
// Where netlink is refused the watcher looks every so often instead.
constexpr int kPollFallbackMilliseconds = 10'000;

// When set, this value wins over both the override file and the route tables until it is cleared
// with nullopt.
std::mutex g_simulated_mutex;
std::optional<uint32_t> g_simulated;

// Reads one byte past the limit so the limit itself is still accepted. With limit 256, a 300-byte
// file reads 257 bytes and sets too_large, while a 256-byte file does not. A file that cannot be
// opened yields empty text.
std::string ReadSmallFile(const std::filesystem::path& path, size_t limit, bool& too_large) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    too_large = text.size() > limit;
    return text;
}

// A file that cannot be read yields an empty string, which both route checks treat as having no
// default route.
std::string ReadProcFile(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole string must be hex: "0003" gives 3, but "0003x" fails because not every character was
// consumed. Empty or non-hex text makes stoul throw, which is turned into false.
bool ParseHex(const std::string& text, uint32_t& out) {
    try {
        size_t used = 0;
        unsigned long value = std::stoul(text, &used, 16);
        if (used != text.size() || value > 0xFFFFFFFFul) return false;
        out = static_cast<uint32_t>(value);
        return true;
    } catch (...) {
        return false;
    }
}

// Splits each line into whitespace-separated words and drops blank lines. A column header comes
// through as an ordinary row, so callers must reject it.
std::vector<std::vector<std::string>> Rows(std::string_view table) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in{std::string(table)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string word;
        while (words >> word) row.push_back(word);
        if (!row.empty()) rows.push_back(std::move(row));
    }
    return rows;
}

// Both internet bits can be set at once; with neither, the result stays at the disconnected value.
uint32_t ConnectivityFromRoutes() {
    uint32_t flags = kNlmConnectivityDisconnected;
    if (RouteTableHasIpv4Default(ReadProcFile("/proc/net/route"))) flags |= kNlmConnectivityIpv4Internet;
    if (RouteTableHasIpv6Default(ReadProcFile("/proc/net/ipv6_route"))) flags |= kNlmConnectivityIpv6Internet;
    return flags;
}

// Watches the routing and link state while any sink is registered, and announces changes.
class ConnectivityWatcher {
  public:
    static ConnectivityWatcher& Instance() {
        static ConnectivityWatcher watcher;
        return watcher;
    }

    // The notification hub is made first, so it outlives the watcher's thread that feeds it.
    ConnectivityWatcher() { FlushNotifications(); }

    ~ConnectivityWatcher() {
        std::lock_guard lifecycle(lifecycle_);
        Stop();
    }

    // False, with nothing taken, when the watch's thread cannot be started (why in `problem`).
    bool Acquire(std::string* problem) {
        std::lock_guard lifecycle(lifecycle_);
        if (users_ > 0) {
            ++users_;
            return true;
        }
        // The eventfd counter adds up every write until the thread reads it. Recheck adds 1 and
        // quit adds 1<<32, so any read value at or above kQuit means quit was asked for even if
        // rechecks were pending. For example, three rechecks and a quit read as 3 + 2^32.
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        {
            std::lock_guard lock(mutex_);
            wake_fd_ = wake_fd;
            // Seeding last_ with the current state means the thread announces only later changes,
            // not the state at acquisition.
            last_ = QueryNetworkConnectivity();
        }
        try {
            thread_ = std::thread([this, wake_fd] { Run(wake_fd); });
        } catch (const std::exception& e) {
            if (problem) *problem = std::string("the network watch's thread cannot be started: ") + e.what();
            std::lock_guard lock(mutex_);
            if (wake_fd_ >= 0) ::close(wake_fd_);
            wake_fd_ = -1;
            return false;
        }
        // The count is set only once the thread is running, so a failed start leaves users_ at
        // zero and the next Acquire tries again.
        users_ = 1;
        return true;
    }

    void ReleaseOne() {
        std::lock_guard lifecycle(lifecycle_);
        // Releases beyond the acquired count are ignored; only the release that brings the count
        // to zero stops the thread.
        if (users_ == 0 || --users_ > 0) return;
        Stop();
    }

    void Recheck() {
        std::lock_guard lock(mutex_);
        Signal(kRecheck);
    }

  private:
    static constexpr uint64_t kRecheck = 1;
    static constexpr uint64_t kQuit = 1ull << 32;

    // Under mutex_.
    void Signal(uint64_t value) {
        // With no eventfd, as before the first Acquire or after Stop, signalling does nothing, so
        // Recheck without a watcher is a no-op.
        if (wake_fd_ < 0) return;
        ssize_t written = ::write(wake_fd_, &value, sizeof value);
        (void)written;
    }

    // Under lifecycle_.
    void Stop() {
        // Quit is signalled under mutex_, but the join happens outside it, because the thread
        // takes mutex_ after every query and would block forever. The eventfd is closed only after
        // the join, so the thread never polls a closed descriptor.
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            Signal(kQuit);
        }
        thread_.join();
        std::lock_guard lock(mutex_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        wake_fd_ = -1;
    }

    // Subscribes to the multicast groups for link, IPv4 and IPv6 route, and address changes. It
    // returns -1 on any failure, and Run then falls back to timed polling.
    static int OpenNetlink() {
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return -1;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Run(int wake_fd) {
        const int netlink_fd = OpenNetlink();
        while (true) {
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {netlink_fd, POLLIN, 0}};
            // With netlink the wait has no timeout; without it only the eventfd is watched, and a
            // ten-second timeout (ready == 0) still leads to a fresh query.
            const int ready =
                ::poll(fds, netlink_fd >= 0 ? 2 : 1, netlink_fd >= 0 ? -1 : kPollFallbackMilliseconds);
            // An interrupted poll just loops; any other poll error ends the thread.
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                uint64_t value = 0;
                if (::read(wake_fd, &value, sizeof value) == sizeof value && value >= kQuit) break;
            }
            if (netlink_fd >= 0 && ready > 0 && (fds[1].revents & POLLIN)) {
                // The messages only say that something changed; the state is read afresh below.
                char buffer[8192];
                // Drains every queued message without blocking, so a burst of kernel events costs
                // one query rather than one per message.
                while (::recv(netlink_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            }
            // The query runs outside the lock. The comparison and injection run under mutex_, so
            // last_ and the order of announcements stay consistent with Acquire.
            const uint32_t flags = QueryNetworkConnectivity();
            std::lock_guard lock(mutex_);
            if (flags != last_) {
                last_ = flags;
                InjectNetworkConnectivity(flags);
            }
        }
        if (netlink_fd >= 0) ::close(netlink_fd);
    }

    std::mutex lifecycle_;  // Acquire, ReleaseOne and the destructor, one at a time
    std::mutex mutex_;      // wake_fd_ and last_
    // The number of Acquire calls not yet matched by ReleaseOne; the thread runs while it is above
    // zero.
    int users_ = 0;
    int wake_fd_ = -1;
    uint32_t last_ = 0;
    std::thread thread_;
};

// Each registration: the sink and the notification handle that delivers to it.
struct Advised {
    // The interface pointer obtained from QueryInterface, whose reference is held until Unadvise
    // calls Release.
    INetworkListManagerEvents* sink;
    NotificationHandle handle;
};
std::mutex g_advised_mutex;
// Keyed by the cookie, which is the hub handle narrowed to 32 bits.
std::map<uint32_t, Advised> g_advised;

}  // namespace

std::filesystem::path NetworkConnectivityOverridePath() { return SystemRoot() / "Network" / "connectivity"; }

// Surrounding whitespace is trimmed. Numbers go through stoull with base 0, so "0x3" and "3" both
// give 3 and a leading 0 means octal. The first character must be a digit, so signs are refused.
// Trailing junk such as "3x", or a value above 32 bits, gives nullopt. Note that "connected" sets
// only the IPv4 bit.
std::optional<uint32_t> ParseConnectivityText(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string word(text.substr(first, last - first + 1));
    if (word == "connected") return kNlmConnectivityIpv4Internet;
    if (word == "ipv6") return kNlmConnectivityIpv6Internet;
    if (word == "disconnected") return kNlmConnectivityDisconnected;
    if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return std::nullopt;
    try {
        size_t used = 0;
        const unsigned long long value = std::stoull(word, &used, 0);
        if (used != word.size() || value > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<uint32_t>(value);
    } catch (...) {
        return std::nullopt;
    }
}

// A default route has destination 0 and mask 0, carries the up flag and lacks the reject flag;
// loopback rows are skipped. The header row drops out because "Destination" is not hex. For
// example, a row for eth0 with destination 00000000, flags 0003 and mask 00000000 counts.
bool RouteTableHasIpv4Default(std::string_view table) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    for (const auto& row : Rows(table)) {
        if (row.size() < 8 || row[0] == "lo") continue;
        uint32_t destination = 0, flags = 0, mask = 0;
        if (!ParseHex(row[1], destination) || !ParseHex(row[3], flags) || !ParseHex(row[7], mask)) continue;
        if (destination == 0 && mask == 0 && (flags & kRouteUp) && !(flags & kRouteReject)) return true;
    }
    return false;
}

bool RouteTableHasIpv6Default(std::string_view table) {
    // destination prefix-length source prefix-length next-hop metric refcount use flags interface
    for (const auto& row : Rows(table)) {
        if (row.size() < 10 || row[9] == "lo") continue;
        uint32_t flags = 0;
        // A destination of 32 zero hex digits with prefix length "00" is the ::/0 route.
        if (row[0] != std::string(32, '0') || row[1] != "00" || !ParseHex(row[8], flags)) continue;
        if ((flags & kRouteUp) && !(flags & kRouteReject)) return true;
    }
    return false;
}

// The order is simulated value, then override file, then routes. An unusable override file is
// reported through problem but still falls through to the route tables. An error from exists is
// treated as the file being absent.
uint32_t QueryNetworkConnectivity(std::string* problem) {
    if (problem) problem->clear();
    {
        std::lock_guard lock(g_simulated_mutex);
        if (g_simulated) return *g_simulated;
    }
    const auto path = NetworkConnectivityOverridePath();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        bool too_large = false;
        const std::string text = ReadSmallFile(path, kOverrideMaxBytes, too_large);
        auto flags = too_large ? std::nullopt : ParseConnectivityText(text);
        if (flags) return *flags;
        if (problem) {
            *problem = "ignoring " + path.string() +
                       (too_large ? ": larger than " + std::to_string(kOverrideMaxBytes) + " bytes"
                                  : ": not connected, disconnected, ipv6 or a number");
        }
    }
    return ConnectivityFromRoutes();
}

// The flags are written out whether or not the call succeeds; false is returned, with the last
// error set, only when neither internet bit is present.
bool QueryInternetConnectedState(uint32_t* flags, std::string* problem) {
    const uint32_t connectivity = QueryNetworkConnectivity(problem);
    if (flags) *flags = connectivity;
    if ((connectivity & (kNlmConnectivityIpv4Internet | kNlmConnectivityIpv6Internet)) == 0) {
        SetLastError(kErrorNetworkUnreachable);
        return false;
    }
    return true;
}

void SetSimulatedNetworkConnectivity(std::optional<uint32_t> flags) {
    std::lock_guard lock(g_simulated_mutex);
    g_simulated = flags;
}

void RecheckNetworkConnectivity() { ConnectivityWatcher::Instance().Recheck(); }

// The reference taken by QueryInterface is owned by the registration. Each failure path releases
// what was taken so far, in reverse order, and returns without touching the cookie.
HResult AdviseNetworkListManagerEvents(INetworkListManagerEvents* sink, uint32_t* cookie,
                                       std::string* problem) {
    if (problem) problem->clear();
    if (sink == nullptr || cookie == nullptr) return kEPointer;
    void* events = nullptr;
    const HResult result = sink->QueryInterface(kIidINetworkListManagerEvents, &events);
    if (result != kSOk || events == nullptr) {
        if (problem) *problem = "the sink does not answer for the connectivity events";
        return result != kSOk ? result : kENoInterface;
    }
    auto* target = static_cast<INetworkListManagerEvents*>(events);
    const NotificationHandle handle = RegisterNetworkConnectivityNotification(
        [target](uint32_t flags) { target->ConnectivityChanged(flags); });
    if (handle == 0) {
        if (problem) *problem = "the connectivity notification cannot be registered";
        target->Release();
        return kEFail;
    }
    // The watcher is acquired after the hub registration exists, so the first change the thread
    // announces already has somewhere to go.
    if (!ConnectivityWatcher::Instance().Acquire(problem)) {
        UnregisterNotification(handle);
        target->Release();
        return kEFail;
    }
    std::lock_guard lock(g_advised_mutex);
    *cookie = static_cast<uint32_t>(handle);
    g_advised[*cookie] = {target, handle};
    return kSOk;
}

// An unknown or already removed cookie gives kEFail. The entry is taken out under the lock and the
// remaining calls run outside it. UnregisterNotification waits out a delivery to this handle that
// is in flight on another thread, so Release does not run while that thread is still calling the
// sink.
HResult UnadviseNetworkListManagerEvents(uint32_t cookie) {
    Advised advised;
    {
        std::lock_guard lock(g_advised_mutex);
        auto it = g_advised.find(cookie);
        if (it == g_advised.end()) return kEFail;
        advised = it->second;
        g_advised.erase(it);
    }
    UnregisterNotification(advised.handle);
    ConnectivityWatcher::Instance().ReleaseOne();
    advised.sink->Release();
    return kSOk;
}

}  // namespace zelko::platform
