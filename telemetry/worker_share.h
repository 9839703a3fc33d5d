#pragma once

// The worker's share: what the telemetry worker thread has in hand (the collector run, its list and
// item, whether it is inside the plug-in), read and changed by the halts (stop, suspend) and the hang
// guard from other threads. One share per worker thread, held by that thread too, so that a worker
// left behind in a plug-in never reaches freed memory; the seats of the collectors' plug-ins are
// shared by every worker, so one run of a collector is in its plug-in at a time.
//
// Locks: WorkerShare::lock guards the share's fields; PluginSeats::lock the seats. Enter takes the
// seats' lock and then the share's, never both at once; Halt likewise. Neither is held while a plug-in
// runs or while any other lock of the room is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/collector.h"
#include "telemetry/run_life.h"
#include "telemetry/telemetry_records.h"

namespace zelko::plenar::agent {

using CollectorPtr = std::shared_ptr<Collector>;
// The collector runs of a list, each with the item it runs.
using RunList = std::vector<std::pair<CollectorPtr, std::shared_ptr<TelemetryEvent>>>;

// Which collectors have a run inside their plug-in, across the workers: a worker left behind
// in a plug-in keeps its seat, and the next run of that collector waits until it is free.
struct PluginSeats {
    std::mutex lock;
    std::condition_variable freed;
    std::set<const Collector*> taken;
};
// What the worker shares with Stop and the hang guard, under its lock. Held by the worker's
// thread too, so that a worker left behind in a plug-in never reaches freed memory.
struct WorkerShare : PluginRunGate {
    explicit WorkerShare(std::shared_ptr<PluginSeats> seats) : seats(std::move(seats)) {}
    // Waits for the collector's seat unless halted meanwhile.
    bool Enter(const Collector& collector) override;
    bool Leave(const Collector& collector, bool answered) override;
    bool Taken() const;
    // The halt took only the rest of the list: the run it came in is the worker's.
    bool TookRest() const;
    // The worker is on the pair `index` of the item's list (null collector: between runs; no
    // list: the run is the whole item).
    void Begin(CollectorPtr collector, const RunList* list = nullptr, size_t index = 0,
               std::shared_ptr<TelemetryEvent> item = nullptr);
    CollectorPtr Running() const;
    // Whether the last Enter was refused by the stop, and forgets it.
    bool TakeRefused();
    // A stop or a suspend has halted the worker: no plug-in run starts any more.
    bool Halted() const;
    // Halts: no plug-in run starts any more, and one waiting for its seat gives up.
    void Halt();

    const std::shared_ptr<PluginSeats> seats;
    mutable std::mutex lock;
    std::condition_variable changed;
    CollectorPtr running;
    std::shared_ptr<TelemetryEvent> item;
    const RunList* list = nullptr;  // on the worker's stack while it runs the pairs
    size_t index = 0;
    // Where the run in hand is in its life (telemetry/run_life.h): in its collector's run, in its
    // plug-in, publishing what it answered; taken by a halt with the rest of its list, or (past its
    // plug-in) left to the worker while the halt took only the rest.
    RunLife run;
    bool refused = false;
    std::atomic<bool> stopping{false};  // halted by a stop or a suspend
    bool ended = true;                  // no worker thread runs the loop
    // The runs a gate held back since the last pass, by gate: the worker's alone.
    std::map<std::string, size_t> gated;
    // The gate holding runs back since a run last passed, said when it began: the worker's alone.
    std::string holding;
};

// What a halt left of one item: the runs of its list not done, in order, or the whole item
// when none of it had started (the custom run is always whole).
struct HeldWork {
    std::shared_ptr<TelemetryEvent> item;
    RunList runs;
    bool whole = false;
};

// What a halt took from the worker's plug-in run: the run with the rest of its item.
struct TakenRun {
    HeldWork work;
    CollectorPtr holder;
    bool taken = false;
    std::chrono::steady_clock::time_point since{};  // when the halt took it
};

}  // namespace zelko::plenar::agent
