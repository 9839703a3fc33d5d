#pragma once

// One Logger per instance number and module, which hands each record within its severity to its
// appenders.
//
// Each module (program or shared library) must keep its own logger even though the dynamic
// linker merges default-visibility inline statics and interposes inline functions across
// modules. Everything that reaches per-module state is therefore ZELKO_LOGGING_MODULE_LOCAL
// (hidden): such a function and its statics exist once in every module that uses them.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/logging_record.h"

#define ZELKO_LOGGING_MODULE_LOCAL __attribute__((visibility("hidden")))

namespace zelko::logging {

template <int instance>
class Logger : public IAppender {
  public:
    explicit Logger(Severity max_severity = none) : max_severity_(max_severity) {}

    Severity getMaxSeverity() const { return max_severity_.load(std::memory_order_relaxed); }
    void setMaxSeverity(Severity severity) { max_severity_.store(severity, std::memory_order_relaxed); }
    bool checkSeverity(Severity severity) const { return severity <= getMaxSeverity(); }

    Logger& addAppender(IAppender* appender) {
        std::lock_guard lock(mutex_);
        auto appenders = std::make_shared<std::vector<IAppender*>>(*appenders_);
        appenders->push_back(appender);
        appenders_ = std::move(appenders);
        return *this;
    }

    // Appenders that go before the logger (a test's, a module being unloaded) take themselves out.
    Logger& removeAppender(IAppender* appender) {
        std::lock_guard lock(mutex_);
        auto appenders = std::make_shared<std::vector<IAppender*>>(*appenders_);
        appenders->erase(std::remove(appenders->begin(), appenders->end(), appender), appenders->end());
        appenders_ = std::move(appenders);
        return *this;
    }

    void write(const Record& record) override {
        if (!checkSeverity(record.getSeverity())) return;
        // A snapshot: no lock of ours is held while appenders run, so an appender may take its own
        // locks or log again without any order between those locks and ours.
        std::shared_ptr<const std::vector<IAppender*>> appenders;
        {
            std::lock_guard lock(mutex_);
            appenders = appenders_;
        }
        for (IAppender* appender : *appenders) appender->write(record);
    }

    void operator+=(const Record& record) { write(record); }

  private:
    std::atomic<Severity> max_severity_;
    std::mutex mutex_;
    std::shared_ptr<const std::vector<IAppender*>> appenders_ =
        std::make_shared<const std::vector<IAppender*>>();
};

template <int instance>
ZELKO_LOGGING_MODULE_LOCAL inline std::atomic<Logger<instance>*>& LoggerSlot() {
    static std::atomic<Logger<instance>*> logger{nullptr};
    return logger;
}

// This module's Logger<instance>, or null before init.
template <int instance = 0>
ZELKO_LOGGING_MODULE_LOCAL inline Logger<instance>* get() {
    return LoggerSlot<instance>().load(std::memory_order_acquire);
}

// Creates this module's Logger<instance> on the first call (later calls keep its severity) and
// adds the appender, when given, on every call.
template <int instance = 0>
ZELKO_LOGGING_MODULE_LOCAL inline Logger<instance>& init(Severity max_severity,
                                                         IAppender* appender = nullptr) {
    // Never destroyed: objects with static storage may still log while the process exits.
    static auto* logger = new Logger<instance>(max_severity);
    if (appender != nullptr) logger->addAppender(appender);
    LoggerSlot<instance>().store(logger, std::memory_order_release);
    return *logger;
}

}  // namespace zelko::logging
