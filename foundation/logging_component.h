#pragma once

// The agent's line layout, and the logger hand-over through which a plug-in's records reach the
// host's log under the plug-in's name.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/logging_logger.h"
#include "foundation/logging_record.h"
#include "platform/processes.h"

namespace zelko::shared::common::logger {

// File name of the module (program or shared library) that holds this code, worked out once
// per module; empty when it cannot be found. Kept in a plain array that is never destroyed:
// threads that outlive main still log while the statics go at exit, and an unloaded library
// leaves nothing behind on the heap.
ZELKO_LOGGING_MODULE_LOCAL inline std::string_view GetComponentName() {
    static char name[256];
    static const size_t length = [] {
        std::string path =
            platform::ModuleFileOfAddress(reinterpret_cast<const void*>(&GetComponentName)).string();
        auto slash = path.find_last_of("/\\");
        const std::string file = slash == std::string::npos ? std::string() : path.substr(slash + 1);
        const size_t n = std::min(file.size(), sizeof(name) - 1);
        file.copy(name, n);
        return n;
    }();
    return {name, length};
}

// The agent's line layout:
// "YYYY-MM-DD hh:mm:ss.mmm SEVER [tid] [component] message\n" in local time, where the component
// is the record's object (a plug-in's name) or else this module's file name.
class ComponentFormatter {
  public:
    static std::string header() { return {}; }

    ZELKO_LOGGING_MODULE_LOCAL static std::string format(const logging::Record& record) {
        std::tm local{};
        std::time_t seconds = static_cast<std::time_t>(record.getTime().time);
        ::localtime_r(&seconds, &local);
        char stamp[64];
        std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03u %-5s [%u] [",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec, static_cast<unsigned>(record.getTime().millitm),
                      logging::SeverityToString(record.getSeverity()), record.getTid());
        const char* component = static_cast<const char*>(record.getObject());
        std::string line(stamp);
        line += component != nullptr ? std::string_view(component) : GetComponentName();
        line += "] ";
        // A message ending in its own line end (a system error text does) still makes one line.
        const std::string message = record.getMessage();
        line.append(message, 0, message.find_last_not_of("\r\n") + 1);
        line += '\n';
        return line;
    }
};

// Plug-in side of the logger hand-over: forwards each record to the host's appender as a new
// record of this thread and moment that carries this module's name as its object.
class ComponentAppender : public logging::IAppender {
  public:
    ComponentAppender(std::string component, logging::IAppender* target)
        : component_(std::move(component)), target_(target) {}

    void write(const logging::Record& record) override {
        logging::Record copy(record.getSeverity(), record.getFunc(), record.getLine(), component_.c_str());
        copy << record.getMessage();
        target_->write(copy);
    }

  private:
    std::string component_;
    logging::IAppender* target_;
};

// What a plug-in's zelkoSharedInitializeLogger does: the first call creates the forwarding
// appender (to the given host appender) and this module's Logger<0> with the given severity;
// every call adds the appender to that logger.
ZELKO_LOGGING_MODULE_LOCAL inline logging::Logger<0>& InitializeFromHost(int32_t severity,
                                                                         logging::IAppender* host) {
    // The module's logger and appender go when the module does (dlclose or exit): once it is
    // unloaded nothing could reach them any more. Whatever of the module logs after that finds
    // no logger and writes nothing.
    struct Release {
        ComponentAppender* appender = nullptr;
        ~Release() {
            auto* logger = logging::LoggerSlot<0>().exchange(nullptr, std::memory_order_acq_rel);
            if (logger != nullptr) logger->removeAppender(appender);
            delete appender;
            delete logger;
        }
    };
    static Release release{new ComponentAppender(std::string(GetComponentName()), host)};
    return logging::init<0>(static_cast<logging::Severity>(severity), release.appender);
}

}  // namespace zelko::shared::common::logger
