#pragma once

#include <cstddef>

namespace zelko::plenar::agent {

// What the syncs of the telemetry runs a stop kept came to.
struct KeptRunsSync {
    bool ended = true;
    size_t files = 0;  // written at the stop, to be synced
    size_t left = 0;   // not known to be on disk: every file while a sync still runs
    int error = 0;     // errno of the first failure
};

}  // namespace zelko::plenar::agent
