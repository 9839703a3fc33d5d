#pragma once

// The telemetry module: turns module events into collector runs. Every event goes through Process,
// which guards against hung plug-ins and queues it; one worker thread then takes the items in
// order, matches collectors by their event keys, spreads and gates their runs and reports each
// outcome through the done and error callbacks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "connectivity/connectivity_module.h"
#include "foundation/cryptography.h"
#include "foundation/event.h"
#include "foundation/event_queue.h"
#include "foundation/run_stop.h"
#include "foundation/scheduler.h"
#include "foundation/task.h"
#include "outside/error/error.h"
#include "outside/plugin_manager/plugin_manager.h"
#include "telemetry/collector.h"
#include "telemetry/halts.h"
#include "telemetry/kept_run_store.h"
#include "telemetry/kept_run_walks.h"
#include "telemetry/kept_runs_sync.h"
#include "telemetry/publish_window.h"
#include "telemetry/resend_walk.h"
#include "telemetry/run_drops.h"
#include "telemetry/run_queue.h"
#include "telemetry/sync_group.h"
#include "telemetry/system_status_checker.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/telemetry_worker.h"
#include "telemetry/worker_share.h"

namespace zelko::plenar::agent {

class FeatureFinder;
class RegistryMonitor;

inline constexpr char kTelemetryConfigFileName[] = "telemetry-module-config.json";
inline constexpr char kCollectorsRegistryKey[] = "SOFTWARE\\Zelko\\Zelko Plenar Agent\\Collectors";
inline constexpr char kLowEndSwitchName[] = "Rvmqlp4hzwctxjn";

using EventKeySet = std::unordered_set<EventKey, EventKeyHash>;

class TelemetryModule {
  public:
    using Error = shared::error::Error;
    using DoneCallback = std::function<void(TelemetryEvent)>;
    using ErrorCallback = std::function<void(Error, TelemetryEvent)>;
    using PluginCallback = std::function<void()>;
    using CollectorPtr = std::shared_ptr<Collector>;
    using RunList = std::vector<std::pair<CollectorPtr, std::shared_ptr<TelemetryEvent>>>;
    using SaveOrder = agent::SaveOrder;
    using KeptOrder = agent::KeptOrder;

    // What the module reaches besides its arguments. The feature finder answers the collectors'
    // feature test (none: a collector that requires features is dropped); the factory makes the
    // configured collectors (none: real ones over the plug-in manager).
    struct Environment {
        std::shared_ptr<FeatureFinder> featureFinder;
        std::function<CollectorPtr(const nlohmann::json& entry)> makeCollector;
        std::function<CollectorPtr()> makeCustomCollector;
    };

    // Loads the configuration, builds the collectors and starts the worker. A document that is no
    // object counts as missing (the built-in one is used); a damaged setting gives its default; a
    // collector entry that cannot be read is skipped. Raises the plug-in manager's construction
    // error and whatever else fails; a failed construction leaves no thread and no watch.
    TelemetryModule(std::filesystem::path configPath, std::shared_ptr<ConnectivityModule> connectivity,
                    std::shared_ptr<shared::plugin::IPluginManager> pluginManager, DoneCallback onDone,
                    ErrorCallback onError, PluginCallback onPluginStart, PluginCallback onPluginFinish,
                    std::shared_ptr<SystemStatusChecker> statusChecker,
                    std::shared_ptr<crypto::Cryptography> cryptography, bool publishByHttp,
                    bool restrictedCollectors, Environment environment = {});
    // Cancels the SendPostponed task, stops the worker, keeps the runs still queued and lets the
    // watch go.
    virtual ~TelemetryModule();
    TelemetryModule(const TelemetryModule&) = delete;
    TelemetryModule& operator=(const TelemetryModule&) = delete;

