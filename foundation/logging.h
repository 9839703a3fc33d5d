#pragma once

// Small logging core: one Logger per instance number and module, appenders behind IAppender,
// and macros that test the severity before the message is built. Header-only, so a plug-in
// library that includes it gets its own Logger<0>, which the host can feed through the
// logger hand-over (zelkoSharedInitializeLogger). Its parts: the record and its severities
// (logging_record.h), the logger (logging_logger.h), the log file (logging_file.h), and the
// agent's line layout with the hand-over (logging_component.h).

#include "foundation/logging_component.h"
#include "foundation/logging_file.h"
#include "foundation/logging_logger.h"
#include "foundation/logging_record.h"

#define ZELKO_LOG_FUNC __PRETTY_FUNCTION__

// A loop that runs at most once, not an if-else: `if (x) LOG_INFO << ...;` holds no else for the
// compiler to find ambiguous, and an else after it binds to the caller's if.
#define ZELKO_LOG_(instance, severity, object)                                                        \
    for (auto* zelko_logger_ = ::zelko::logging::get<instance>();                                     \
         zelko_logger_ != nullptr && zelko_logger_->checkSeverity(severity); zelko_logger_ = nullptr) \
    (*zelko_logger_) += ::zelko::logging::Record(severity, ZELKO_LOG_FUNC, __LINE__, object).ref()

#define LOG(severity) ZELKO_LOG_(0, severity, nullptr)
#define LOG_VERBOSE LOG(::zelko::logging::verbose)
#define LOG_DEBUG LOG(::zelko::logging::debug)
#define LOG_INFO LOG(::zelko::logging::info)
#define LOG_WARNING LOG(::zelko::logging::warning)
#define LOG_ERROR LOG(::zelko::logging::error)
#define LOG_FATAL LOG(::zelko::logging::fatal)
