/*
 * Builds the runs one telemetry event selects: each collector listed under its exact key, then
 * each listed under its control code, is paired with an event record and appended to the run list.
 * A spilled item selects nothing. When the item carries KeptFiles, each run gets its own copy
 * holding the kept file at its position, so runs held on disk stay separate.
 */
#include "telemetry/collector_table.h"

#include "foundation/logging.h"

namespace zelko::plenar::agent {

void CollectorTable::MatchCollectors(const std::shared_ptr<TelemetryEvent>& item, RunList& runList,
                                     bool log) const {
    // The list is left unchanged for a spilled item.
    if (item->Spilled) return;
    const uint32_t code = item->Type.dwControl;
    // An item a suspend held on disk: each run has its own record.
    size_t matched = 0;
    const auto runOf = [&]() -> std::shared_ptr<TelemetryEvent> {
        // Each call takes the next position: with two kept files and three runs, the third copy
        // keeps the item's own KeptFile.
        const size_t at = matched++;
        // Without kept files every run shares the item itself.
        if (item->KeptFiles.empty()) return item;
        auto own = std::make_shared<TelemetryEvent>(*item);
        own->KeptFiles.clear();
        if (at < item->KeptFiles.size()) own->KeptFile = item->KeptFiles[at];
        // Its run settled as it was written: its record needs it no more.
        if (!own->KeptFile.empty()) own->SysEvent.hold.reset();
        return own;
    };
    // Key matches come first, so they take the first kept files.
    if (const auto found = byKey.find(item->Type); found != byKey.end()) {
        for (const auto& collector : found->second) {
            if (log) {
                LOG_DEBUG << "Collector " << collector->name << " to run by type  dwControl : " << code
                          << " eventID : " << item->Type.dwEventType;
            }
            runList.emplace_back(collector, runOf());
        }
    }
    if (const auto found = byCode.find(code); found != byCode.end()) {
        for (const auto& collector : found->second) {
            if (log) {
                LOG_DEBUG << "Collector " << collector->name << " to run by dwConrol : " << code
                          << " eventID : " << item->Type.dwEventType;
            }
            runList.emplace_back(collector, runOf());
        }
    }
}

}  // namespace zelko::plenar::agent
