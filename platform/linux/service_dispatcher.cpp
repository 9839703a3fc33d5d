#include "platform/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/diagnostics.h"
#include "platform/file_replace.h"
#include "platform/last_error.h"
#include "platform/linux/service_notify.h"
#include "platform/linux/service_text.h"
#include "platform/linux/wait_deadline.h"
#include "platform/notifications.h"
#include "platform/paths.h"

namespace zelko::platform {

using service_text::ParseNumber;
using service_text::SplitWords;

namespace {

// ---- small helpers ----------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> ParseHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = nibble(text[i]);
        int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

// A request line is short; device-event data in hex is the longest there is.
constexpr size_t kMaxRequestBytes = 1u << 20;
// Clients are served side by side; one that does not finish its line in this time is dropped, and
// beyond the limit the oldest one is.
constexpr size_t kMaxClients = 64;
constexpr int kClientTimeoutMs = 5000;
// How long a tool waits for the answer: the service answers as soon as its handler returns.
constexpr int kAnswerTimeoutMs = 60000;

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to the first line feed, waiting at most `timeout_ms` in all.
std::optional<std::string> ReadLine(int fd, int timeout_ms) {
    std::string line;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.size() < kMaxRequestBytes) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, PollMillisecondsUntil(deadline, timeout_ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        line.append(buffer, static_cast<size_t>(n));
        auto lf = line.find('\n');
        if (lf != std::string::npos) return line.substr(0, lf);
    }
    return std::nullopt;
}

// A socket address for a path of any length: the folder is reached through /proc/self/fd.
struct ChannelAddress {
    int folder_fd = -1;
    sockaddr_un addr{};
    socklen_t length = 0;
    ~ChannelAddress() { CloseFd(folder_fd); }
};

bool MakeChannelAddress(const std::filesystem::path& path, ChannelAddress& out) {
    out.folder_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.folder_fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    std::string short_path =
        "/proc/self/fd/" + std::to_string(out.folder_fd) + "/" + path.filename().string();
    if (short_path.size() >= sizeof(out.addr.sun_path)) {
        SetLastError(kErrorInsufficientBuffer);
        return false;
    }
    out.addr.sun_family = AF_UNIX;
    std::memcpy(out.addr.sun_path, short_path.c_str(), short_path.size() + 1);
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + short_path.size() + 1);
    return true;
}

int ConnectChannel(const std::string& service_name) {
    ChannelAddress address;
    if (!MakeChannelAddress(ServiceControlChannelPath(service_name), address)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address.addr), address.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- systemd notification -----------------------------------------------------------------

const char* StateName(uint32_t state) {
    switch (state) {
        case kServiceStopped:
            return "Stopped";
        case kServiceStartPending:
            return "Start pending";
        case kServiceStopPending:
            return "Stop pending";
        case kServiceRunning:
            return "Running";
        default:
            return "Unknown";
    }
}

void NotifySystemd(const ServiceStatus& status) {
    std::ostringstream message;
    if (status.dwCurrentState == kServiceRunning) message << "READY=1\n";
    if (status.dwCurrentState == kServiceStopPending) message << "STOPPING=1\n";
    message << "STATUS=" << StateName(status.dwCurrentState) << " (state " << status.dwCurrentState
            << ", checkpoint " << status.dwCheckPoint << ", wait hint " << status.dwWaitHint
            << " ms, exit code " << status.dwWin32ExitCode << ")";
    bool pending =
        status.dwCurrentState == kServiceStartPending || status.dwCurrentState == kServiceStopPending;
    if (pending && status.dwWaitHint > 0) {
        message << "\nEXTEND_TIMEOUT_USEC=" << static_cast<uint64_t>(status.dwWaitHint) * 1000;
    }
    if (status.dwCurrentState == kServiceStopped && status.dwWin32ExitCode != 0) {
        message << "\nERRNO=" << status.dwWin32ExitCode;
    }
    SendToServiceManager(message.str());
}

// ---- the dispatcher -------------------------------------------------------------------------

struct Dispatcher {
    std::string name;
    std::mutex mutex;
    ServiceControlHandler handler = nullptr;
    void* context = nullptr;
    ServiceStatus status{};
    bool stop_requested = false;  // a signal asked to stop before the service accepted it
    std::string stop_signal;      // which signal that was and who sent it, for the stop record
    int wake_write = -1;
    int record = -1;  // the stop record, its room taken while the disk has some
};

std::mutex g_dispatcher_mutex;
Dispatcher* g_dispatcher = nullptr;

// Written by the signal handler, so only plain stores of an int.
volatile sig_atomic_t g_signal_write_fd = -1;

std::mutex g_request_handlers_mutex;
std::map<std::string, ServiceRequestHandler>& RequestHandlers() {
    static std::map<std::string, ServiceRequestHandler> handlers;
    return handlers;
}

// What the signal handler writes: one write of a few bytes, so never split in the pipe.
struct StopSignal {
    int32_t signo = 0;
    int32_t sender = 0;
};

void OnStopSignal(int signo, siginfo_t* info, void*) {
    int saved = errno;
    int fd = g_signal_write_fd;
    if (fd >= 0) {
        // A sender is known for a signal a process sent (kill), not for the terminal's.
        StopSignal sent{signo, info != nullptr && info->si_code <= 0 ? info->si_pid : 0};
        ssize_t ignored = ::write(fd, &sent, sizeof sent);
        (void)ignored;
    }
    errno = saved;
}

// " from process <pid> (<name>)", the name while the process is still there; nothing for none.
std::string Sender(pid_t pid) {
    if (pid <= 0) return "";
    std::string text = " from process " + std::to_string(pid);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) text += " (" + name + ")";
    return text;
}

