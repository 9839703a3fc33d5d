/*
 * Runs mosquitto as a child process for the local cloud. Each start rewrites its configuration for
 * the current port and certificates, launches it from a dedicated keeper thread, and polls the new
 * part of the log and the port until it is up. Start retries with a fresh port only when the port
 * was picked here and the log reports the address in use. Stop ends the child and then releases
 * the keeper thread. pid_ and port_picked_ are read and changed under mutex_, so Start, Stop and
 * Running may be called from different threads.
 */
#include "cloud/broker.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread_name.h"
#include "platform/tied_child.h"

namespace zelko::cloud {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Returns the file's text from offset to its end, so the start loop sees only what was written
// since the current start.
std::string ReadFrom(const std::filesystem::path& file, std::streamoff offset) {
    std::ifstream in(file);
    in.seekg(offset);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Caps the log at its last 2000 characters, for use in exception messages.
std::string Tail(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Waits for the child to end, at most timeout; true when it has.
bool Reap(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls with WNOHANG every 5 ms. ECHILD means there is no such child left to wait for, which
    // also counts as ended.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int FreeLoopbackPort() {
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
    // then closed, so the port is open to anyone again, which is why Start may retry.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool PortAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = Loopback(port);
    // connect succeeds only when something listens; any failure, including a failed socket, reads
    // as false.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

Broker::Broker(Settings settings) : settings_(std::move(settings)) {
    // The port is picked once here and kept across Stop and Start. port_picked_ allows a retry on
    // another port until the first successful start.
    if (settings_.port == 0) {
        settings_.port = FreeLoopbackPort();
        port_picked_ = true;
    }
}

Broker::~Broker() { Stop(); }

int Broker::Port() const { return settings_.port; }

bool Broker::Running() const {
    std::lock_guard lock(mutex_);
    return pid_ > 0;
}

void Broker::WriteConfiguration() const {
    // Truncated and rewritten on every start so it always names the current port. Anonymous
    // clients are refused, and each client must present a certificate from caFile.
    std::ofstream out(settings_.folder / "mosquitto.conf", std::ios::trunc);
    out << "# Written by zelko-local-cloud at each start.\n"
        << "per_listener_settings false\n"
        << "allow_anonymous false\n"
        << "persistence false\n"
        << "log_dest stderr\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        << "connection_messages true\n"
        << "max_queued_messages 10000\n"
        << "listener " << settings_.port << " 127.0.0.1\n"
        << "cafile " << settings_.caFile.string() << "\n"
        << "certfile " << settings_.certificateFile.string() << "\n"
        << "keyfile " << settings_.keyFile.string() << "\n"
        << "require_certificate true\n"
        << "use_identity_as_username true\n";
    // Started as root, mosquitto would switch to its own user, which cannot read our files.
    if (const passwd* user = getpwuid(geteuid()); user != nullptr && geteuid() == 0)
        out << "user " << user->pw_name << "\n";
    // Stream errors are sticky, so one check after all writes catches a failure at open or at any
    // write.
    if (!out) throw std::runtime_error("cannot write " + (settings_.folder / "mosquitto.conf").string());
}

void Broker::Start() {
    std::lock_guard lock(mutex_);
    if (pid_ > 0) return;
    // A port picked free can be taken by another process before mosquitto binds it: another one then.
    for (int tries = 1;; ++tries) {
        try {
            StartOnce();
            // After the first successful start the port counts as given, so later starts never
            // switch to another port.
            port_picked_ = false;
            return;
        } catch (const std::runtime_error& e) {
            // Only the "Address already in use" text justifies another port; it reaches here
            // through the log tail in StartOnce's message. After five tries, or on any other
            // error, the exception goes to the caller.
            if (!port_picked_ || tries == 5 || std::string(e.what()).find("Address already in use") == std::string::npos)
                throw;
            settings_.port = FreeLoopbackPort();
        }
    }
}

void Broker::StartOnce() {
    WriteConfiguration();
    const std::string configuration = (settings_.folder / "mosquitto.conf").string();
    std::error_code ec;
    // This is the log's size before the spawn, so the readiness check ignores " running" lines
    // left by earlier starts. It is 0 when no log exists yet.
    const auto logStart = std::filesystem::exists(LogFile()) ? static_cast<std::streamoff>(std::filesystem::file_size(LogFile(), ec)) : 0;

    const pid_t pid = Spawn(configuration);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ready once it says it runs: it opens the port before it loads the certificates.
    while (ReadFrom(LogFile(), logStart).find(" running") == std::string::npos || !PortAccepts(settings_.port)) {
        int status = 0;
        // A child that exited before becoming ready is reaped here, and the keeper thread is
        // released so it does not stay blocked.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ReleaseKeeper();
            throw std::runtime_error("mosquitto ended at start; its log:\n" + Tail(LogFile()));
        }
        if (std::chrono::steady_clock::now() >= until) {
            // After 10 seconds the child is killed and reaped so no unready broker stays behind.
            kill(pid, SIGKILL);
            Reap(pid, std::chrono::seconds(5));
            ReleaseKeeper();
            throw std::runtime_error("mosquitto did not listen on port " + std::to_string(settings_.port) +
                                     "; its log:\n" + Tail(LogFile()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // pid_ is set only after readiness, so a failed start leaves it at -1 and Stop has nothing to
    // do.
    pid_ = pid;
}

void Broker::Stop() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return;
    // SIGTERM first; SIGKILL only if the child has not ended within five seconds.
    kill(pid_, SIGTERM);
    if (!Reap(pid_, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        Reap(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
    // The keeper is released last, once the child has been reaped.
    ReleaseKeeper();
}

pid_t Broker::Spawn(const std::string& configuration) {
    std::promise<std::pair<pid_t, int>> started;
    auto result = started.get_future();
    // A promise can be satisfied only once, so each start needs a fresh release_.
    release_ = std::promise<void>();
    // started and configuration are captured by reference while Spawn itself waits in result.get()
    // for the thread's value.
    keeper_ = std::thread([this, &started, &configuration, released = release_.get_future()] {
        platform::SetCurrentThreadName("broker-keeper");
        const pid_t pid =
            platform::StartTiedChild(settings_.executable, {"-c", configuration}, LogFile(), SIGTERM);
        // errno is read right after StartTiedChild, so the failure reason reaches the calling
        // thread.
        started.set_value({pid, errno});
        // A started child keeps the thread alive until ReleaseKeeper; a failed start lets it
        // return at once.
        if (pid > 0) released.wait();
    });
    const auto [pid, error] = result.get();
    if (pid < 0) {
        // The thread has already returned, so join does not block, and keeper_ is left unjoinable
        // for later ReleaseKeeper calls.
        keeper_.join();
        throw std::runtime_error("cannot start " + settings_.executable + ": " + std::strerror(error));
    }
    return pid;
}

void Broker::ReleaseKeeper() {
    // Nothing to release when no start is active, e.g. on a second Stop or in the destructor after
    // Stop.
    if (!keeper_.joinable()) return;
    release_.set_value();
    keeper_.join();
}

}  // namespace zelko::cloud
