#pragma once

// The runs the telemetry room let go of (a record that could not be written, data neither sent nor
// kept, a run past the queue's bound that could not wait on disk, a run the stop could not write),
// counted by collector and cause and said within seconds: a line per cause, so a flood says them
// once. The records of the runs counted are let go of once said, never before.
//
// Lock: `lock` guards every field; Say holds it while it writes its lines, so two sayings never
// interleave, and lets the records go after it.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/event.h"

namespace zelko::plenar::agent {

// The causes, as TelemetryModule::CountDropped is told them: "cpu", "game" or "time" (the run's
// postponed record could not be written), "resend" (its data could be neither sent nor kept),
// "queue" (past the queue's bound, it could not be written to wait on disk), "stop" (the stop could
// not write it). `hold`: the run's record, whose run settles once the drop is said.
struct RunDrops {
    // Counts the runs; true when a saying is to be planned (none is yet).
    bool Count(const std::string& collector, const std::string& cause, size_t count,
               std::shared_ptr<EventHold> hold);
    // Says the runs counted since the last call; each run counted then settles.
    void Say();

    std::mutex lock;
    std::map<std::pair<std::string, std::string>, size_t> counts;
    // The records of the runs counted, let go of once said.
    std::vector<std::shared_ptr<EventHold>> holds;
    bool planned = false;

  private:
    void SayLocked();
};

}  // namespace zelko::plenar::agent