std::string SignalStop(const StopSignal& sent) {
    const char* name = sent.signo == SIGTERM ? "TERM" : sent.signo == SIGINT ? "INT" : nullptr;
    return "signal " + (name != nullptr ? std::string(name) : std::to_string(sent.signo)) +
           Sender(sent.sender);
}

// The room a stop record may take, far above "<pid> control <n> from process <pid> (<name>)".
constexpr off_t kStopRecordRoom = 4096;

// An earlier instance's record goes, and the room of this one's is taken now: a stop asked on a
// full disk is recorded all the same. -1 when the file cannot be made (the record is then written
// at the stop, if it can be).
int PrepareStopRecord(const std::string& service_name) {
    const int fd =
        ::open(ServiceStopRecordPath(service_name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kStopRecordRoom);
    return fd;
}

// Written before the handler gets the stop: the service may end as soon as it has it. Into the room
// taken at the start, or else renamed into place whole; not synced either way: the stop waits for no
// disk. A record that cannot be written costs the service nothing.
void RecordStop(const Dispatcher& d, const std::string& how) {
    const std::string text = std::to_string(::getpid()) + ' ' + how + '\n';
    if (d.record >= 0 && static_cast<off_t>(text.size()) <= kStopRecordRoom &&
        ::pwrite(d.record, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
        ::ftruncate(d.record, static_cast<off_t>(text.size())) == 0)
        return;
    const std::filesystem::path path = ServiceStopRecordPath(d.name);
    const std::filesystem::path written = path.string() + ".new";
    {
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return;
    }
    std::error_code ignored;
    std::filesystem::rename(written, path, ignored);
}

void Wake(Dispatcher& d) {
    if (d.wake_write >= 0) {
        char byte = 'w';
        ssize_t ignored = ::write(d.wake_write, &byte, 1);
        (void)ignored;
    }
}

bool AcceptsStop(const ServiceStatus& status) {
    return status.dwCurrentState != kServiceStopped && status.dwCurrentState != 0 &&
           (status.dwControlsAccepted & kServiceAcceptStop) != 0;
}

uint32_t Deliver(Dispatcher& d, uint32_t control, uint32_t event_type, void* data) {
    ServiceControlHandler handler;
    void* context;
    {
        std::lock_guard lock(d.mutex);
        handler = d.handler;
        context = d.context;
    }
    if (handler == nullptr) return kErrorServiceCannotAcceptCtrl;
    return handler(control, event_type, data, context);
}

// A stop asked by a signal waits until the service accepts stop (it reports start pending first).
void DeliverPendingStop(Dispatcher& d) {
    std::string how;
    {
        std::lock_guard lock(d.mutex);
        if (!d.stop_requested || d.handler == nullptr || !AcceptsStop(d.status)) return;
        d.stop_requested = false;
        how = d.stop_signal;
    }
    RecordStop(d, how);
    Deliver(d, kServiceControlStop, 0, nullptr);
}

// The answer to "control ..." on the channel: whether the service takes the control now.
uint32_t CheckControl(Dispatcher& d, uint32_t control) {
    std::lock_guard lock(d.mutex);
    if (d.handler == nullptr || d.status.dwCurrentState == 0) return kErrorServiceCannotAcceptCtrl;
    if (d.status.dwCurrentState == kServiceStopped) return kErrorServiceNotActive;
    uint32_t accepted = d.status.dwControlsAccepted;
    switch (control) {
        case kServiceControlStop:
            if ((accepted & kServiceAcceptStop) != 0) return kNoError;
            return d.status.dwCurrentState == kServiceRunning ? kErrorInvalidServiceControl
                                                              : kErrorServiceCannotAcceptCtrl;
        case kServiceControlShutdown:
            return (accepted & kServiceAcceptShutdown) != 0 ? kNoError : kErrorInvalidServiceControl;
        case kServiceControlPowerEvent:
            return (accepted & kServiceAcceptPowerEvent) != 0 ? kNoError : kErrorInvalidServiceControl;
        case kServiceControlDeviceEvent:
        case kServiceControlInterrogate:
            return kNoError;
        default:
            if (control >= kServiceControlUserFirst && control <= kServiceControlUserLast) return kNoError;
            return kErrorInvalidServiceControl;
    }
}

bool HoldsDeviceBroadcast(const std::vector<uint8_t>& data) {
    if (data.size() < sizeof(DeviceBroadcastHeader)) return false;
    uint32_t size = 0;
    std::memcpy(&size, data.data(), sizeof size);
    return size >= sizeof(DeviceBroadcastHeader) && size <= data.size();
}

std::string StatusLine(const ServiceStatus& s) {
    std::ostringstream out;
    out << "status " << s.dwCurrentState << ' ' << s.dwControlsAccepted << ' ' << s.dwWin32ExitCode << ' '
        << s.dwCheckPoint << ' ' << s.dwWaitHint;
    return out.str();
}

// `peer`: the process that sent the line, 0 when unknown.
std::string ServeRequest(Dispatcher& d, const std::string& line, pid_t peer) {
    auto words = SplitWords(line);
    if (words.empty()) return "error " + std::to_string(kErrorInvalidParameter);
    if (words[0] == "status") {
        std::lock_guard lock(d.mutex);
        return StatusLine(d.status);
    }
    if (words[0] == "control") {
        std::optional<uint32_t> control = words.size() > 1 ? ParseNumber(words[1]) : std::nullopt;
        std::optional<uint32_t> type = words.size() > 2 ? ParseNumber(words[2]) : std::optional<uint32_t>(0);
        std::optional<std::vector<uint8_t>> data =
            words.size() > 3 ? ParseHex(words[3])
                             : std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
        if (!control || !type || !data || words.size() > 4)
            return "error " + std::to_string(kErrorInvalidParameter);
        // A device event's record goes on as a bare pointer and is read as far as its own size
        // says: the bytes sent must hold a header and all that size.
        if (*control == kServiceControlDeviceEvent && !data->empty() && !HoldsDeviceBroadcast(*data))
            return "error " + std::to_string(kErrorInvalidParameter);
        uint32_t refusal = CheckControl(d, *control);
        if (refusal != kNoError) return "error " + std::to_string(refusal);
        if (*control == kServiceControlStop || *control == kServiceControlShutdown)
            RecordStop(d, "control " + std::to_string(*control) + Sender(peer));
        uint32_t result = Deliver(d, *control, *type, data->empty() ? nullptr : data->data());
        return "ok " + std::to_string(result);
    }
    ServiceRequestHandler handler;
    {
        std::lock_guard lock(g_request_handlers_mutex);
        auto it = RequestHandlers().find(words[0]);
        if (it != RequestHandlers().end()) handler = it->second;
    }
    if (!handler) return "error " + std::to_string(kErrorInvalidParameter) + " unknown request";
    try {
        return handler(std::vector<std::string>(words.begin() + 1, words.end()));
    } catch (const std::exception& e) {
        return std::string("error ") + std::to_string(kErrorGenFailure) + " " + e.what();
    }
}

// One connection of the control channel, read without blocking so that no client waits on another.
struct Client {
    int fd = -1;
    pid_t peer = 0;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;
};

void AcceptClients(int listen_fd, std::vector<Client>& clients) {
    while (true) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: none left; other errors end with the client that caused them
        }
        // At the limit the oldest client goes: a flood of stalled connections cannot lock out a
        // tool that sends its line at once.
        if (clients.size() >= kMaxClients) {
            CloseFd(clients.front().fd);
            clients.erase(clients.begin());
        }
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) credentials.pid = 0;
        clients.push_back({fd,
                           credentials.pid,
                           {},
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientTimeoutMs)});
    }
}

