#pragma once

// The halts of the telemetry worker. A stop ends the worker within its bound and keeps on disk
// ("queued_" records of reason "stop", one sync for all) what the next start does not send again; a
// suspend (251) ends it within the same bound but holds every run it had, and every event queued
// until the resume (252), whose worker finishes each as its own item would have; what it holds is on
// disk as it is held. A run inside a plug-in that does not return is taken from its worker, which is
// left behind in it. The halts are the module's (telemetry_halt.cpp, telemetry_held.cpp): they take
// workerLock (start, stop, resume, the suspend's join), then heldLock or intakeLock, never the other
// way round, and never hold one while a worker is waited for.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "telemetry/telemetry_records.h"
#include "telemetry/worker_share.h"

namespace zelko::plenar::agent {

// How long a stop lets the executor of a plug-in run in progress end before it is killed, and how
// long it then waits for the worker before leaving it behind in a plug-in that does not return;
// less the time since the stop took the run, down to the least wait.
inline constexpr int64_t kStopPluginGraceMs = 250;
inline constexpr std::chrono::milliseconds kStopWorkerWait{400};
inline constexpr std::chrono::milliseconds kStopWorkerLeastWait{100};

enum class Halt { kStop, kSuspend };

// What a halt keeps of the runs it stopped. Nothing sends again what a suspend drops: it holds every
// run, of every event. A stop keeps for the next start what that start does not send again: not the
// stop requests and resume, the module's own resend and replay (sent again at the next start), the
// custom run (no registered collector to replay it) nor 220, which the service sends again until the
// required runs are done.
inline bool HaltKeeps(Halt halt, const TelemetryEvent& item) {
    if (halt == Halt::kSuspend) return true;
    if (item.IsStop) return false;
    switch (item.Type.dwControl) {
        case 205:
        case 215:
        case 216:
        case 220:
        case 250:
        case 251:
        case 252:
            return false;
        default:
            return true;
    }
}

// Whether a stop keeps the runs of the item.
inline bool KeepsAtStop(const TelemetryEvent& item) { return !item.Spilled && HaltKeeps(Halt::kStop, item); }

inline bool IsSuspendRequest(const TelemetryEvent& item) {
    return !item.IsStop && item.Type.dwControl == 251;
}

class TelemetryModule;

// The halts of the module's worker and what they hold. Owns the held work (under heldLock), the run
// KeepForStop took (under the module's workerLock) and the planned restarts of a worker that could not be
// started (under workerLock). Reaches the module's queue, worker and kept-run store through `module`.
//
// The module's face of the halts (TelemetryModule::Process, Stop, KeepForStop, AwaitKeptRunsSynced):
// - 251 jumps the queue and halts the worker within the stop's bound: a plug-in run in progress is
//   taken as a stop takes it, and every run the worker had not done, of every event, is held with the
//   queue; 252 starts a worker, without waiting for the old one, that finishes what was held first,
//   each as its own item would have (a required list reports done).
// - Stop ends the worker within a bound: a plug-in run in progress is asked to end (its executor
//   killed after a short grace) and, if it does not, left behind. The collector runs still queued,
//   those left of the event being worked on and the run the stop took from its plug-in are kept as
//   postponed runs (reason "stop"), replayed once the next start reaches Processing (215). onKept,
//   when given, is called once all of that is written, before any wait for a worker that is left
//   behind; its sync runs beside, as KeepForStop's does.
// - KeepForStop is the first step of a stop, from the stopping thread before anything of the stop
//   waits: the queue, and a plug-in run in progress with the rest of its item, are kept on disk at
//   once. A suspend that holds the worker meanwhile leaves that run to the Stop that follows, which
//   keeps the rest and waits for the worker; nothing is kept twice. The sync of what it wrote runs
//   beside the teardown, in a process of its own (a flush in flight would hold this process's end).
// - AwaitKeptRunsSynced waits, up to the deadline, for the syncs KeepForStop and Stop left to run
//   beside. Their files are written already: a process that ends first loses the files left only
//   with the power.
class TelemetryHalts {
  public:
    explicit TelemetryHalts(TelemetryModule& module) : module(module) {}
    TelemetryHalts(const TelemetryHalts&) = delete;
    TelemetryHalts& operator=(const TelemetryHalts&) = delete;

