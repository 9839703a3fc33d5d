#pragma once

// The telemetry queue's bounds and its spill. The queue holds the events in memory (the module's
// EventQueue) up to a bound of runs and of bytes; beyond it the runs of each event wait on disk in
// the kept-run store ("queued_" records of reason "queue") under one time stamp, numbered in order,
// and a stand-in queued in their place has the worker take them up, a batch at a time, before
// anything queued after them. So memory stays flat under any flood and a stop has no more than the
// bound to keep.
//
// Lock: the spill's state is TelemetryIntake's, under its intakeLock (the lock a queued event and
// the stop's taking of the queue share).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "telemetry/telemetry_records.h"
#include "telemetry/worker_share.h"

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

// The bytes an item holds besides its fixed size: what the queue's bound in memory counts, and
// each batch of runs taken up from disk.
inline size_t EventBytes(const TelemetryEvent& item) {
    return item.SysEvent.dataSize + item.Plugin.size() + item.Payload.size();
}

// A run neither sent nor kept for resend, a repeated failure for each outcome of the run.
inline constexpr char kResendUnkeptKey[] = "TelemetryModule resend unkept: ";

// Takes `by` off the count, down to zero at most: an item pushed back to the queue's front was
// never counted.
inline void Lower(std::atomic<size_t>& count, size_t by) {
    size_t now = count.load();
    while (!count.compare_exchange_weak(now, now - std::min(now, by))) {
    }
}

// Whether a batch of runs read from disk holds the queue's bound of bytes: it ends there, as the
// queue in memory does. Counts the runs added since it was last asked.
class BatchBytes {
  public:
    bool Full(const RunList& runs) {
        for (; counted_ < runs.size(); ++counted_) bytes_ += EventBytes(*runs[counted_].second);
        return bytes_ >= kQueuedBytesBound;
    }

  private:
    size_t bytes_ = 0;
    size_t counted_ = 0;
};

class TelemetryModule;

// The queue's part of the module: the counts of what is queued in memory, the spill past the bound
// and the runs that wait in memory because they could not be written. The counts and the spill are
// under intakeLock (the lock a queued event and the stop's taking of the queue share); the runs that
// wait in memory under unwrittenLock. The events themselves are in the module's EventQueue.
class TelemetryIntake {
  public:
    using Error = shared::error::Error;
    explicit TelemetryIntake(TelemetryModule& module) : module(module) {}
    TelemetryIntake(const TelemetryIntake&) = delete;
    TelemetryIntake& operator=(const TelemetryIntake&) = delete;

    // How many runs the item selects.
    size_t RunCount(const TelemetryEvent& item) const;
    // Under intakeLock: the item's runs go on disk when the queue holds its bound of runs, or runs
    // of earlier events wait there still. False when the item is to be queued.
    bool Spill(const TelemetryEvent& item);
    // Under intakeLock: the runs of an item are queued in memory, so the spill's drops have ended.
    void SpillDropEnded();
    // Under intakeLock: a spill starts, with a time stamp no record carries, and its stand-in is queued.
    void StartSpill();
    // The tick the runs in memory are saved under: now, or before the runs of a spill that waits on
    // disk, which came after them.
    int64_t MemoryRunsTicks() const;
    // Writes one run that waits beyond the queue's bound under the spill's next number; false when
    // it could not be written (logged).
    bool SaveSpilledRun(const CollectorPtr& collector, const TelemetryEvent& item);
    // Worker: the runs of the spill's stand-in, batch by batch, until none waits on disk.
    void TakeUpSpill(const std::shared_ptr<TelemetryEvent>& item, bool& leave, WorkerShare& share);
    // The next batch of runs that wait on disk, in the order they were written.
    RunList TakeSpilled();
    // The time stamp of the spill under way, or empty: its records are the worker's to take up.
    std::string SpillStamp();
    // Whether a run that could not be written may still wait in memory, within the queue's bounds.
    bool QueueHasRoomFor(const TelemetryEvent& item) const;
    // The runs waiting in memory, at most `limit`, oldest first; they leave the queue's count.
    RunList TakeUnwritten(size_t limit = SIZE_MAX);
    // What becomes of a run that could not be written: a replayed one keeps its record; another waits
    // in memory, within the queue's bound, for the next SendPostponed pass to meet its gate again
    // (at a stop it is kept with the queue); past the bound it is dropped and counted.
    void KeepUnwritten(const CollectorPtr& collector, const std::shared_ptr<TelemetryEvent>& item,
                       const char* reason);
    // The words of the log for what KeepUnwritten does with the run.
    std::string UnwrittenOutcome(const TelemetryEvent& item) const;

    // A queued event and the stop's taking of the queue: none falls between them.
    std::mutex intakeLock;
    // From a suspend (251) to its resume (252), under intakeLock: what is queued meanwhile is on disk
    // as it is queued.
    bool suspended = false;
    // The runs of the items queued in memory, and those waiting there that could not be written;
    // the bytes of those items and runs.
    std::atomic<size_t> queuedRuns{0};
    std::atomic<size_t> queuedBytes{0};
    // Runs that could not be written where they were to wait (a full disk), oldest first.
    mutable std::mutex unwrittenLock;
    RunList unwritten;
    // Runs beyond the queue's bound could not be written (under intakeLock): said as failures that end
    // once the runs of later events are queued in memory again.
    bool spillDropping = false;
    SpillState spill;
    // The tick of the spill whose runs wait on disk, read without intakeLock by the saves of runs
    // in memory (which name theirs before it); none when no spill waits.
    static constexpr int64_t kNoSpill = INT64_MAX;
    std::atomic<int64_t> spillSince{kNoSpill};

  private:
    TelemetryModule& module;
};

}  // namespace zelko::plenar::agent
