#pragma once

// The telemetry module: turns module events into collector runs. Every event goes through Process,
// which guards against hung plug-ins and queues it; one worker thread then takes the items in
// order, matches collectors by their event keys, spreads and gates their runs and reports each
// outcome through the done and error callbacks. The module owns and wires its parts, each in a
// header of its own that says what it owns and which lock guards it: the queue (run_queue.h), the
// worker (telemetry_worker.h), the halts (halts.h), the kept-run store (kept_run_store.h) and the
// walks over it (kept_run_walks.h); ARCHITECTURE.md draws a run's road through them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "connectivity/connectivity_module.h"
#include "foundation/cryptography.h"
#include "foundation/event.h"
#include "foundation/event_queue.h"
#include "foundation/run_stop.h"
#include "foundation/scheduler.h"
#include "outside/plugin_manager/plugin_manager.h"
#include "telemetry/collector.h"
#include "telemetry/collector_table.h"
#include "telemetry/halts.h"
#include "telemetry/kept_run_store.h"
#include "telemetry/kept_run_walks.h"
#include "telemetry/kept_runs_sync.h"
#include "telemetry/resend_walk.h"
#include "telemetry/run_drops.h"
#include "telemetry/run_queue.h"
#include "telemetry/system_status_checker.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/telemetry_settings.h"
#include "telemetry/telemetry_worker.h"

namespace zelko::plenar::agent {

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
    using Environment = TelemetryEnvironment;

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
    // Cancels the SendPostponed task, stops as Stop does and lets the watch go.
    virtual ~TelemetryModule();
    TelemetryModule(const TelemetryModule&) = delete;
    TelemetryModule& operator=(const TelemetryModule&) = delete;

    // A module event from any thread. 251 suspends the worker and 252 resumes it as halts.h says.
    virtual void Process(const Event& event);
    void Start();
    // The stop keeps on disk what the worker had not done, then calls onKept; KeepForStop is its first
    // step, AwaitKeptRunsSynced waits for the syncs both left to run beside (as halts.h says).
    void Stop(const std::function<void()>& onKept = nullptr);
    void KeepForStop();
    static KeptRunsSync AwaitKeptRunsSynced(std::chrono::steady_clock::time_point deadline);
    // Whether runs the module took are only in memory: the worker's run in hand, or what a halt held.
    bool HoldsUnkeptRuns() const;
    void Resume();

    // The keys of the collectors' 240 and 245 events.
    EventKeySet GetWindowsEventSubscriptions() const;
    EventKeySet GetExtEventSubscriptions() const;
    // The calendar schedule types the collectors' 230 keys ask for.
    const std::set<uint32_t>& ScheduleTypes() const { return table.scheduleTypes; }
    const std::vector<CollectorPtr>& Collectors() const { return table.collectors; }
    // Collectors selected by exactly this key, and by any type of the code.
    std::vector<CollectorPtr> CollectorsForKey(const EventKey& key) const;
    std::vector<CollectorPtr> CollectorsForCode(uint32_t control) const;
    bool IsRunning() const { return runner.running; }
    // Tests: called by a worker at its end, once it has found it is still the current one and
    // before it says it no longer runs.
    void SetWorkerEndHook(std::function<void()> hook);
    // The collector's own values win; nested objects merge key by key; other values are replaced.
    static nlohmann::json MergeConfiguration(const nlohmann::json& defaults,
                                             const nlohmann::json& configuration);
    // (Re)creates the collectors-key watch.
    void SubscribeLowEndMachineToRegistry();
    // The switch is on: only 220 and 222 run.
    bool IsLowEndSwitchOn() const;
    // The runs kept on disk, as the walks and the halts use them (telemetry/kept_run_walks.h says what
    // each does). Never raise.
    bool SavePostponed(const CollectorPtr& collector, const TelemetryEvent& item, const std::string& reason,
                       const std::string& outcome = "");
    size_t SavePostponedRuns(const RunList& runs, const std::string& reason,
                             std::vector<std::filesystem::path>* paths = nullptr,
                             std::vector<std::filesystem::path>* unsynced = nullptr,
                             KeptRunStore::Kept as = KeptRunStore::Kept::Records);
    bool IsAnyPostponedCollectors() const;
    bool DeserializedAllPostponedCollectors(const TelemetryEvent& item, RunList& runList,
                                            std::optional<SaveOrder>* after = nullptr);
    void FinishReplay(const TelemetryEvent& item);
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
    void Initialize();
    // A run let go of, counted by collector and cause and said within seconds (telemetry/run_drops.h);
    // SayDropped says them now, as the stop does before it ends.
    void CountDropped(const std::string& collector, const std::string& cause, size_t count = 1,
                      std::shared_ptr<EventHold> hold = nullptr);
    void SayDropped();
    // The run's stop, this module's stop or a suspend: no collector run starts any more, and one
    // that such a halt ended or refused is kept, never reported as failed.
    bool Halting(const WorkerShare& share) const;
    // The module's stop or the run's: what a halt leaves is kept on disk, not held for a resume.
    bool Stopping() const;
    void StopCollectors();
    std::shared_ptr<WorkerShare> Share() const;
    void Report(const Error& result, const TelemetryEvent& item);
    void ReadSettings();  // telemetry/telemetry_settings.h
    // Ends the keeper and lets the watch go; the destructor's and a failed construction's last step.
    void CloseWatch();
    // Plans a pass of the write probes while a folder waits for one, and after each that leaves one.
    void PlanWriteProbe();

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
    // The collectors the document made, and which an event selects (telemetry/collector_table.h).
    CollectorTable table;
    // The worker's thread, its share and its loop (telemetry/telemetry_worker.h).
    TelemetryWorker runner{*this};
    // The run's stop as this module was made: heard before the stop can end or refuse a plug-in run.
    std::shared_ptr<foundation::StopToken> runStop = foundation::RunStop();
    TelemetrySettings settings;
    std::atomic<int64_t> lastRunTime{0};
    // The watch is replaced from its own failing thread: it is held here under a lock, and a
    // replaced watch is released on a thread of its own.
    std::shared_ptr<WatchHolder> watch;
    // Declared last but one: the scheduler goes before the queue.
    EventQueue<TelemetryEvent> queue;
    Scheduler scheduler{"-telemetry"};
    // The halts of the worker, with what they hold (telemetry/halts.h).
    TelemetryHalts halts{*this};
    std::atomic<bool> stopping{false};
    // The queue's counts and its spill, and the runs that wait in memory (telemetry/run_queue.h).
    TelemetryIntake intake{*this};
    // Runs dropped, not yet said. Held by a planned saying too, which may outlive the module.
    const std::shared_ptr<RunDrops> drops = std::make_shared<RunDrops>();
    // The runs kept on disk, and the sync group of every record written without a sync of its own.
    KeptRunStore store{cryptography, [this](std::chrono::milliseconds delay, std::function<void()> step) {
                           scheduler.In(std::chrono::duration_cast<Duration>(delay), std::move(step));
                       }};
    // The walks over the kept runs and their retries (telemetry/kept_run_walks.h).
    TelemetryWalks walks{*this};
    // A pass of the write probes is planned on the scheduler (telemetry/write_probes.h).
    std::atomic<bool> probePlanned{false};
};

}  // namespace zelko::plenar::agent
