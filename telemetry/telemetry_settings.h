#pragma once

// The telemetry module's document and what it is made with. Its settings are read once from the
// document (TelemetryModule::ReadSettings) before the worker starts; a damaged value gives its
// default. Read without a lock after that, but for postponedPreferSystem, which the worker
// alternates between its passes.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "telemetry/collector.h"

namespace zelko::plenar::agent {

class FeatureFinder;

inline constexpr char kTelemetryConfigFileName[] = "telemetry-module-config.json";
// The low-end switch: a value of the collectors' key that, when on, lets only 220 and 222 run.
inline constexpr char kCollectorsRegistryKey[] = "SOFTWARE\\Zelko\\Zelko Plenar Agent\\Collectors";
inline constexpr char kLowEndSwitchName[] = "Rvmqlp4hzwctxjn";

// What the module reaches besides its arguments. The feature finder answers the collectors'
// feature test (none: a collector that requires features is dropped); the factory makes the
// configured collectors (none: real ones over the plug-in manager).
struct TelemetryEnvironment {
    std::shared_ptr<FeatureFinder> featureFinder;
    std::function<std::shared_ptr<Collector>(const nlohmann::json& entry)> makeCollector;
    std::function<std::shared_ptr<Collector>()> makeCustomCollector;
};

struct TelemetrySettings {
    bool spreadCollectors = false;
    int64_t spreadIntervalSeconds = 300;
    int32_t postponedPreferSystem = 0;
    int32_t maxHangTimeMinutes = 60;
    int64_t maxQueueSize = 1000;
    int64_t waitOnStopMs = 15000;
    bool skipGameCheck = false;
    bool skipCpuCheck = false;
    int64_t idleThreshold = 40;
};

}  // namespace zelko::plenar::agent