    // A module event from any thread. 251 jumps the queue and halts the worker within the stop's
    // bound: a plug-in run in progress is taken as a stop takes it, and every run the worker had not
    // done, of every event, is held with the queue; 252 starts a worker, without waiting for the old
    // one, that finishes what was held first, each as its own item would have (a required list
    // reports done).
    virtual void Process(const Event& event);
    void Start();
    // Ends the worker within a bound: a plug-in run in progress is asked to end (its executor killed
    // after a short grace) and, if it does not, left behind. The collector runs still queued, those
    // left of the event being worked on and the run the stop took from its plug-in are kept as
    // postponed runs (reason "stop"), replayed once the next start reaches Processing (215).
    // onKept, when given, is called once all of that is written, before any wait for a worker that
    // is left behind; its sync runs beside, as KeepForStop's does.
    void Stop(const std::function<void()>& onKept = nullptr);
    // The first step of a stop, from the stopping thread before anything of the stop waits: the
    // queue, and a plug-in run in progress with the rest of its item, are kept on disk at once. A
    // suspend that holds the worker meanwhile leaves that run to the Stop that follows, which keeps
    // the rest and waits for the worker; nothing is kept twice. The sync of what it wrote runs
    // beside the teardown, in a process of its own (a flush in flight would hold this process's
    // end): AwaitKeptRunsSynced waits for it, up to its bound, before the process ends.
    void KeepForStop();
    // Waits, up to the deadline, for the syncs KeepForStop and Stop left to run beside. Their files are
    // written already: a process that ends first loses the files left only with the power.
    static KeptRunsSync AwaitKeptRunsSynced(std::chrono::steady_clock::time_point deadline);
    // Whether runs the module took are still only in memory: the worker's run in hand, or what a
    // halt held, not yet on disk.
    bool HoldsUnkeptRuns() const;
    void Resume();

    // The keys of the collectors' 240 and 245 events.
    EventKeySet GetWindowsEventSubscriptions() const;
    EventKeySet GetExtEventSubscriptions() const;
    // The calendar schedule types the collectors' 230 keys ask for.
    const std::set<uint32_t>& ScheduleTypes() const { return scheduleTypes; }
    const std::vector<CollectorPtr>& Collectors() const { return collectors; }
    // Collectors selected by exactly this key, and by any type of the code.
    std::vector<CollectorPtr> CollectorsForKey(const EventKey& key) const;
    std::vector<CollectorPtr> CollectorsForCode(uint32_t control) const;
    bool IsRunning() const { return runner.running; }
    // Tests: called by a worker at its end, once it has found it is still the current one and
    // before it says it no longer runs.
    void SetWorkerEndHook(std::function<void()> hook) {
        std::atomic_store(&runner.workerEndHook, std::make_shared<std::function<void()>>(std::move(hook)));
    }

    // The collector's own values win; nested objects merge key by key; other values are replaced.
    static nlohmann::json MergeConfiguration(const nlohmann::json& defaults,
                                             const nlohmann::json& configuration);

    // (Re)creates the collectors-key watch.
    void SubscribeLowEndMachineToRegistry();
    // The switch is on: only 220 and 222 run.
    bool IsLowEndSwitchOn() const;

