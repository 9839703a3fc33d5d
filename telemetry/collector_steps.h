#pragma once

// What the steps of a collector run share across collector_run.cpp (the plug-in call) and
// collector_publish.cpp (sending its answer).

#include <cstdint>
#include <string>

#include "outside/error/error.h"
#include "telemetry/collector_errors.h"

namespace zelko::plenar::agent::collector_steps {

inline constexpr uint32_t kRequiredCollectorsEvent = 220;

inline shared::error::Error CollectorError(CollectorErrorEnum code, const std::string& message) {
    return MakeCollectorError(code, message);
}

}  // namespace zelko::plenar::agent::collector_steps
