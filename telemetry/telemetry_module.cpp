#include "telemetry/telemetry_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "config/registry_monitor.h"
#include "features/feature_finder.h"
#include "foundation/default_configs.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/run_stop.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "telemetry/publish_window.h"
#include "telemetry/write_probes.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kDefaultPluginsFolder[] = "%programdata%/Zelko/Telemetry/collectors";

// A run neither sent nor kept for resend, a repeated failure for each outcome of the run.
constexpr char kResendUnkeptKey[] = "TelemetryModule resend unkept: ";

bool NeverSpread(uint32_t code) { return code == 210 || code == 222 || code == 240 || code == 245; }

// A run that a stop or a suspend ended in its plug-in, or refused at its door, fails before it has
// sent anything; later failures have kept what they could not send in a resend record.
bool EndedBeforeSending(const shared::error::Error& result) {
    if (result.type() != kCollectorErrorType) return false;
    switch (static_cast<CollectorErrorEnum>(result.code())) {
        case CollectorErrorEnum::RunFailed:
        case CollectorErrorEnum::PluginNotFound:
        case CollectorErrorEnum::PluginNotLoaded:
        case CollectorErrorEnum::ExecutionFailed:
        case CollectorErrorEnum::NoOutput:
            return true;
        default:
            return false;
    }
}

// Takes `by` off the count, down to zero at most: an item pushed back to the queue's front was
// never counted.
void Lower(std::atomic<size_t>& count, size_t by) {
    size_t now = count.load();
    while (!count.compare_exchange_weak(now, now - std::min(now, by))) {
    }
}

fs::path ResolveFolder(const std::string& text) {
    const fs::path expanded(Utils::ExpandEnvironment(text));
    if (expanded.is_absolute()) return expanded;
    return Utils::GetExecutableDirectory() / expanded.relative_path();
}

const char* LoggerSeverityName() {
    const auto* logger = logging::get<0>();
    if (logger == nullptr) return "VERB";
    const auto severity = logger->getMaxSeverity();
    if (severity == logging::none) return "NONE";
    return logging::SeverityToString(severity);
}

// How a skipped entry is named in the log: its name when it has a text one, else its start.
std::string EntryName(const json& entry) {
    if (entry.is_object()) {
        if (const auto name = entry.find("name"); name != entry.end() && name->is_string()) {
            return "collector " + name->get<std::string>();
        }
    }
    std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    return "collector entry " + text;
}

// The digest of each entry's own settings: the entry as it would be built without defaults, so that
// a change of "configuration_default" moves no collector's identity (and an entry of a document
// without defaults keeps the digest it always had).
std::vector<std::string> OwnEntryDigests(const json& entries) {
    std::vector<std::string> digests;
    for (json entry : entries) {
        if (entry.is_object()) {
            entry["configuration"] =
                TelemetryModule::MergeConfiguration(json(), entry.value("configuration", json()));
        }
        digests.push_back(crypto::Sha256Hex(entry.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    return digests;
}

void SetEntryIdentity(Collector& collector, const json& entries, const std::vector<std::string>& digests,
                      int64_t place) {
    collector.entryPlace = place;
    collector.entryDigest = digests[place];
    collector.pluginDigests.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        const json& entry = entries[i];
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() ||
            name->get_ref<const std::string&>() != collector.name) {
            continue;
        }
        if (static_cast<int64_t>(i) == place)
            collector.pluginPlace = static_cast<int64_t>(collector.pluginDigests.size());
        collector.pluginDigests.push_back(digests[i]);
    }
}

}  // namespace

// The collectors-key watch, and a keeper thread that replaces a failed watch: the failure is
// reported on the watch's own thread, whose monitor cannot be released there.
struct TelemetryModule::WatchHolder {
    mutable std::mutex lock;
    std::condition_variable wake;
    std::shared_ptr<RegistryMonitor> monitor;
    bool failed = false;
    bool closing = false;
    std::thread keeper;
};