    // Starts a worker with the current share; the thread in `worker`, if any, is the one before,
    // still ending outside a plug-in, which the new one waits for. Called under workerLock and
    // runningLock. A thread that cannot be made is logged and leaves `running` false: the next
    // event or a planned retry starts the worker again.
    void StartWorker();
    // Plans one start of the worker, unless one is planned already.
    void ScheduleRestart();
    // Starts the worker that could not be started, unless a suspend or a stop came meanwhile;
    // `planned` when called by the planned start.
    void RestartWorker(bool planned = false);
    // Halts the worker's share (under workerLock) and takes its plug-in run in progress, if any;
    // `inHand`: its collector run in progress, whatever part of it the worker is in.
    TakenRun HaltWorker(bool inHand = false);
    // A stop's share of the two: no restart any more, the intake closed and the queue's runs.
    RunList TakeQueueForStop();
    // Under workerLock: the worker halted for the stop. A run an earlier step of the stop took and
    // kept is named again (without its work), so that the wait still asks it to end.
    TakenRun HaltForStop(bool inHand = false);
    // The end of a halted worker: the plug-in run taken is asked to end, a bounded wait, the
    // worker left behind when its plug-in does not return (`who` names the caller in the log).
    // False when the worker still runs outside a plug-in after the bound (a suspend leaves it to
    // end on its own).
    bool AwaitWorker(const TakenRun& taken, const char* who, bool untilEnded);
    // 251: halts the worker within the bound and holds what it had not done.
    void Suspend();
    // A worker that ended is gone: its share is made ready for the next one. A worker still running
    // (left behind in a plug-in, or ending outside one) keeps its share; the next gets a new one,
    // which the collectors' gates take once that next worker runs.
    void RenewShare();
    // The collectors' gates are this share's.
    void UseShare(const std::shared_ptr<WorkerShare>& current);
    // Worker: what a halt left of the item, held first for the resume (or the stop); on disk as it
    // is held when a suspend holds it.
    void Hold(HeldWork work);
    // What a suspend holds goes on disk as a stop would keep it (reason "suspend"), unless it is
    // there already: the runs the items select (their KeptFiles) and the runs of the list (each a
    // copy with its KeptFile). A record leaves the disk once its run is done (FinishReplay), so a
    // crash before then replays it at the next start, and a stop keeps no second copy.
    void KeepHeld(const std::vector<TelemetryEvent*>& items, RunList* runs);
    // A suspend: what waits in the queue, and what is queued until the resume, is held on disk.
    void KeepQueued();
    void HoldLeft(const std::shared_ptr<TelemetryEvent>& item, const RunList& runList, size_t from);
    // Worker: what it left at a halt is held, or at a stop kept on disk at once, so that no bound
    // of the stop that passes meanwhile loses it.
    void HoldOrKeep(HeldWork work);
    std::optional<HeldWork> PopHeld();
    // The runs of what was held that a stop keeps.
    RunList HeldRunsKeptAtStop();
    // The runs the queued items select, without the items a stop does not keep.
    RunList QueuedRuns(std::deque<TelemetryEvent> queued) const;
    // Saves the runs as postponed runs (reason "stop") and logs the count; with `unsynced`, the files
    // to sync are added there.
    void KeepAtStop(const RunList& runs, std::vector<std::filesystem::path>* unsynced = nullptr);
    static void SyncBesideTheStop(std::vector<std::filesystem::path> files);
    // The stop's last step: the drops and the repeated failures not said yet.
    void SayStopsCounts();

    // What halted workers did not do, in order: written by a worker before it ends (or by a halt
    // that took the worker's run). The stop keeps of it what it keeps; a resumed worker runs it
    // first, one item at a time, so that a halt can hold the rest again.
    mutable std::mutex heldLock;
    std::deque<HeldWork> held;
    // The plug-in run KeepForStop took, and when, under workerLock.
    CollectorPtr keptHolder;
    std::chrono::steady_clock::time_point keptAt{};
    // A worker should run but could not be started; cleared by a suspend and the stop.
    std::atomic<bool> restartPending{false};
    static constexpr std::chrono::seconds kFirstRestartDelay{1};
    static constexpr std::chrono::seconds kLastRestartDelay{60};
    std::chrono::seconds restartDelay = kFirstRestartDelay;
    // A planned start waits on the scheduler: the events' retries plan no other (under workerLock).
    bool restartPlanned = false;
    // A planned start holds it: the stop marks it gone, so none reaches a module that is going.
    struct RestartLife {
        std::mutex lock;
        bool gone = false;
    };
    const std::shared_ptr<RestartLife> restartLife = std::make_shared<RestartLife>();

  private:
    TelemetryModule& module;
};

}  // namespace zelko::plenar::agent
