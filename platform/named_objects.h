#pragma once

// Named kernel objects shared with other processes. On Linux they live as files under the system
// root's "Objects" folder; "Global\Name" becomes Objects/Global/Name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zelko::platform {

// File path (without suffix) of a named object; "\" separates namespace folders, other unsafe
// characters are replaced.
std::filesystem::path NamedObjectPath(std::string_view name);

// A named event. Its state is a one-byte file written by rename, so every process (and every handle
// in this one) sees the same state; waits follow changes through inotify.
//
// A manual-reset event stays set until it is reset. An auto-reset event is reset by the wait it
// releases, so each Set releases one waiter. Its kind is a marker file beside the state, which is
// also locked (flock) while a waiter takes the state or a handle changes it; every handle, whatever
// it was opened with, follows the marker. These files outlive their processes, so opening an event
// as auto-reset makes an existing one (left by an earlier run, say) auto-reset from then on.
class NamedEvent {
  public:
    // Opens the manual-reset event, creating it with `initially_set` when it does not exist yet (an
    // existing event keeps its state). Null on failure, with the system error in *error.
    static std::unique_ptr<NamedEvent> Create(std::string_view name, bool initially_set,
                                              int* error = nullptr);
    // The same for an auto-reset event.
    static std::unique_ptr<NamedEvent> CreateAutoReset(std::string_view name, bool initially_set,
                                                       int* error = nullptr);

    // Each returns false on failure, with the system error in *error.
    bool Set(int* error = nullptr);
    bool Reset(int* error = nullptr);

    // Looks without waiting; never resets the event.
    bool IsSet() const;
    // True when the event is set within the timeout; an auto-reset event is reset by it.
    bool Wait(std::chrono::milliseconds timeout) const;

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit NamedEvent(std::filesystem::path path) : path_(std::move(path)) {}
    static std::unique_ptr<NamedEvent> Open(std::string_view name, bool initially_set, bool auto_reset,
                                            int* error);
    std::filesystem::path AutoResetMarker() const;
    bool Write(bool set, int* error);
    // Whether the wait is over: the event is set, and an auto-reset one was reset by this call.
    bool TryTake() const;

    std::filesystem::path path_;
};

enum class MutexWait {
    Acquired,
    Abandoned,  // acquired, but its previous owner ended while holding it
    TimedOut,
    Failed,
};

// A named mutex shared between processes. Each handle is its own claimant (two handles in one
// process exclude each other; a handle is not recursive). A holder that ends or closes its handle
// without releasing leaves the mutex abandoned: the next waiter gets it with MutexWait::Abandoned.
class NamedMutex {
  public:
    // Opens an existing mutex; null when there is none (kErrorFileNotFound) or on failure, with the
    // system error number in *error.
    static std::unique_ptr<NamedMutex> Open(std::string_view name, uint32_t* error = nullptr);
    // Opens the mutex, creating it when absent; never initially owned.
    static std::unique_ptr<NamedMutex> Create(std::string_view name, uint32_t* error = nullptr);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits until this handle owns the mutex or the timeout passes. On Failed, *error holds the
    // system error number.
    MutexWait Wait(std::chrono::milliseconds timeout, uint32_t* error = nullptr);
    // False when this handle does not own the mutex.
    bool Release();

    const std::filesystem::path& path() const { return path_; }

  private:
    NamedMutex(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    static std::unique_ptr<NamedMutex> OpenFile(std::string_view name, bool create, uint32_t* error);

    std::filesystem::path path_;
    int fd_;
    bool owned_ = false;
};

}  // namespace zelko::platform
