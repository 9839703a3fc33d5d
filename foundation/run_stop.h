#pragma once

// The one stop of a service run. The service's stop triggers it before anything else; every outbound
// request (HTTP, IoT, MQTT connect, object store, attestation and enrollment calls) and every wait
// takes it, so a stop ends the process within its bound whatever the cloud or a plug-in holds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/steady_clock.h"

namespace zelko::foundation {

// Ends what carries it, from any thread and at once. Once cancelled it stays so. A component may have
// a token of its own (a job that stops alone); the run's token reaches everything besides.
class StopToken {
  public:
    StopToken() = default;
    StopToken(const StopToken&) = delete;
    StopToken& operator=(const StopToken&) = delete;

    void Cancel();
    bool Cancelled() const;

    // wake is called (under the token's lock, so it must not call back into the token) when the token
    // is cancelled while the key is registered. False, with nothing registered, when it is cancelled
    // already.
    bool Register(const void* key, std::function<void()> wake);
    // Returns once a wake of the key in progress has ended.
    void Unregister(const void* key);

  private:
    mutable std::mutex mutex_;
    // Read without the lock: a waiter's predicate may ask while a wake holds the lock.
    std::atomic<bool> cancelled_{false};
    std::map<const void*, std::function<void()>> wakes_;
};

// A message wholly sent when the run stops may have been taken by its peer: its answer is awaited this
// much longer, since one cut unanswered is sent again at the next start.
inline constexpr int64_t kAnswerGraceNanos = 250'000'000;

// The current run's token. Never null.
std::shared_ptr<StopToken> RunStop();
// The run's stop has been triggered: no new request starts, every wait ends.
bool RunStopping();
void TriggerRunStop();
// A thread that a stop could not end was left behind (a plug-in run that never returned): the process
// must end without its exit-time clean-up, which would run around that thread.
void NoteLeftBehind();
bool LeftBehind();

// A fresh, untriggered token for a new run in the same process (a service object built after another
// one stopped). What still holds the old token stays stopped.
void BeginRun();

// Calls wake once when the token is cancelled, for as long as it lives (at once when it is cancelled
// already). The destructor waits for a wake in progress.
class StopCallback {
  public:
    StopCallback(std::shared_ptr<StopToken> token, std::function<void()> wake);
    ~StopCallback();
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

  private:
    std::shared_ptr<StopToken> token_;
};

// Waits on the waiter until the deadline, the predicate or the run's stop. True when the predicate
// holds at the end (false at the deadline and at a stop, unless the predicate holds).
bool WaitUntilOrStop(platform::SteadyWaiter& waiter, int64_t deadline_nanos,
                     const std::function<bool()>& predicate);
// Sleeps for the duration unless the run stops first. True when it slept the whole time.
bool SleepUnlessStopped(int64_t nanos);

}  // namespace zelko::foundation