// Reads what the client has sent and answers once its line is whole; true while the client is kept.
bool ReadClient(Dispatcher& d, Client& client) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(client.fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n > 0) {
            client.buffer.append(buffer, static_cast<size_t>(n));
            if (client.buffer.find('\n') == std::string::npos) {
                if (client.buffer.size() >= kMaxRequestBytes) return false;
                continue;
            }
        } else if (client.buffer.empty()) {
            return false;  // closed without a request
        }
        // A line feed came, or the client ended its request by closing its side.
        std::string line = client.buffer.substr(0, client.buffer.find('\n'));
        // The answer is one short line into an empty socket buffer, so it does not block.
        WriteAll(client.fd, ServeRequest(d, line, client.peer) + "\n");
        return false;
    }
}

void CloseClients(std::vector<Client>& clients) {
    for (auto& client : clients) CloseFd(client.fd);
    clients.clear();
}

// Binds the control channel; refuses when another instance answers on it.
int OpenChannel(const std::string& service_name) {
    auto path = ServiceControlChannelPath(service_name);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        SetLastError(ErrorFromErrno(ec.value()));
        return -1;
    }
    int probe = ConnectChannel(service_name);
    if (probe >= 0) {
        ::close(probe);
        SetLastError(kErrorServiceAlreadyRunning);
        return -1;
    }
    std::filesystem::remove(path, ec);  // left behind by an instance that died
    ChannelAddress address;
    if (!MakeChannelAddress(path, address)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address.addr), address.length) != 0 ||
        ::listen(fd, 64) != 0) {
        SetLastError(ErrorFromErrno(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Answers stop signals, wake-ups and the control channel's clients until the service's main ends.
void ServeChannel(Dispatcher& d, int signal_fd, int wake_fd, int listen_fd, const std::atomic<bool>& main_done) {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    while (!main_done) {
        fds.assign({{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}});
        int timeout_ms = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& client : clients) {
            fds.push_back({client.fd, POLLIN, 0});
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now).count() + 1;
            left = std::max<int64_t>(left, 0);
            if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
        }
        int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[64];
        if (fds[0].revents & POLLIN) {
            StopSignal signals[8];
            StopSignal last;
            for (ssize_t n;
                 (n = ::read(signal_fd, signals, sizeof signals)) >= static_cast<ssize_t>(sizeof last);)
                last = signals[n / sizeof last - 1];
            {
                std::lock_guard lock(d.mutex);
                d.stop_requested = true;
                d.stop_signal = SignalStop(last);
            }
            DeliverPendingStop(d);
        }
        if (fds[1].revents & POLLIN) {
            while (::read(wake_fd, buffer, sizeof(buffer)) > 0) {
            }
            DeliverPendingStop(d);
        }
        // Clients polled in this round sit at the front of the list, in the order of fds.
        const size_t polled = fds.size() - 3;
        const auto after = std::chrono::steady_clock::now();
        std::vector<Client> kept;
        kept.reserve(clients.size());
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            bool keep = true;
            if (i < polled && fds[3 + i].revents != 0) keep = ReadClient(d, client);
            if (keep && after >= client.deadline) keep = false;
            if (keep) {
                kept.push_back(std::move(client));
            } else {
                CloseFd(client.fd);
            }
        }
        clients.swap(kept);
        if (fds[2].revents & POLLIN) AcceptClients(listen_fd, clients);
    }
    CloseClients(clients);
}

}  // namespace

