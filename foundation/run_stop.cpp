/*
 * Keeps one process-wide StopToken for the current run behind runMutex, which BeginRun replaces
 * only after it is cancelled. A StopCallback registers its wake under its own address, so a token
 * holds at most one wake per callback. WaitUntilOrStop ties one waiter to the run's token for a
 * single wait.
 */
#include "foundation/run_stop.h"

#include <atomic>
#include <exception>
#include <utility>

#include "foundation/logging.h"

namespace zelko::foundation {

void StopToken::Cancel() {
    std::lock_guard lock(mutex_);
    // Set under the same lock Register takes, so a Register that comes later refuses, and one that
    // came earlier is already in wakes_ and is woken below.
    cancelled_.store(true);
    for (auto& [key, wake] : wakes_) {
        // A wake that fails (no thread, no memory) leaves its own waiter to its bound; the stop, and
        // every other wake, go on.
        try {
            wake();
        } catch (const std::exception& e) {
            LOG_ERROR << "StopToken::Cancel: a wake failed: " << e.what();
        } catch (...) {
            LOG_ERROR << "StopToken::Cancel: a wake failed";
        }
    }
}

bool StopToken::Cancelled() const { return cancelled_.load(); }

bool StopToken::Register(const void* key, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    wakes_[key] = std::move(wake);
    return true;
}

void StopToken::Unregister(const void* key) {
    std::lock_guard lock(mutex_);
    wakes_.erase(key);
}

namespace {
std::mutex runMutex;
std::shared_ptr<StopToken>& RunToken() {
    static std::shared_ptr<StopToken> token = std::make_shared<StopToken>();
    return token;
}
}  // namespace

std::shared_ptr<StopToken> RunStop() {
    std::lock_guard lock(runMutex);
    return RunToken();
}

bool RunStopping() { return RunStop()->Cancelled(); }

void TriggerRunStop() { RunStop()->Cancel(); }

namespace {
std::atomic<bool> leftBehind{false};
}  // namespace

void NoteLeftBehind() { leftBehind.store(true); }

bool LeftBehind() { return leftBehind.load(); }

void BeginRun() {
    std::lock_guard lock(runMutex);
    // Only a cancelled token is replaced; holders of the old one keep it and stay stopped, while
    // RunStop hands out the new one.
    if (RunToken()->Cancelled()) RunToken() = std::make_shared<StopToken>();
}

StopCallback::StopCallback(std::shared_ptr<StopToken> token, std::function<void()> wake)
    : token_(std::move(token)) {
    if (!token_) return;
    // Fails only on a token already cancelled: the callback drops the token, so its destructor
    // unregisters nothing, and it wakes at once on this thread.
    if (!token_->Register(this, wake)) {
        token_.reset();
        wake();
    }
}

StopCallback::~StopCallback() {
    if (token_) token_->Unregister(this);
}

bool WaitUntilOrStop(platform::SteadyWaiter& waiter, int64_t deadline_nanos,
                     const std::function<bool()>& predicate) {
    const std::shared_ptr<StopToken> stop = RunStop();
    std::atomic<bool> stopped{false};
    const StopCallback wake(stop, [&] {
        stopped.store(true);
        waiter.NotifyAll();
    });
    waiter.WaitUntil(deadline_nanos, [&] { return stopped.load() || predicate(); });
    return predicate();
}

bool SleepUnlessStopped(int64_t nanos) {
    platform::SteadyWaiter waiter;
    bool stopped = false;
    // The predicate records the stop itself, so stopped is true only when the run's stop ended the
    // sleep; reaching the deadline leaves it false.
    WaitUntilOrStop(waiter, platform::SteadyNowNanos() + nanos, [&] { return stopped = RunStopping(); });
    return !stopped;
}

}  // namespace zelko::foundation