    // Postponed runs: one small file per run in the Postponed folder, replayed by the module's own
    // 216 (the SendPostponed task). Never raise. SavePostponed is true when the file was written:
    // whole, under a name of its own, without a sync of its own; synced with its group (within about
    // a second, or by the stop), so a kill -9 costs none, a power cut at most the last group's.
    // `outcome`, when given, says in the failure's line what becomes of the run.
    bool SavePostponed(const CollectorPtr& collector, const TelemetryEvent& item, const std::string& reason,
                       const std::string& outcome = "");
    // Saves many runs of the queue in the same files, without a sync each and with one for all at
    // the end; the number saved. The cap of the queue's runs on disk refuses the rest. `paths`, when
    // given, receives each run's file (empty for one not saved). The runs come from memory, so they
    // are named before the runs that wait on disk past the queue's bound: those came after them.
    // With `unsynced`, the files to sync are added there instead of synced.
    size_t SavePostponedRuns(const RunList& runs, const std::string& reason,
                             std::vector<std::filesystem::path>* paths = nullptr,
                             std::vector<std::filesystem::path>* unsynced = nullptr);
    bool IsAnyPostponedCollectors() const;
    // Takes the postponed runs to replay, at most a queue's bound of them (one when spreading),
    // oldest first and saved after `after` when given (which is moved past those taken); true when
    // more are left. Each record stays on disk, and is not taken again, until FinishReplay is told
    // its run is done (delivered, failed, or postponed anew).
    bool DeserializedAllPostponedCollectors(const TelemetryEvent& item, RunList& runList,
                                            std::optional<SaveOrder>* after = nullptr);
    void FinishReplay(const TelemetryEvent& item);
    // Resend of the saved unsent data (ResendWalk), ended between records once `halted` says so.
    Error ResendCollectorsData(const std::function<bool()>& halted = nullptr);

    // The postponed runs on disk as (collector, reason), oldest first (tests and diagnostics).
    static std::vector<std::pair<std::string, std::string>> PostponedRuns();
    bool HasSendPostponedTask();

  protected:
    // An event sink without collectors, worker or watch, for tests of the senders.
    TelemetryModule() = default;

  private:
    friend class TelemetryHalts;
    friend class TelemetryIntake;
    friend class TelemetryWalks;
    friend class TelemetryWorker;
    struct WatchHolder;
    using PluginSeats = agent::PluginSeats;
    using WorkerShare = agent::WorkerShare;
    using HeldWork = agent::HeldWork;
    using TakenRun = agent::TakenRun;

    void Initialize();
    // A run let go of, by its collector and why ("cpu", "game" or "time": its postponed record could not
    // be written; "resend": its data could be neither sent nor kept; "queue": past the queue's bound, it
    // could not be written to wait on disk; "stop": the stop could not write it). Said within seconds.
    // `hold`: the run's record, told safe once the drop is said.
    void CountDropped(const std::string& collector, const std::string& cause, size_t count = 1,
                      std::shared_ptr<EventHold> hold = nullptr);
    // Says the runs dropped since the last call, a line per cause with each collector's count; the stop
    // calls it before it ends.
    void SayDropped();
    // The run's stop, this module's stop or a suspend: no collector run starts any more, and one
    // that such a halt ended or refused is kept, never reported as failed.
    bool Halting(const WorkerShare& share) const;
    // The module's stop or the run's: what a halt leaves is kept on disk, not held for a resume.
    bool Stopping() const;
    void StopCollectors();
    std::shared_ptr<WorkerShare> Share() const;
    // The collectors an item selects, by its exact key and then by its code.
    void MatchCollectors(const std::shared_ptr<TelemetryEvent>& item, RunList& runList, bool log) const;
    void Report(const Error& result, const TelemetryEvent& item);
    // Makes the SendPostponed task unless there is one; true when it made it.
    bool EnsureSendPostponedTask();
    void CancelSendPostponedTask();
    // Reads the settings of the document once; a damaged value gives its default.
    void ReadSettings();
    // Ends the keeper and lets the watch go; the destructor's and a failed construction's last step.
    void CloseWatch();

    std::filesystem::path configPath;
    std::shared_ptr<ConnectivityModule> connectivity;
    DoneCallback onDone;
    ErrorCallback onError;
    PluginCallback onPluginStart;
    PluginCallback onPluginFinish;
    std::shared_ptr<SystemStatusChecker> statusChecker;
    std::shared_ptr<crypto::Cryptography> cryptography;
    bool publishByHttp = true;
    bool restrictedCollectors = false;
    Environment environment;
    ResendWalk resend{connectivity, publishByHttp, cryptography};

