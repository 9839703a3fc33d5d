#pragma once

// The walks that replay the runs kept on disk (telemetry/kept_run_store.h) on the telemetry worker:
// the postponed runs a pass (216) takes, the runs kept at a stop or held by a suspend that the entry
// into Processing (215) takes, and the runs of the queue that wait on disk past its bound. Each takes
// a batch of records at a time, oldest first, claims them in the store while their runs are under
// way, and runs them on the worker with their publishes side by side in a window.
//
// The walks are TelemetryWalks (kept_run_walks.cpp) and run on the worker alone; they take the
// store's replay lock to claim and settle records and the intake lock to read the spill's numbers.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/run_stop.h"
#include "foundation/task.h"
#include "outside/error/error.h"
#include "telemetry/kept_run_store.h"
#include "telemetry/publish_window.h"
#include "telemetry/resend_walk.h"
#include "telemetry/worker_share.h"

namespace zelko::plenar::agent {

// The module's face of the kept runs (TelemetryModule::SavePostponed and the rest), which the walks,
// the halts and the tests use:
// - Postponed runs: one small file per run in the Postponed folder, replayed by the module's own 216
//   (the SendPostponed task). None raises. SavePostponed is true when the file was written: whole,
//   under a name of its own, without a sync of its own; synced with its group (within about a
//   second, or by the stop), so a kill -9 costs none, a power cut at most the last group's.
//   `outcome`, when given, says in the failure's line what becomes of the run.
// - SavePostponedRuns saves many runs of the queue in the same files, without a sync each and with
//   one for all at the end; the number saved. The cap of the queue's runs on disk refuses the rest.
//   `paths`, when given, receives each run's file (empty for one not saved). The runs come from
//   memory, so they are named before the runs that wait on disk past the queue's bound: those came
//   after them. With `unsynced`, the files to sync are added there instead of synced. Kept::Batch
//   (the stop's keep) writes them all into one batch file, which the first walk of the next start
//   unpacks before it takes anything: a walk that finds a batch in its listing lists again after.
// - DeserializedAllPostponedCollectors takes the postponed runs to replay, at most a queue's bound
//   of them (one when spreading), oldest first and saved after `after` when given (which is moved
//   past those taken); true when more are left. Each record stays on disk, and is not taken again,
//   until FinishReplay is told its run is done (delivered, failed, or postponed anew).
// - ResendCollectorsData: the resend of the saved unsent data (ResendWalk), ended between records
//   once `halted` says so.

// The window of a walk's runs, active on the worker while it lives. Once the run's stop has come no
// publish of it starts any more (those in flight are answered within the stop's grace, and a
// suspend lets them go on); once a halt took the worker's share (the module may be gone then) what
// is in flight is settled without the module: the records of the runs the cloud took go, the
// others stay for the next start.
struct WalkWindow {
    WalkWindow(WorkerShare& share, std::shared_ptr<foundation::StopToken> stop)
        : window(
              kBacklogPublishWindow, [stop = std::move(stop)] { return stop->Cancelled(); },
              [&share] { return share.Taken(); }) {}
    PublishWindow window;
    PublishWindow::Scope scope{&window};
};

class TelemetryModule;

// The walks' part of the module, on its worker: the replays of 215 and 216, a window's runs settled,
// and the resend walk's retries (their state under ResendRetry::lock).
class TelemetryWalks {
  public:
    using Error = shared::error::Error;
    explicit TelemetryWalks(TelemetryModule& module) : module(module) {}
    TelemetryWalks(const TelemetryWalks&) = delete;
    TelemetryWalks& operator=(const TelemetryWalks&) = delete;

    // Makes the SendPostponed task unless there is one; true when it made it.
    bool EnsureSendPostponedTask();
    void CancelSendPostponedTask();

    // Adds the record's run when the collector entry that took it is still listed for its event;
    // otherwise removes the file.
    void TakePostponedRecord(const std::filesystem::path& path, const nlohmann::json& record,
                             RunList& runList);
    // Moves the runs kept at a stop, and those a suspend held when the agent ended without a resume,
    // into runList in the order their events came (the replay of 215): of the `limit` first records
    // after `after`, which is moved past them, as many as the queue's bound of bytes holds; true when
    // more are left.
    bool TakeRunsKeptAtStop(RunList& runList, size_t limit, std::optional<KeptOrder>& after);
    // Worker, at 215: the runs kept at a stop (or held by a suspend, or waiting past the queue's
    // bound when the agent ended), in their order, a batch at a time.
    void ReplayKeptRuns(const std::shared_ptr<TelemetryEvent>& item, bool& leave, WorkerShare& share);
    // Worker, at 216: the postponed runs, a batch at a time.
    void SendPostponedRuns(const std::shared_ptr<TelemetryEvent>& item, bool& leave, WorkerShare& share);
    // The run is neither done nor postponed anew (its save failed): its record stays on disk, for
    // the next SendPostponed pass to take again.
    void LeaveReplay(const TelemetryEvent& item);
    // A run that the halt left to the worker, past its plug-in when it came: a replayed run's record
    // goes once its data is sent or written anew; a run whose data could be neither sent nor kept is
    // kept as the stop keeps its queue. Touches nothing of the module, which the stop may end.
    static void SettleLeftRun(const CollectorPtr& collector, const TelemetryEvent& item, bool unsaved);
    // A run of a window, once its publishes are settled: its record goes (or stays when a failed
    // publish could not be kept for resend either, or the halt came before a publish) and its outcome
    // is reported.
    void SettleWindowedRun(const CollectorPtr& collector, const std::shared_ptr<TelemetryEvent>& item,
                           const Error& result, bool report, const PublishWindow::RunOutcome& outcome);
    // The same once the halt took the worker's share: nothing of the module is touched.
    static void SettleAbandonedRun(const TelemetryEvent& item, const PublishWindow::RunOutcome& outcome);
    // Plans the walk again after the retry's delay, or `now`.
    void PlanResendRetry(bool now);
    // Worker, at the module's own 215: the walk, planned again while the cloud refuses.
    void RetryResend(WorkerShare& share);

    // A resend walk that a refusal of the cloud's cut short, or a run that kept its data for resend
    // as its publish failed: the walk is tried again on the module's scheduler (the module's own 215,
    // of this event type, reported to no one), soon and then less often, and at once when a run's
    // publish goes through meanwhile, so a cloud that recovers gets the records without waiting for
    // the next entry into Processing.
    static constexpr uint32_t kResendRetry = ResendRetry::kEvent;
    ResendRetry resendRetry;
    std::atomic<bool> resendWaits{false};
    // The SendPostponed task: the module's own 216 on its scheduler while postponed runs wait.
    std::shared_ptr<Task> sendPostponedTask;
    std::mutex sendPostponedLock;

  private:
    TelemetryModule& module;
};

}  // namespace zelko::plenar::agent
