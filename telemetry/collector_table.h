#pragma once

// The collectors the telemetry module's document made, and which of them an event selects: by its
// exact key, and by any type of its code. Built by the module's construction and only read after,
// without a lock (the worker sets each collector's gate and sync group through its own atomics).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "telemetry/collector.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/worker_share.h"

namespace zelko::plenar::agent {

struct CollectorTable {
    // The collectors an item selects, by its exact key and then by its code.
    void MatchCollectors(const std::shared_ptr<TelemetryEvent>& item, RunList& runList, bool log) const;

    std::vector<CollectorPtr> collectors;
    std::unordered_map<EventKey, std::vector<CollectorPtr>, EventKeyHash> byKey;
    std::map<uint32_t, std::vector<CollectorPtr>> byCode;
    std::set<uint32_t> scheduleTypes;
    CollectorPtr customCollector;
};

}  // namespace zelko::plenar::agent