    nlohmann::json config;
    std::shared_ptr<shared::plugin::IPluginManager> pluginManager;
    std::vector<CollectorPtr> collectors;
    std::unordered_map<EventKey, std::vector<CollectorPtr>, EventKeyHash> byKey;
    std::map<uint32_t, std::vector<CollectorPtr>> byCode;
    std::set<uint32_t> scheduleTypes;
    CollectorPtr customCollector;

    // What the worker shares with Stop and the hang guard; the worker's thread holds it too. A
    // worker left behind keeps its own; the next worker gets a new one.
    std::shared_ptr<PluginSeats> seats = std::make_shared<PluginSeats>();
    std::shared_ptr<WorkerShare> share = std::make_shared<WorkerShare>(seats);
    mutable std::mutex shareLock;
    // The run's stop as this module was made: heard as soon as it is triggered, before the stop
    // can end or refuse a plug-in run.
    std::shared_ptr<foundation::StopToken> runStop = foundation::RunStop();

    bool spreadCollectors = false;
    int64_t spreadIntervalSeconds = 300;
    std::atomic<int64_t> lastRunTime{0};
    int32_t postponedPreferSystem = 0;
    int32_t maxHangTimeMinutes = 60;
    int64_t maxQueueSize = 1000;
    int64_t waitOnStopMs = 15000;
    bool skipGameCheck = false;
    bool skipCpuCheck = false;
    int64_t idleThreshold = 40;

    // The watch is replaced from its own failing thread: it is held here under a lock, and a
    // replaced watch is released on a thread of its own.
    std::shared_ptr<WatchHolder> watch;

    // Declared last but one: the scheduler goes before the queue.
    EventQueue<TelemetryEvent> queue;
    Scheduler scheduler{"-telemetry"};
    std::shared_ptr<Task> sendPostponedTask;
    std::mutex sendPostponedLock;

    // The halts of the worker, with what they hold (telemetry/halts.h).
    TelemetryHalts halts{*this};
    // The worker's thread and its loop (telemetry/telemetry_worker.h).
    TelemetryWorker runner{*this};

    std::atomic<bool> stopping{false};
    // The queue's counts and its spill, and the runs that wait in memory (telemetry/run_queue.h).
    TelemetryIntake intake{*this};
    // Runs dropped, not yet said. Held by a planned saying too, which may outlive the module.
    const std::shared_ptr<RunDrops> drops = std::make_shared<RunDrops>();
    // Drops are said this soon after the first of them, so a kill soon after finds them counted and a
    // flood says them once in that time.
    static constexpr std::chrono::milliseconds kDropSayingDelay{1000};
    // How often a folder a write could not go into is looked at again: the repeat interval, within these.
    static constexpr std::chrono::milliseconds kWriteProbeLeast{100};
    static constexpr std::chrono::milliseconds kWriteProbeMost{5000};
    // The runs kept on disk, and the sync group of every record written without a sync of its own.
    KeptRunStore store{cryptography, [this](std::chrono::milliseconds delay, std::function<void()> step) {
                           scheduler.In(std::chrono::duration_cast<Duration>(delay), std::move(step));
                       }};
    // A resend walk that a refusal of the cloud's cut short, or a run that kept its data for resend
    // as its publish failed: the walk is tried again on the module's scheduler (the module's own 215,
    // of this event type, reported to no one), soon and then less often, and at once when a run's
    // publish goes through meanwhile, so a cloud that recovers gets the records without waiting for
    // the next entry into Processing.
    static constexpr uint32_t kResendRetry = ResendRetry::kEvent;
    // The walks over the kept runs and their retries (telemetry/kept_run_walks.h).
    TelemetryWalks walks{*this};
    // A pass of the write probes is planned on the scheduler (telemetry/write_probes.h).
    std::atomic<bool> probePlanned{false};
    // Plans a pass of the write probes while a folder waits for one, and again after each pass
    // that leaves one waiting.
    void PlanWriteProbe();
};

}  // namespace zelko::plenar::agent
