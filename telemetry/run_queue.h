#pragma once

// The telemetry queue's bounds and its spill. The queue holds the events in memory (the module's
// EventQueue) up to a bound of runs and of bytes; beyond it the runs of each event wait on disk in
// the kept-run store ("queued_" records of reason "queue") under one time stamp, numbered in order,
// and a stand-in queued in their place has the worker take them up, a batch at a time, before
// anything queued after them. So memory stays flat under any flood and a stop has no more than the
// bound to keep.
//
// Lock: the spill's state is the module's, under its intake lock (the lock a queued event and the
// stop's taking of the queue share).

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelko::plenar::agent {

// The collector runs the queue holds in memory. Beyond them the runs of each event wait on disk as
// postponed runs (reason "queue"), taken up in order before anything queued after them, so memory
// stays flat under any flood and a stop has no more than this to keep.
inline constexpr size_t kQueuedRunsBound = 3000;
// ... and the bytes of their events it holds: an event-log entry may be as large as a megabyte, so a
// bound of runs alone lets a flood of large entries hold gigabytes.
inline constexpr size_t kQueuedBytesBound = 4'000'000;
// How many runs that wait on disk the worker takes up at a time.
inline constexpr size_t kSpilledRunsBatch = 500;

// Runs beyond the queue's bound, on disk under one time stamp and numbered in order (under
// intakeLock): `written` is the next number, `taken` the first the worker has not taken up.
struct SpillState {
    bool active = false;
    int64_t ticks = 0;
    std::string stamp;
    uint64_t written = 1;
    uint64_t taken = 1;
    size_t saved = 0;
    // Whether the spill's start was said: once its first runs were written or not.
    bool said = false;
};

}  // namespace zelko::plenar::agent
