#include "telemetry/publish_window.h"

#include <exception>
#include <utility>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"

namespace zelko::plenar::agent {

namespace {

thread_local PublishWindow* activeWindow = nullptr;

shared::iot::IoTResult Answer(const std::function<shared::iot::IoTResult()>& publish) {
    try {
        return publish();
    } catch (...) {
        shared::iot::IoTResult failed;
        failed.error = error::ErrorFromException(std::current_exception(), "PublishWindow");
        return failed;
    }
}

}  // namespace

PublishWindow::PublishWindow(size_t width) : width_(width < 1 ? 1 : width) {}

PublishWindow::~PublishWindow() {
    if (!abandoned_) {
        try {
            Drain();
        } catch (const std::exception& e) {
            LOG_ERROR << "PublishWindow: what followed a publish failed: " << e.what();
        }
    }
    Abandon();
}

PublishWindow* PublishWindow::Active() { return activeWindow; }

PublishWindow::Scope::Scope(PublishWindow* window) : previous_(std::exchange(activeWindow, window)) {}

PublishWindow::Scope::~Scope() { activeWindow = previous_; }

std::shared_ptr<PublishWindow::RunOutcome> PublishWindow::BeginRun() {
    current_ = std::make_shared<RunOutcome>();
    return current_;
}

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

void PublishWindow::Send(std::function<shared::iot::IoTResult()> publish,
                         std::function<void(const shared::iot::IoTResult&)> settle) {
    auto entry = std::make_unique<Entry>();
    entry->settle = std::move(settle);
    if (!Pool()) {
        // In order: what was sent before settles first.
        Drain();
        entry->answer = Answer(publish);
        entry->settle(entry->answer);
        return;
    }
    entry->publish = std::move(publish);
    Entry* raw = entry.get();
    raw->done = pool_->push([raw](int) { raw->answer = Answer(raw->publish); });
    entries_.push_back(std::move(entry));
    ++inFlight_;
    while (inFlight_ >= width_) SettleFront();
}

void PublishWindow::Then(std::function<void()> step) {
    if (entries_.empty()) {
        step();
        return;
    }
    auto entry = std::make_unique<Entry>();
    entry->step = std::move(step);
    entries_.push_back(std::move(entry));
}

void PublishWindow::Drain() {
    while (!entries_.empty()) SettleFront();
}

void PublishWindow::SettleFront() {
    std::unique_ptr<Entry> entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry->step) {
        entry->step();
        return;
    }
    --inFlight_;
    entry->done.wait();
    entry->settle(entry->answer);
}

void PublishWindow::Abandon() {
    abandoned_ = true;
    for (const auto& entry : entries_) {
        if (entry->done.valid()) entry->done.wait();
    }
    entries_.clear();
    inFlight_ = 0;
}

}  // namespace zelko::plenar::agent