void TelemetryModule::ReadSettings() {
    constexpr std::string_view doc = kTelemetryConfigFileName;
    spreadCollectors = Settings::Bool(config, doc, "spread_collectors", false);
    // The forget interval of the postponed store multiplies this by up to 120,960: a week keeps it in range.
    spreadIntervalSeconds = Settings::Int(config, doc, "spread_collectors_interval_sec", 300, 1, 7 * 24 * 3600);
    maxHangTimeMinutes =
        static_cast<int32_t>(Settings::Int(config, doc, "max_hang_time_min", 60, 1, 366 * 24 * 60));
    maxQueueSize = Settings::Int(config, doc, "max_queue_size", 1000, 0, 1'000'000'000);
    // A stop waits this long per plug-in: bounded so a suspend is never held for long.
    waitOnStopMs = Settings::Int(config, doc, "wait_on_stop_ms", 15000, 0, 300'000);
    skipGameCheck = Settings::Bool(config, doc, "skip_game_check", false);
    skipCpuCheck = Settings::Bool(config, doc, "skip_cpu_check", false);
    idleThreshold = Settings::Int(config, doc, "idle_thresh", 40, 0, 100);
}

TelemetryModule::TelemetryModule(fs::path path, std::shared_ptr<ConnectivityModule> connectivity_,
                                 std::shared_ptr<shared::plugin::IPluginManager> manager, DoneCallback done,
                                 ErrorCallback error, PluginCallback pluginStart, PluginCallback pluginFinish,
                                 std::shared_ptr<SystemStatusChecker> checker,
                                 std::shared_ptr<crypto::Cryptography> crypto, bool byHttp, bool restricted,
                                 Environment env)
    : configPath(std::move(path)),
      connectivity(std::move(connectivity_)),
      onDone(std::move(done)),
      onError(std::move(error)),
      onPluginStart(std::move(pluginStart)),
      onPluginFinish(std::move(pluginFinish)),
      statusChecker(std::move(checker)),
      cryptography(std::move(crypto)),
      publishByHttp(byHttp),
      restrictedCollectors(restricted),
      environment(std::move(env)),
      watch(std::make_shared<WatchHolder>()) {
    LOG_INFO << "TelemetryModule is starting with config path: " << configPath.string();
    config = Utils::LoadConfigFile(configPath);
    if (!config.is_object()) {
        LOG_WARNING << kTelemetryConfigFileName << " is not a JSON object; using the built-in document";
        const std::string* builtIn =
            FindDefaultConfig(DefaultConfigs(), kTelemetryConfigFileName, ConfigVariant::Standard);
        config = builtIn ? json::parse(*builtIn, nullptr, false) : json::object();
        if (!config.is_object()) config = json::object();
    }
    ReadSettings();

    const fs::path pluginsFolder = ResolveFolder(
        Settings::String(config, kTelemetryConfigFileName, "pluginsFolder", kDefaultPluginsFolder));
    if (manager) {
        pluginManager = std::move(manager);
    } else {
        LOG_INFO << "Loading Collectors from Path=\"" << pluginsFolder.string() << "\"";
        pluginManager = std::make_shared<shared::plugin::PluginManager>(pluginsFolder.string().c_str(),
                                                                        LoggerSeverityName());
        if (Settings::Has(config, "inMemPluginsFolder")) {
            const fs::path inMemory =
                ResolveFolder(Settings::String(config, kTelemetryConfigFileName, "inMemPluginsFolder", ""));
            pluginManager->InitializeInMemoryPlugins(inMemory.string().c_str());
        }
    }
    if (Error failure = pluginManager->GetError()) throw failure;

    customCollector = environment.makeCustomCollector
                          ? environment.makeCustomCollector()
                          : std::make_shared<Collector>(connectivity, pluginManager, onPluginStart,
                                                        onPluginFinish, cryptography, publishByHttp);
    if (customCollector) {
        customCollector->runGate = share;
        customCollector->syncGroup = unsyncedRecords;
    }
    watch->keeper = std::thread([this, holder = watch] {
        std::unique_lock lock(holder->lock);
        while (true) {
            holder->wake.wait(lock, [&] { return holder->failed || holder->closing; });
            if (holder->closing) return;
            // A failed watch reports once and ends; a new one after 5 seconds.
            if (holder->wake.wait_for(lock, std::chrono::seconds(5), [&] { return holder->closing; })) return;
            holder->failed = false;
            lock.unlock();
            SubscribeLowEndMachineToRegistry();
            lock.lock();
        }
    });
    try {
        SubscribeLowEndMachineToRegistry();
        Initialize();
    } catch (...) {
        // The keeper holds this object and the watch calls into it: neither may outlive a failed construction.
        {
            std::lock_guard lock(sendPostponedLock);
            sendPostponedTask.reset();
        }
        stopping = true;
        Stop();
        CloseWatch();
        throw;
    }
}

void TelemetryModule::CloseWatch() {
    if (!watch) return;
    std::shared_ptr<RegistryMonitor> monitor;
    {
        std::lock_guard lock(watch->lock);
        watch->closing = true;
        monitor = std::move(watch->monitor);
    }
    watch->wake.notify_all();
    if (watch->keeper.joinable()) watch->keeper.join();
    monitor.reset();
}

TelemetryModule::~TelemetryModule() {
    {
        std::lock_guard lock(sendPostponedLock);
        sendPostponedTask.reset();
    }
    LOG_DEBUG << "SendPostponed Task canceled in destructor.";
    stopping = true;
    Stop();
    byKey.clear();
    byCode.clear();
    LOG_DEBUG << "TelemetryModule::~TelemetryModule exiting";
    CloseWatch();
}

void TelemetryModule::SubscribeLowEndMachineToRegistry() {
    std::weak_ptr<WatchHolder> weak = watch;
    std::shared_ptr<RegistryMonitor> monitor;
    try {
        monitor = std::make_shared<RegistryMonitor>(
            kCollectorsRegistryKey, std::vector<std::pair<std::string, std::string>>{{kLowEndSwitchName, ""}},
            nullptr, [weak](const Error& failure) {
                LOG_WARNING << "TelemetryModule: collectors key watch failed: " << failure.what();
                if (auto holder = weak.lock()) {
                    std::lock_guard lock(holder->lock);
                    if (holder->closing) return;
                    holder->failed = true;
                    holder->wake.notify_all();
                }
            });
    } catch (const std::exception& e) {
        LOG_WARNING << "TelemetryModule: collectors key watch not made: " << e.what();
        std::lock_guard lock(watch->lock);
        if (!watch->closing) {
            watch->failed = true;
            watch->wake.notify_all();
        }
        return;
    }
    std::shared_ptr<RegistryMonitor> old;
    {
        std::lock_guard lock(watch->lock);
        if (watch->closing) return;  // released below, never kept during destruction
        old = std::exchange(watch->monitor, monitor);
    }
    // Released here, on the keeper or the constructing thread, never on its own thread.
    old.reset();
}

bool TelemetryModule::IsLowEndSwitchOn() const {
    if (!watch) return false;
    std::shared_ptr<RegistryMonitor> monitor;
    {
        std::lock_guard lock(watch->lock);
        monitor = watch->monitor;
    }
    return monitor && monitor->GetValue(kLowEndSwitchName) == "1";
}

json TelemetryModule::MergeConfiguration(const json& defaults, const json& configuration) {
    json result = defaults.is_object() ? defaults : json::object();
    if (!configuration.is_object()) return result;
    for (const auto& [key, value] : configuration.items()) {
        auto found = result.find(key);
        if (found != result.end() && found->is_object() && value.is_object()) {
            *found = MergeConfiguration(*found, value);
        } else {
            result[key] = value;
        }
    }
    return result;
}

void TelemetryModule::Initialize() {
    if (stopping) return;
    const json defaults = Settings::Has(config, "configuration_default")
                              ? Settings::Object(config, kTelemetryConfigFileName, "configuration_default")
                              : json();
    if (const json entries = Settings::Array(config, kTelemetryConfigFileName, "collectors"); !entries.empty()) {
        const std::vector<std::string> digests = OwnEntryDigests(entries);
        int64_t place = -1;
        for (json entry : entries) {
            ++place;
            try {
                const json own = entry.is_object() ? entry.value("configuration", json()) : json();
                if (entry.is_object()) entry["configuration"] = MergeConfiguration(defaults, own);
                CollectorPtr collector =
                    environment.makeCollector
                        ? environment.makeCollector(entry)
                        : std::make_shared<Collector>(entry, connectivity, pluginManager, onPluginStart,
                                                      onPluginFinish, cryptography, publishByHttp);
                if (!collector->requiredFeatureBytes.empty()) {
                    bool found = false;
                    if (environment.featureFinder) {
                        for (const auto& feature : collector->requiredFeatureBytes) {
                            if (!environment.featureFinder->GetFeaturesByName(feature).empty()) {
                                found = true;
                                break;
                            }
                        }
                    }
                    if (!found) {
                        std::string names;
                        for (const auto& feature : collector->requiredFeatureBytes) names += " " + feature;
                        LOG_INFO << "Collector Name:\"" << collector->name
                                 << "\" skipped due to non supported feature bytes: " << names;
                        continue;
                    }
                }
                if (restrictedCollectors) {
                    bool needed = false;
                    for (const auto& key : collector->events) {
                        if (key.dwControl == 220 || key.dwChannel == 210) needed = true;
                    }
                    if (!needed) {
                        LOG_INFO << "Collector Name:\"" << collector->name
                                 << "\" is not required on start or post corvane event, skipping";
                        continue;
                    }
                }
                SetEntryIdentity(*collector, entries, digests, place);
                collector->runGate = share;
                collector->syncGroup = unsyncedRecords;
                collectors.push_back(collector);
                if (collector->IsLoaded()) {
                    LOG_INFO << "Collector Name:\"" << collector->name << "\" Loaded successfully";
                } else {
                    LOG_WARNING << "Collector Name:\"" << collector->name << "\" Failed to load";
                }
                for (const auto& key : collector->events) {
                    if (key.dwControl == 230) scheduleTypes.insert(key.dwEventType);
                    if (key.dwEventType == kAnyEventType) {
                        byCode[key.dwControl].push_back(collector);
                    } else {
                        byKey[key].push_back(collector);
                    }
                }
            } catch (const std::logic_error& e) {
                LOG_WARNING << "Bad collector, skipping " << e.what();
            } catch (const json::exception& e) {
                // A mistyped "name", "version" or "runs_in_parallel" of one entry: the others still run.
                LOG_WARNING << "Bad collector, skipping " << EntryName(entry) << ": " << e.what();
            }
        }
    }
    if (IsAnyPostponedCollectors()) {
        LOG_DEBUG << "SendPostponed Task created on initialization.";
        EnsureSendPostponedTask();
    }
    Start();
}

bool TelemetryModule::EnsureSendPostponedTask() {
    std::lock_guard lock(sendPostponedLock);
    if (sendPostponedTask || stopping) return false;
    sendPostponedTask = std::make_shared<Task>(
        [this] {
            LOG_DEBUG << "SendPostponed Task sending event.";
            Process(Event(216, 0));
        },
        Duration(spreadIntervalSeconds * platform::kTicksPerSecond), true);
    scheduler.AddTask(sendPostponedTask);
    return true;
}

EventKeySet TelemetryModule::GetWindowsEventSubscriptions() const {
    EventKeySet keys;
    for (const auto& collector : collectors) {
        for (const auto& key : collector->events) {
            if (key.dwControl == 240) keys.insert(key);
        }
    }
    return keys;
}

EventKeySet TelemetryModule::GetExtEventSubscriptions() const {
    EventKeySet keys;
    for (const auto& collector : collectors) {
        for (const auto& key : collector->events) {
            if (key.dwControl == 245) keys.insert(key);
        }
    }
    return keys;
}

std::vector<TelemetryModule::CollectorPtr> TelemetryModule::CollectorsForKey(const EventKey& key) const {
    const auto found = byKey.find(key);
    return found == byKey.end() ? std::vector<CollectorPtr>{} : found->second;
}

std::vector<TelemetryModule::CollectorPtr> TelemetryModule::CollectorsForCode(uint32_t control) const {
    const auto found = byCode.find(control);
    return found == byCode.end() ? std::vector<CollectorPtr>{} : found->second;
}

// ---- intake ----

void TelemetryModule::Process(const Event& event) {
    // Neither run nor kept: its record is handed on again.
    const auto unkept = [&event] {
        if (event.hold) event.hold->Unkept();
    };
    if (stopping) return unkept();
    if (event.dwControl == 252) Resume();
    try {
        if (const CollectorPtr running = Share()->Running();
            running && running->IsHangingMoreThan(maxHangTimeMinutes) &&
            static_cast<int64_t>(queue.Size()) > maxQueueSize) {
            running->Stop(0, false);
        }
        if (customCollector && customCollector->IsHangingMoreThan(maxHangTimeMinutes)) {
            customCollector->Stop(0, false);
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "TelemetryModule::Process hang guard failed: " << e.what();
    }

    TelemetryEvent item = MakeQueuedEvent(event);
    if (event.dwControl != 251) {
        {
            std::lock_guard lock(intakeLock);
            // The stop has taken the queue already: an event now would be lost with it.
            if (stopping) return unkept();
            if (Spill(item)) return;
            if (suspended) KeepHeld({&item}, nullptr);
            const size_t runs = RunCount(item);
            // A record that makes no run is safe now, not once the worker reaches it.
            if (runs == 0) item.SysEvent.hold.reset();
            if (runs > 0 && KeepsAtStop(item)) SpillDropEnded();
            queuedRuns += runs;
            queuedBytes += EventBytes(item);
            queue.Push(item);
        }
        LOG_DEBUG << "Process Event enqueue: dwControl:" << item.Type.dwControl
                  << " eventId:" << item.Type.dwEventType;
        // A worker that could not be started is started again by the next event.
        if (restartPending) RestartWorker();
        return;
    }
    std::lock_guard lock(workerLock);
    // Not started again before the resume.
    restartPending = false;
    if (worker.joinable()) {
        // Wakes a worker that waits for an item; one that is between runs sees the halt first.
        queue.PushFront(item);
        Suspend();
    }
    KeepQueued();
}

// ---- worker ----

void TelemetryModule::StopCollectors() {
    if (const CollectorPtr running = Share()->Running()) running->Stop(waitOnStopMs, false);
    if (customCollector) customCollector->Stop(waitOnStopMs, false);
}

void TelemetryModule::Report(const Error& result, const TelemetryEvent& item) {
    // A 220's own report sums up its list: it says no publish went through, so it plans no walk.
    if (item.Type.dwControl != 215 && item.Type.dwControl != 220) {
        // A run that kept its data for resend as its publish failed; or one whose publish went through
        // while kept records wait for a cloud that refused them.
        if (result && result.type() == kCollectorErrorType &&
            result.code() == static_cast<int32_t>(CollectorErrorEnum::PublishFailed)) {
            PlanResendRetry(false);
        } else if (!result && resendWaits) {
            PlanResendRetry(true);
        }
    }
    if (result) {
        if (onError) onError(result, item);
    } else if (onDone) {
        onDone(item);
    }
}

void TelemetryModule::ProcessingLoopFunc(const std::shared_ptr<WorkerShare>& mine, std::thread prior) {
    WorkerShare& share = *mine;
    // One worker at a time: the one a suspend left ending outside its plug-in holds what it left first.
    if (prior.joinable()) prior.join();
    if (!Halting(share)) UseShare(mine);
    bool quiet = false;
    {
        std::lock_guard lock(heldLock);
        if (!held.empty() && !Halting(share)) {
            size_t count = 0;
            for (const auto& each : held) count += each.whole ? 1 : each.runs.size();
            LOG_INFO << "TelemetryModule runs " << count << " collector runs held at a suspend";
        }
    }
    while (!Halting(share)) {
        // What a halt held goes first, each as the item it came from would have run.
        std::optional<HeldWork> work = PopHeld();
        const std::shared_ptr<TelemetryEvent> item =
            work ? work->item : std::make_shared<TelemetryEvent>(queue.Pop());
        if (!work) {
            Lower(queuedRuns, RunCount(*item));
            Lower(queuedBytes, EventBytes(*item));
        }
        LOG_DEBUG << "EventProcessingLoop dwControl:" << item->Type.dwControl
                  << " eventID:" << item->Type.dwEventType;
        bool leave = false;
        try {
            if (work && !work->whole) {
                RunPairs(work->runs, item, leave, share);
            } else {
                ProcessItem(item, leave, share);
            }
        } catch (const std::exception& e) {
            if (share.Taken()) return;
            // One bad item must not end the module: report it and go on.
            LOG_ERROR << "TelemetryModule: processing of event " << item->Type.dwControl
                      << " failed: " << e.what();
            share.Begin(nullptr);
            if (onError) onError(Error(shared::error::ErrorCategory::EC_StdException, 1, e.what()), *item);
        } catch (...) {
            if (share.Taken()) return;
            LOG_ERROR << "TelemetryModule: processing of event " << item->Type.dwControl << " failed";
            share.Begin(nullptr);
            if (onError)
                onError(Error(shared::error::ErrorCategory::EC_Unknown, 1, "Unknown exception type."), *item);
        }
        // Taken by the halt: the module may be gone already.
        if (share.Taken()) return;
        if (item->Type.dwControl == 216) SayGated(share);
        PlanWriteProbe();
        if (leave) {
            quiet = Halting(share) && !item->IsStop && item->Type.dwControl != 251;
            break;
        }
    }
    {
        // A worker that a resume has replaced leaves the queue, the collectors and `running` to the
        // new one: the resume waits for this end, or this end sees it has been replaced.
        std::lock_guard order(runningLock);
        if (Share() == mine) {
            // A suspend's request that the halt let this worker leave before: answered as if taken.
            if (!Stopping() && queue.EraseIf(IsSuspendRequest) > 0) StopCollectors();
            if (const auto hook = std::atomic_load(&workerEndHook); hook && *hook) (*hook)();
            running = false;
        }
    }
    SayGated(share);
    if (!quiet) {
        LOG_INFO << "TelemetryModule ProcessingLoopFunc exiting...";
    }
}

void TelemetryModule::ProcessItem(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                  WorkerShare& share) {
    const uint32_t code = item->Type.dwControl;
    if (item->IsStop || code == 250 || code == 251) {
        // Decided first: whatever the stop calls do, a stop request ends the loop.
        leave = code != 250;
        StopCollectors();
        return;
    }
    if (Halting(share)) {
        // Taken as the halt came: held whole, which the stop keeps as it keeps the queue's.
        HoldOrKeep({item, {}, true});
        leave = true;
        return;
    }
    if (item->Spilled) {
        TakeUpSpill(item, leave, share);
        return;
    }
    if (code == 205) {
        RunCustom(item, leave, share);
        return;
    }

    RunList runList;
    if (code == 215 && item->Type.dwEventType == kResendRetry) {
        RetryResend(share);
        return;
    }
    if (code == 215) {
        const Error result = ResendCollectorsData([&share, this] { return Halting(share); });
        if (resendCut) PlanResendRetry(false);
        if (Halting(share)) {
            // The walk ended between records: those left stay on disk, walked again after a resume.
            HoldOrKeep({item, {}, true});
            leave = true;
            return;
        }
        Report(result, *item);
        // What the last stop kept, or a suspend held, goes out with the unsent data, not after a
        // spreading interval.
        ReplayKeptRuns(item, leave, share);
        return;
    } else if (code == 216) {
        SendPostponedRuns(item, leave, share);
        return;
    } else {
        MatchCollectors(item, runList, true);
        if (code != 220 && !NeverSpread(code) && spreadCollectors && !runList.empty()) {
            const int64_t now = platform::NowTicks();
            if (now - lastRunTime < spreadIntervalSeconds * platform::kTicksPerSecond ||
                IsAnyPostponedCollectors()) {
                // A run a suspend held is postponed anew before its record goes.
                for (const auto& [collector, pairItem] : runList) Postpone(collector, pairItem, "time");
                return;
            }
            for (size_t i = runList.size(); i > 1; --i)
                Postpone(runList[i - 1].first, runList[i - 1].second, "time");
            runList.resize(1);
        }
    }
    RunPairs(runList, item, leave, share);
}

void TelemetryModule::RunCustom(const std::shared_ptr<TelemetryEvent>& item, bool& leave, WorkerShare& share) {
    // Held here: a run taken by the stop may outlive the module.
    const CollectorPtr custom = customCollector;
    share.Begin(custom, nullptr, 0, item);
    const Error result = custom->Process(*item);
    if (share.Taken()) return;
    share.Begin(nullptr);
    if (share.TakeRefused() || (result && EndedBeforeSending(result) && Halting(share))) {
        LOG_INFO << "TelemetryModule: the run of plug-in " << custom->RunName() << " was ended by the "
                 << (Stopping() ? "stop" : "suspend; held for the resume");
        HoldOrKeep({item, {}, true});
        leave = true;
    }
}

void TelemetryModule::RunPairs(const RunList& runList, const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                               WorkerShare& share) {
    const uint32_t code = item->Type.dwControl;
    const bool lowEnd = IsLowEndSwitchOn();
    Error result;
    for (size_t i = 0; i < runList.size(); ++i) {
        // Named, not a structured binding: lambdas below capture them, which clang 14 refuses for bindings.
        const CollectorPtr& collector = runList[i].first;
        const std::shared_ptr<TelemetryEvent>& pairItem = runList[i].second;
        if (Halting(share)) {
            HoldLeft(item, runList, i);
            leave = true;
            return;
        }
        const uint32_t pairCode = pairItem->Type.dwControl;
        if (lowEnd && pairCode != 220 && pairCode != 222) {
            FinishReplay(*pairItem);
            continue;
        }
        share.Begin(collector, &runList, i, item);
        PublishWindow* window = PublishWindow::Active();
        if (window != nullptr) window->BeginRun();
        bool stop = false;
        const char* unsaved = nullptr;
        try {
            result = RunCollectorGated(collector, *pairItem, stop, unsaved, share);
        } catch (...) {
            // A throw (a thread or memory that could not be had) costs this run, not the rest of the list.
            if (share.Taken()) return;
            result = RunThrew(*collector, std::current_exception());
            // A required list stops at it, as at any failed run.
            stop = pairItem->Type.dwControl == 220;
        }
        // The halt keeps this run and the rest of the list; nothing of the module is touched. A run
        // past its plug-in then is still this worker's: its replayed record is settled.
        if (share.Taken()) {
            if (share.TookRest()) {
                if (window != nullptr && unsaved == nullptr) {
                    // Its publish may be in flight: settled with those before it, without the module.
                    window->Then({}, [pairItem, outcome = window->CurrentRun()] {
                        SettleAbandonedRun(*pairItem, *outcome);
                    });
                } else {
                    SettleLeftRun(collector, *pairItem, unsaved != nullptr);
                }
            }
            return;
        }
        share.Begin(nullptr);
        // Refused at the plug-in's door, or ended inside it, by a stop or a suspend: it did not
        // run, so it is kept with the rest of the list, never reported as failed.
        if (share.TakeRefused() || (result && EndedBeforeSending(result) && Halting(share))) {
            LOG_INFO << "TelemetryModule: the run of collector " << collector->name << " was ended by the "
                     << (Stopping() ? "stop" : "suspend") << "; kept with the queue";
            HoldLeft(item, runList, i);
            leave = true;
            return;
        }
        // Done: its replayed record goes at once, before anything else (a kill until then sends the
        // run again), and so before the report. One whose data could not be written anew (postponed
        // or kept for resend) stays, and a new one waits in memory.
        LOG_DEBUG << "Process collector " << collector->name << " dwControl " << pairCode
                  << (result ? " FAILED " + result.what() : std::string());
        // What a stop interrupts is no failure.
        const bool report = !stop && code != 220 && !(result && Halting(share));
        if (unsaved != nullptr) {
            KeepUnwritten(collector, pairItem, unsaved);
            if (report) Report(result, *pairItem);
        } else if (window != nullptr) {
            // Its publish may be in flight: its record goes, and its outcome is told, once it is settled.
            const auto outcome = window->CurrentRun();
            window->Then([this, collector, pairItem, result, report,
                          outcome] { SettleWindowedRun(collector, pairItem, result, report, *outcome); },
                         [pairItem, outcome] { SettleAbandonedRun(*pairItem, *outcome); });
        } else {
            FinishReplay(*pairItem);
            if (report) Report(result, *pairItem);
        }
        if (stop) break;
        const bool stopNext =
            queue.Inspect([](const TelemetryEvent* front, size_t) { return front && front->IsStop; });
        if (stopNext) {
            HoldLeft(item, runList, i + 1);
            break;
        }
    }
    if (code == 220) Report(result, *item);
}

void TelemetryModule::SettleWindowedRun(const CollectorPtr& collector, const std::shared_ptr<TelemetryEvent>& item,
                                        const Error& result, bool report, const PublishWindow::RunOutcome& outcome) {
    if (outcome.unsent) {
        // The halt came before its publish went: its record stays for the next start or pass, and
        // what a halt interrupts is no failure.
        std::lock_guard lock(replayLock);
        replaying.erase(item->KeptFile);
        return;
    }
    if (outcome.unkept) {
        KeepUnwritten(collector, item, "resend");
    } else {
        FinishReplay(*item);
    }
    if (report) Report(result ? result : outcome.failure, *item);
}

TelemetryModule::Error TelemetryModule::RunThrew(const Collector& collector, std::exception_ptr thrown) {
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        LOG_ERROR << "TelemetryModule: the run of collector " << collector.name << " failed: " << e.what();
        return Error(shared::error::ErrorCategory::EC_StdException, 1, e.what());
    } catch (...) {
        LOG_ERROR << "TelemetryModule: the run of collector " << collector.name << " failed";
        return Error(shared::error::ErrorCategory::EC_Unknown, 1, "Unknown exception type.");
    }
}

void TelemetryModule::MatchCollectors(const std::shared_ptr<TelemetryEvent>& item, RunList& runList,
                                      bool log) const {
    if (item->Spilled) return;
    const uint32_t code = item->Type.dwControl;
    // An item a suspend held on disk: each run has its own record.
    size_t matched = 0;
    const auto runOf = [&]() -> std::shared_ptr<TelemetryEvent> {
        const size_t at = matched++;
        if (item->KeptFiles.empty()) return item;
        auto own = std::make_shared<TelemetryEvent>(*item);
        own->KeptFiles.clear();
        if (at < item->KeptFiles.size()) own->KeptFile = item->KeptFiles[at];
        return own;
    };
    if (const auto found = byKey.find(item->Type); found != byKey.end()) {
        for (const auto& collector : found->second) {
            if (log) {
                LOG_DEBUG << "Collector " << collector->name << " to run by type  dwControl : " << code
                          << " eventID : " << item->Type.dwEventType;
            }
            runList.emplace_back(collector, runOf());
        }
    }
    if (const auto found = byCode.find(code); found != byCode.end()) {
        for (const auto& collector : found->second) {
            if (log) {
                LOG_DEBUG << "Collector " << collector->name << " to run by dwConrol : " << code
                          << " eventID : " << item->Type.dwEventType;
            }
            runList.emplace_back(collector, runOf());
        }
    }
}

namespace {
std::string_view WhyGated(const std::string& gate) {
    return gate == "game" ? "a full-screen application runs" : "CPU usage consistently high";
}
}  // namespace

void TelemetryModule::SayGated(WorkerShare& share) {
    for (const auto& [gate, count] : share.gated) {
        const std::string_view why = WhyGated(gate);
        LOG_INFO << "TelemetryModule held back " << count
                 << (count == 1 ? " collector run" : " collector runs") << " at its gate (" << gate
                 << "): " << why;
    }
    share.gated.clear();
}

TelemetryModule::Error TelemetryModule::RunCollectorGated(const CollectorPtr& collector,
                                                          const TelemetryEvent& item, bool& stop,
                                                          const char*& unsaved, WorkerShare& share) {
    stop = false;
    unsaved = nullptr;
    const uint32_t code = item.Type.dwControl;
    if (code != 220) {
        const char* gate = nullptr;
        if (!skipGameCheck && statusChecker && statusChecker->IsFullScreenD3DRunning()) {
            gate = "game";
        } else if (const double threshold = code == 222 ? static_cast<double>(idleThreshold) : -1.0;
                   !skipCpuCheck && statusChecker && statusChecker->IsCpuUsageConsistentlyHigh(threshold)) {
            gate = "cpu";
        }
        if (gate != nullptr) {
            // Said when the gate begins to hold runs, not for each: the count comes with the next pass.
            if (share.holding != gate) {
                share.holding = gate;
                LOG_INFO << "TelemetryModule: collector runs wait at its gate (" << gate << "): " << WhyGated(gate)
                         << "; each is kept in Postponed and tried again every " << spreadIntervalSeconds
                         << " s until the gate lets it through";
            }
            ++share.gated[gate];
            if (!SavePostponed(collector, item, gate, UnwrittenOutcome(item))) unsaved = gate;
            return {};
        }
    }
    share.holding.clear();
    {
        std::lock_guard lock(share.lock);
        share.inRun = true;
    }
    Error result = collector->Process(item);
    // Neither sent nor kept for resend: the record it was replayed from, or the run in memory, is all
    // that is left of it. Read before the halt's test: a halt that took only the rest leaves it here.
    if (collector->LastRunUnkept()) {
        unsaved = "resend";
    } else if (!result) {
        SayFailuresEnded(kResendUnkeptKey, "TelemetryModule: collector runs are sent or kept for resend again");
    }
    {
        std::lock_guard lock(share.lock);
        share.inRun = false;
        // Taken meanwhile: the module may be gone.
        if (share.taken) return result;
    }
    lastRunTime = platform::NowTicks();
    if (code == 220 && result.type() == kCollectorErrorType) stop = true;
    return result;
}

void TelemetryModule::Postpone(const CollectorPtr& collector, const std::shared_ptr<TelemetryEvent>& item,
                               const char* reason) {
    if (SavePostponed(collector, *item, reason, UnwrittenOutcome(*item))) {
        FinishReplay(*item);
    } else {
        KeepUnwritten(collector, item, reason);
    }
}

bool TelemetryModule::QueueHasRoomFor(const TelemetryEvent& item) const {
    // One run larger than the bytes' bound alone still waits: the bound is for the many.
    return queuedRuns < kQueuedRunsBound &&
           (queuedBytes == 0 || queuedBytes + EventBytes(item) <= kQueuedBytesBound);
}

std::string TelemetryModule::UnwrittenOutcome(const TelemetryEvent& item) const {
    if (!item.KeptFile.empty()) return "its record stays for a later pass";
    if (!KeepsAtStop(item)) return "the run is not kept";
    if (Stopping()) return "the run is kept with the queue for the next start";
    if (!QueueHasRoomFor(item)) {
        return "the run is dropped: the queue holds its bound of " + std::to_string(kQueuedRunsBound) +
               " runs or " + std::to_string(kQueuedBytesBound) + " bytes";
    }
    return "the run waits in memory to meet its gate again";
}

void TelemetryModule::KeepUnwritten(const CollectorPtr& collector,
                                    const std::shared_ptr<TelemetryEvent>& item, const char* reason) {
    if (!item->KeptFile.empty()) {
        LeaveReplay(*item);
        return;
    }
    // What a stop would not keep the next start sends again (a required run, the custom one).
    if (!KeepsAtStop(*item)) return;
    // A failed save said so in its line already.
    if (std::string_view(reason) == "resend") {
        const std::string outcome = UnwrittenOutcome(*item);
        SayFailure(kResendUnkeptKey + outcome, logging::warning,
                   "TelemetryModule: the run of collector " + collector->name +
                       " could be neither sent nor kept for resend: " + outcome);
    }
    // Its own copy: the runs of one item share it.
    auto own = std::make_shared<TelemetryEvent>(*item);
    enum { kHeld, kStopping, kDropped } fate = kDropped;
    {
        // Under the lock the stop takes them with, once it is stopping: none falls between.
        std::lock_guard lock(unwrittenLock);
        if (Stopping()) {
            fate = kStopping;
        } else if (QueueHasRoomFor(*own)) {
            unwritten.emplace_back(collector, own);
            ++queuedRuns;
            queuedBytes += EventBytes(*own);
            fate = kHeld;
        }
    }
    if (fate == kStopping) {
        KeepAtStop({{collector, own}});
    } else if (fate == kDropped) {
        CountDropped(collector->name, reason, 1, own->SysEvent.hold);
    } else {
        // The pass that meets its gate again.
        EnsureSendPostponedTask();
    }
}

TelemetryModule::RunList TelemetryModule::TakeUnwritten(size_t limit) {
    RunList runs;
    std::lock_guard lock(unwrittenLock);
    const size_t count = std::min(limit, unwritten.size());
    runs.assign(std::make_move_iterator(unwritten.begin()),
                std::make_move_iterator(unwritten.begin() + static_cast<std::ptrdiff_t>(count)));
    unwritten.erase(unwritten.begin(), unwritten.begin() + static_cast<std::ptrdiff_t>(count));
    Lower(queuedRuns, count);
    for (const auto& run : runs) Lower(queuedBytes, EventBytes(*run.second));
    return runs;
}

void TelemetryModule::CountDropped(const std::string& collector, const std::string& cause, size_t count,
                                   std::shared_ptr<EventHold> hold) {
    if (count == 0) return;
    {
        std::lock_guard lock(drops->lock);
        drops->counts[{collector, cause}] += count;
        if (hold) drops->holds.push_back(std::move(hold));
        if (drops->planned) return;
        drops->planned = true;
    }
    const auto delay = std::min<std::chrono::milliseconds>(kDropSayingDelay, FailureRepeatInterval());
    scheduler.In(std::chrono::duration_cast<Duration>(delay), [counts = drops] { counts->Say(); });
}

void TelemetryModule::SayDropped() { drops->Say(); }

void TelemetryModule::PlanWriteProbe() {
    if (!WriteProbesWanted() || probePlanned.exchange(true)) return;
    const auto delay =
        std::clamp<std::chrono::milliseconds>(FailureRepeatInterval(), kWriteProbeLeast, kWriteProbeMost);
    scheduler.In(std::chrono::duration_cast<Duration>(delay), [this] {
        probePlanned = false;
        if (ProbeWrites()) PlanWriteProbe();
    });
}

void TelemetryModule::DropCounts::Say() {
    // Their records are safe once the drops are said, after the lock.
    std::vector<std::shared_ptr<EventHold>> said;
    std::lock_guard lock(this->lock);
    said.swap(holds);
    planned = false;
    const std::string bound = "the queue holds its bound of " + std::to_string(kQueuedRunsBound) + " runs or " +
                              std::to_string(kQueuedBytesBound) + " bytes in memory";
    // A line per cause, however many collectors it dropped runs of.
    std::map<std::string, std::vector<std::pair<std::string, size_t>>> byCause;
    for (const auto& [who, count] : counts) byCause[who.second].emplace_back(who.first, count);
    for (const auto& [cause, runs] : byCause) {
        std::string why;
        if (cause == "resend") {
            why = "their data could be neither sent nor kept for resend, and " + bound;
        } else if (cause == "queue") {
            why = "they came past the queue's bound and could not be written to wait on disk";
        } else if (cause == "stop") {
            why = "the stop could not write them to keep them for the next start";
        } else {
            why = "their postponed records (" + cause + ") could not be written, and " + bound;
        }
        size_t total = 0;
        std::string whose;
        for (const auto& [name, count] : runs) {
            total += count;
            whose += (whose.empty() ? "" : ", ") + name + " (" + std::to_string(count) + ")";
        }
        if (runs.size() == 1) whose = runs.front().first;
        LOG_WARNING << "TelemetryModule dropped " << total << " runs of "
                    << (runs.size() == 1 ? "collector " : "collectors ") << whose << ": " << why;
    }
    counts.clear();
}

}  // namespace zelko::plenar::agent
