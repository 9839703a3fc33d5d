/*
 * Runs a walk's publishes side by side on a pool of `width_` threads. Their answers, and the steps
 * queued with Then, are settled on the calling thread in the exact order they were given. Entries
 * wait in `entries_` until SettleFront takes the front one, and Send blocks once `width_`
 * publishes are in flight. The halted predicate keeps publishes from starting and marks those the
 * halt cut. Once abandoned, each queued step runs its `left` instead of its `step`. Scope makes a
 * window the one that Active returns on its thread.
 */
#include "telemetry/publish_window.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"

namespace zelko::plenar::agent {

namespace {

// Each thread sees its own active window, set and restored by Scope.
thread_local PublishWindow* activeWindow = nullptr;

// An exception thrown by a publish becomes the error of its result, so it settles like any failed
// publish.
shared::iot::IoTResult Answer(const std::function<shared::iot::IoTResult()>& publish) {
    try {
        return publish();
    } catch (...) {
        shared::iot::IoTResult failed;
        failed.error = error::ErrorFromException(std::current_exception(), "PublishWindow");
        return failed;
    }
}

shared::iot::IoTResult NotStarted() {
    shared::iot::IoTResult refused;
    refused.error = error::ErrorFromException(
        std::make_exception_ptr(std::runtime_error("the walk was halted before the publish")), "PublishWindow");
    return refused;
}

}  // namespace

// Width is clamped to at least 1. A width of 1 never makes a pool, so each publish runs in line on
// the caller.
PublishWindow::PublishWindow(size_t width, std::function<bool()> halted, std::function<bool()> abandoned)
    : width_(width < 1 ? 1 : width), halted_(std::move(halted)), abandoned_(std::move(abandoned)) {}

// A throw from a settle or a step stops Drain part way, so the publishes still in flight are
// waited for below.
PublishWindow::~PublishWindow() {
    try {
        Drain();
    } catch (const std::exception& e) {
        LOG_ERROR << "PublishWindow: what followed a publish failed: " << e.what();
    }
    // After a throw: the publishes left end before the entries they answer into.
    for (const auto& entry : entries_) {
        if (entry->done.valid()) entry->done.wait();
    }
}

// True after Abandon, or whenever the abandoned predicate says so.
bool PublishWindow::Abandoned() const { return abandonedNow_ || (abandoned_ && abandoned_()); }

// The halt is checked before the publish, which then never starts and gets the NotStarted error,
// and checked again after it.
void PublishWindow::Publish(Entry& entry, const std::function<bool()>& halted) {
    if (halted && halted()) {
        entry.halted = true;
        entry.answer = NotStarted();
        return;
    }
    entry.answer = Answer(entry.publish);
    // A publish the halt cut has no answer of the cloud's.
    entry.halted = halted && halted();
}

PublishWindow* PublishWindow::Active() { return activeWindow; }

// Keeps the previous active window and restores it on destruction, so scopes can nest.
PublishWindow::Scope::Scope(PublishWindow* window) : previous_(std::exchange(activeWindow, window)) {}

PublishWindow::Scope::~Scope() { activeWindow = previous_; }

std::shared_ptr<PublishWindow::RunOutcome> PublishWindow::BeginRun() {
    current_ = std::make_shared<RunOutcome>();
    return current_;
}

// The pool is made on first use. A failure is remembered so the pool is not tried again for this
// window.
bool PublishWindow::Pool() {
    if (pool_) return true;
    if (poolFailed_ || width_ == 1) return false;
    try {
        pool_ = std::make_unique<thread_pool>(static_cast<int>(width_));
        return true;
    } catch (const std::exception& e) {
        // One publish at a time: slower, nothing lost.
        poolFailed_ = true;
        LOG_WARNING << "Collector runs publish one at a time: no thread for the publishes side by side ("
                    << e.what() << ")";
        return false;
    }
}

// With width 4, the fourth Send brings inFlight_ to 4 and settles from the front until a publish
// has settled. Steps settled on the way do not lower inFlight_.
void PublishWindow::Send(std::function<shared::iot::IoTResult()> publish, Settle settle) {
    auto entry = std::make_unique<Entry>();
    entry->settle = std::move(settle);
    entry->publish = std::move(publish);
    if (!Pool()) {
        // In order: what was sent before settles first.
        Drain();
        Publish(*entry, halted_);
        entry->settle(entry->answer, entry->halted);
        return;
    }
    Entry* raw = entry.get();
    // `raw` stays valid because `entries_` owns the entry until SettleFront has waited on `done`.
    raw->done = pool_->push([raw, halted = halted_](int) { Publish(*raw, halted); });
    entries_.push_back(std::move(entry));
    ++inFlight_;
    while (inFlight_ >= width_) SettleFront();
}

// When nothing is pending, the step runs at once. Otherwise it waits behind the publishes sent
// before it and runs after they settle.
void PublishWindow::Then(std::function<void()> step, std::function<void()> left) {
    if (entries_.empty()) {
        const auto& run = Abandoned() ? left : step;
        if (run) run();
        return;
    }
    auto entry = std::make_unique<Entry>();
    entry->isStep = true;
    entry->step = std::move(step);
    entry->left = std::move(left);
    entries_.push_back(std::move(entry));
}

void PublishWindow::Drain() {
    while (!entries_.empty()) SettleFront();
}

// A publish is waited on and settled on this thread, never on the pool's.
void PublishWindow::SettleFront() {
    std::unique_ptr<Entry> entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry->isStep) {
        const auto& run = Abandoned() ? entry->left : entry->step;
        if (run) run();
        return;
    }
    --inFlight_;
    entry->done.wait();
    entry->settle(entry->answer, entry->halted);
}

// Pending steps then run their `left`, and the remaining publishes still settle in order.
void PublishWindow::Abandon() {
    abandonedNow_ = true;
    Drain();
}

}  // namespace zelko::plenar::agent