std::filesystem::path ServiceControlChannelPath(const std::string& service_name) {
    return SystemRoot() / "Services" / (service_name + ".control");
}

std::filesystem::path ServiceStopRecordPath(const std::string& service_name) {
    return SystemRoot() / "Services" / (service_name + ".stopped-by");
}

bool StartServiceCtrlDispatcher(const std::string& service_name, std::function<void()> service_main,
                                std::string* failure) {
    if (failure != nullptr) failure->clear();
    Dispatcher d;
    d.name = service_name;
    {
        std::lock_guard lock(g_dispatcher_mutex);
        if (g_dispatcher != nullptr) {
            SetLastError(kErrorServiceAlreadyRunning);
            return false;
        }
        g_dispatcher = &d;
    }
    auto leave = [&](bool result) {
        std::lock_guard lock(g_dispatcher_mutex);
        g_dispatcher = nullptr;
        return result;
    };

    int listen_fd = OpenChannel(service_name);
    if (listen_fd < 0) return leave(false);
    int signal_pipe[2];
    int wake_pipe[2];
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        SetLastError(ErrorFromErrno(errno));
        ::close(listen_fd);
        return leave(false);
    }
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        SetLastError(ErrorFromErrno(errno));
        ::close(listen_fd);
        ::close(signal_pipe[0]);
        ::close(signal_pipe[1]);
        return leave(false);
    }
    d.wake_write = wake_pipe[1];
    d.record = PrepareStopRecord(service_name);

    g_signal_write_fd = signal_pipe[1];
    struct sigaction action {};
    action.sa_sigaction = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    struct sigaction old_term {
    }, old_int{};
    ::sigaction(SIGTERM, &action, &old_term);
    ::sigaction(SIGINT, &action, &old_int);

    std::atomic<bool> main_done{false};
    std::thread service_thread;
    uint32_t start_error = kErrorSuccess;
    try {
        service_thread = std::thread([&] {
            service_main();
            main_done = true;
            Wake(d);
        });
    } catch (const std::exception& e) {
        // As the system answers a thread it cannot make; the errno's own number would say nothing.
        start_error = kErrorNotEnoughMemory;
        if (failure != nullptr) *failure = std::string("the service's thread cannot be started: ") + e.what();
    }
    if (service_thread.joinable()) {
        ServeChannel(d, signal_pipe[0], wake_pipe[0], listen_fd, main_done);
        service_thread.join();
    }

    // The handler stays, writing nowhere: once a service has run, a stop asked again (Ctrl-C pressed
    // twice) must not kill the process while it ends (its logs and memories are written at the exit).
    if (start_error != kErrorSuccess) {
        ::sigaction(SIGTERM, &old_term, nullptr);
        ::sigaction(SIGINT, &old_int, nullptr);
    }
    g_signal_write_fd = -1;
    ::close(listen_fd);
    std::error_code ec;
    std::filesystem::remove(ServiceControlChannelPath(service_name), ec);
    {
        std::lock_guard lock(d.mutex);
        d.wake_write = -1;
    }
    for (int fd : {signal_pipe[0], signal_pipe[1], wake_pipe[0], wake_pipe[1], d.record}) {
        if (fd >= 0) ::close(fd);
    }
    // Without the service's thread the service never ran: a failed start, not a crash.
    SetLastError(start_error);
    return leave(start_error == kErrorSuccess);
}

