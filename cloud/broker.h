#pragma once

#include <sys/types.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace zelko::cloud {

// A mosquitto broker run as a child process on a loopback port, with one TLS listener that
// requires a client certificate from the given CA (the certificate's CN becomes the user name). It
// runs in a process group of its own and ends with this process, however this process ends.
class Broker {
  public:
    struct Settings {
        std::filesystem::path folder;       // configuration and log
        std::filesystem::path caFile;
        std::filesystem::path certificateFile;
        std::filesystem::path keyFile;
        int port = 0;                        // 0: a free port, kept across restarts
        std::string executable = "/usr/sbin/mosquitto";
    };

    explicit Broker(Settings settings);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts the broker and waits until it accepts connections. Throws std::runtime_error (with
    // the broker's log) when it does not come up within a few seconds.
    void Start();
    // Stops it (SIGTERM, then SIGKILL after a few seconds); nothing when not running.
    void Stop();
    bool Running() const;
    int Port() const;
    std::filesystem::path LogFile() const { return settings_.folder / "mosquitto.log"; }

  private:
    void WriteConfiguration() const;
    // Starts the program on keeper_, which lasts until ReleaseKeeper; throws when it cannot run.
    pid_t Spawn(const std::string& configuration);
    // One start on the settings' port; throws with mosquitto's log when it does not run.
    void StartOnce();
    void ReleaseKeeper();

    Settings settings_;
    mutable std::mutex mutex_;
    pid_t pid_ = -1;
    // The port was picked here, not given: until the broker first runs, another may still take it.
    bool port_picked_ = false;
    // The broker's parent-death signal comes when the thread that started it ends, and the admin
    // side's requests come on threads the cloud does not own: a thread of its own starts it and
    // lasts as long as it runs.
    std::thread keeper_;
    std::promise<void> release_;
};

// A port that was free on 127.0.0.1 a moment ago.
int FreeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

}  // namespace zelko::cloud
