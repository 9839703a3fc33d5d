#pragma once

// The telemetry worker: one thread that takes the queued items in order, matches collectors by their
// event keys, spreads and gates their runs and reports each outcome. What it has in hand is in its
// share (telemetry/worker_share.h), which the halts read. The thread itself, its share and whether
// it runs are TelemetryWorker's: the share is replaced under shareLock; workerLock orders start,
// stop, resume and the suspend's join, and runningLock a start or resume with a worker's end.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "outside/error/error.h"
#include "telemetry/collector.h"
#include "telemetry/worker_share.h"

namespace zelko::plenar::agent {

class TelemetryModule;

// The worker's part of the module. Once a halt has taken its run (RunLife::TakenByHalt) the worker
// touches nothing of the module.
class TelemetryWorker {
  public:
    using Error = shared::error::Error;
    explicit TelemetryWorker(TelemetryModule& module) : module(module) {}
    TelemetryWorker(const TelemetryWorker&) = delete;
    TelemetryWorker& operator=(const TelemetryWorker&) = delete;

    // The worker. Once a halt has taken its run (RunLife::TakenByHalt) it touches nothing of the
    // module. It first waits for `prior`, a worker a suspend left ending outside a plug-in, and runs
    // what a halt held before the queue.
    void ProcessingLoopFunc(const std::shared_ptr<WorkerShare>& share, std::thread prior);
    void ProcessItem(const std::shared_ptr<TelemetryEvent>& item, bool& leave, WorkerShare& share);
    // The custom run of a 205, on the worker.
    void RunCustom(const std::shared_ptr<TelemetryEvent>& item, bool& leave, WorkerShare& share);
    // Runs the pairs of the item's list in order, on the worker.
    void RunPairs(const RunList& runList, const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                  WorkerShare& share);
    // The failure a run that threw is reported with, logged.
    static Error RunThrew(const Collector& collector, std::exception_ptr thrown);
    // `unsaved`: what the run was to be kept as could not be written, the reason of a closed gate
    // ("game", "cpu") or "resend" for data neither sent nor kept for resend; null when nothing was lost.
    // `settled`: how the run settles when nothing was lost (sent, kept for resend, or on disk at its gate).
    Error RunCollectorGated(const CollectorPtr& collector, const TelemetryEvent& item, bool& stop,
                            const char*& unsaved, WorkerShare& share, RunState& settled);
    // A gate that holds many runs back is said once a pass (216) with its count, the runs of the events
    // since the last pass included, and as the worker ends.
    static void SayGated(WorkerShare& share);
    // Postpones the run for `reason`; one that cannot be written is kept as KeepUnwritten keeps it.
    void Postpone(const CollectorPtr& collector, const std::shared_ptr<TelemetryEvent>& item,
                  const char* reason);

    // What the worker shares with Stop and the hang guard; the worker's thread holds it too. A
    // worker left behind keeps its own; the next worker gets a new one.
    std::shared_ptr<PluginSeats> seats = std::make_shared<PluginSeats>();
    std::shared_ptr<WorkerShare> share = std::make_shared<WorkerShare>(seats);
    mutable std::mutex shareLock;
    std::thread worker;
    // The share of the thread in `worker`, which its halts wait on.
    std::shared_ptr<WorkerShare> workerShare;
    std::mutex workerLock;  // Start, Stop, Resume and the 251 join
    // A start or resume and a worker's end, in one order; taken under workerLock, never held while
    // a worker is waited for.
    std::mutex runningLock;
    std::atomic<bool> running{false};
    std::shared_ptr<std::function<void()>> workerEndHook;

  private:
    TelemetryModule& module;
};

}  // namespace zelko::plenar::agent