ServiceStatusHandle RegisterServiceCtrlHandlerEx(const std::string& service_name,
                                                 ServiceControlHandler handler, void* context) {
    std::lock_guard lock(g_dispatcher_mutex);
    if (g_dispatcher == nullptr || g_dispatcher->name != service_name || handler == nullptr) {
        SetLastError(handler == nullptr ? kErrorInvalidParameter : kErrorFailedServiceControllerConnect);
        return nullptr;
    }
    std::lock_guard dispatcher_lock(g_dispatcher->mutex);
    g_dispatcher->handler = handler;
    g_dispatcher->context = context;
    return reinterpret_cast<ServiceStatusHandle>(g_dispatcher);
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    std::lock_guard lock(g_dispatcher_mutex);
    auto* d = reinterpret_cast<Dispatcher*>(handle);
    if (d == nullptr || d != g_dispatcher) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    {
        std::lock_guard dispatcher_lock(d->mutex);
        d->status = status;
        Wake(*d);
    }
    NotifySystemd(status);
    return true;
}

std::optional<std::string> SendServiceRequest(const std::string& service_name, const std::string& request) {
    int fd = ConnectChannel(service_name);
    if (fd < 0) {
        SetLastError(kErrorServiceNotActive);
        return std::nullopt;
    }
    std::optional<std::string> answer;
    if (WriteAll(fd, request + "\n")) {
        ::shutdown(fd, SHUT_WR);
        answer = ReadLine(fd, kAnswerTimeoutMs);
    }
    ::close(fd);
    // The service took the request but gave no answer: it may still act on it, so this is no
    // "not running".
    if (!answer) SetLastError(kErrorServiceRequestTimeout);
    return answer;
}

bool ControlService(const std::string& service_name, uint32_t control, uint32_t event_type,
                    const std::vector<uint8_t>& event_data) {
    std::string request = "control " + std::to_string(control) + " " + std::to_string(event_type);
    if (!event_data.empty()) request += " " + ToHex(event_data);
    auto answer = SendServiceRequest(service_name, request);
    if (!answer) return false;
    auto words = SplitWords(*answer);
    if (words.size() >= 1 && words[0] == "ok") return true;
    auto code = words.size() >= 2 ? ParseNumber(words[1]) : std::nullopt;
    SetLastError(code.value_or(kErrorGenFailure));
    return false;
}

void SetServiceRequestHandler(const std::string& verb, ServiceRequestHandler handler) {
    std::lock_guard lock(g_request_handlers_mutex);
    if (handler) {
        RequestHandlers()[verb] = std::move(handler);
    } else {
        RequestHandlers().erase(verb);
    }
}

}  // namespace zelko::platform
