/*
 * Loads the module's JSON settings document, falling back to a built-in one, then builds a
 * collector from each usable "collectors" entry and indexes it by full event key or by control
 * code. Process takes events in: it stops collectors that hang too long, counts each event's runs,
 * and then either spills the event, keeps it on disk under a suspend, or queues it for the worker;
 * control code 251 instead suspends the worker and keeps the queue. A registry watch of the
 * collectors key lives in a shared WatchHolder, whose keeper thread replaces a failed watch after
 * five seconds. A failed construction and the destructor both stop the module, then close the
 * watch. Drops are counted and reported after a short delay on the scheduler, and write probes are
 * planned at a clamped interval.
 */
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

// Used when "pluginsFolder" is absent; ResolveFolder expands the variable from the environment at
// construction.
constexpr char kDefaultPluginsFolder[] = "%programdata%/Zelko/Telemetry/collectors";
// Drops are said this soon after the first of them, so a kill soon after finds them counted and a
// flood says them once in that time.
constexpr std::chrono::milliseconds kDropSayingDelay{1000};
// How often a folder a write could not go into is looked at again: the repeat interval, within these.
constexpr std::chrono::milliseconds kWriteProbeLeast{100};
// Example of the clamp in PlanWriteProbe: a repeat interval of 30 ms gives 100 ms, and one of 20 s
// gives 5000 ms.
constexpr std::chrono::milliseconds kWriteProbeMost{5000};

// An absolute path is kept as it is. Any other path goes under the executable's directory, so
// "plugins" becomes <exe dir>/plugins. A path with a root but no drive is not absolute on Windows,
// and relative_path drops that root, so it also lands there.
fs::path ResolveFolder(const std::string& text) {
    const fs::path expanded(Utils::ExpandEnvironment(text));
    if (expanded.is_absolute()) return expanded;
    return Utils::GetExecutableDirectory() / expanded.relative_path();
}

// The plug-in manager is given logger 0's current maximum severity. With no logger it gets "VERB",
// and logging::none is named "NONE" here.
const char* LoggerSeverityName() {
    const auto* logger = logging::get<0>();
    if (logger == nullptr) return "VERB";
    const auto severity = logger->getMaxSeverity();
    if (severity == logging::none) return "NONE";
    return logging::SeverityToString(severity);
}

// How a skipped entry is named in the log: its name when it has a text one, else its start.
std::string EntryName(const json& entry) {
    // The name is used only when it is a string; a non-string name falls through to the dump.
    if (entry.is_object()) {
        if (const auto name = entry.find("name"); name != entry.end() && name->is_string()) {
            return "collector " + name->get<std::string>();
        }
    }
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing. A
    // 100-character dump is cut to 77 characters plus "...", 80 in all.
    std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    return "collector entry " + text;
}

// The digest of each entry's own settings: the entry as it would be built without defaults, so that
// a change of "configuration_default" moves no collector's identity (and an entry of a document
// without defaults keeps the digest it always had).
std::vector<std::string> OwnEntryDigests(const json& entries) {
    // One digest per entry, in document order, so digests[i] belongs to entries[i], and
    // SetEntryIdentity indexes it that way.
    std::vector<std::string> digests;
    // Each entry is copied, so the caller's entries are unchanged. An entry without
    // "configuration" gets an empty object, and non-object entries are digested as they stand.
    for (json entry : entries) {
        if (entry.is_object()) {
            entry["configuration"] =
                TelemetryModule::MergeConfiguration(json(), entry.value("configuration", json()));
        }
        digests.push_back(crypto::Sha256Hex(entry.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    return digests;
}

// place must index digests. pluginDigests collects the digests of every entry that shares this
// collector's name, in document order, and pluginPlace is this entry's position among them. For
// entries A, B, A with place 2, that gives {d0, d2} and pluginPlace 1.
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
    // Guards every field below. The watch thread, the keeper and CloseWatch all take it.
    mutable std::mutex lock;
    std::condition_variable wake;
    std::shared_ptr<RegistryMonitor> monitor;
    // Set by the watch's failure callback or by a failed creation, and cleared by the keeper just
    // before it subscribes again.
    bool failed = false;
    // Set once, by CloseWatch. After that no failure is recorded and no new monitor is stored.
    bool closing = false;
    // Joined by CloseWatch.
    std::thread keeper;
};

void TelemetryModule::ReadSettings() {
    constexpr std::string_view doc = kTelemetryConfigFileName;
    settings.spreadCollectors = Settings::Bool(config, doc, "spread_collectors", false);
    // The forget interval of the postponed store multiplies this by up to 120,960: a week keeps it in range.
    settings.spreadIntervalSeconds =
        Settings::Int(config, doc, "spread_collectors_interval_sec", 300, 1, 7 * 24 * 3600);
    // From 1 minute to 366 days.
    settings.maxHangTimeMinutes =
        static_cast<int32_t>(Settings::Int(config, doc, "max_hang_time_min", 60, 1, 366 * 24 * 60));
    // Zero is allowed. Process then treats any non-empty queue as long enough to stop a collector
    // that hangs.
    settings.maxQueueSize = Settings::Int(config, doc, "max_queue_size", 1000, 0, 1'000'000'000);
    // A stop waits this long per plug-in: bounded so a suspend is never held for long.
    settings.waitOnStopMs = Settings::Int(config, doc, "wait_on_stop_ms", 15000, 0, 300'000);
    settings.skipGameCheck = Settings::Bool(config, doc, "skip_game_check", false);
    settings.skipCpuCheck = Settings::Bool(config, doc, "skip_cpu_check", false);
    settings.idleThreshold = Settings::Int(config, doc, "idle_thresh", 40, 0, 100);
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
    // Any document that is not an object is replaced by the built-in standard one. If that is
    // absent, or does not parse to an object, an empty object is used: parse with exceptions off
    // yields a discarded value.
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
    // An injected manager is used as it is, and "inMemPluginsFolder" is applied only to a manager
    // built here.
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
    // Thrown before the keeper thread exists, so nothing has to be undone yet.
    if (Error failure = pluginManager->GetError()) throw failure;

    table.customCollector = environment.makeCustomCollector
                                ? environment.makeCustomCollector()
                                : std::make_shared<Collector>(connectivity, pluginManager, onPluginStart,
                                                              onPluginFinish, cryptography, publishByHttp);
    // Shares the runner's gate and the store's unsynced group, as Initialize does for each table
    // collector. It is skipped when the environment's factory returns none.
    if (table.customCollector) {
        table.customCollector->runGate = runner.share;
        table.customCollector->syncGroup = store.Unsynced();
    }
    // The lambda holds its own reference to the holder, which keeps it alive even while this
    // object is being torn down.
    watch->keeper = std::thread([this, holder = watch] {
        std::unique_lock lock(holder->lock);
        while (true) {
            // Sleeps until a failure is reported or the watch is closing.
            holder->wake.wait(lock, [&] { return holder->failed || holder->closing; });
            if (holder->closing) return;
            // A failed watch reports once and ends; a new one after 5 seconds.
            if (holder->wake.wait_for(lock, std::chrono::seconds(5), [&] { return holder->closing; })) return;
            // Cleared before subscribing again, so a failure reported while the new watch is being
            // made is not lost and is handled on the next turn.
            holder->failed = false;
            // Unlocked because SubscribeLowEndMachineToRegistry takes this non-recursive mutex
            // itself.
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
            // The postponed task is cancelled first, so it cannot fire into the object while it is
            // being torn down.
            std::lock_guard lock(walks.sendPostponedLock);
            walks.sendPostponedTask.reset();
        }
        stopping = true;
        Stop();
        CloseWatch();
        throw;
    }
}

// A second call finds no monitor and a joined keeper, and does nothing more.
void TelemetryModule::CloseWatch() {
    if (!watch) return;
    std::shared_ptr<RegistryMonitor> monitor;
    {
        std::lock_guard lock(watch->lock);
        watch->closing = true;
        // Moved out under the lock while closing is set, so neither the keeper nor a late
        // subscribe can store another monitor.
        monitor = std::move(watch->monitor);
    }
    watch->wake.notify_all();
    if (watch->keeper.joinable()) watch->keeper.join();
    // Released only after the join, outside the lock, on this thread.
    monitor.reset();
}

// The same teardown order as a failed construction, with the collector tables cleared between the
// stop and closing the watch.
TelemetryModule::~TelemetryModule() {
    {
        std::lock_guard lock(walks.sendPostponedLock);
        walks.sendPostponedTask.reset();
    }
    LOG_DEBUG << "SendPostponed Task canceled in destructor.";
    stopping = true;
    Stop();
    table.byKey.clear();
    table.byCode.clear();
    LOG_DEBUG << "TelemetryModule::~TelemetryModule exiting";
    CloseWatch();
}

void TelemetryModule::SubscribeLowEndMachineToRegistry() {
    // The failure callback holds only a weak reference, so a failure reported after the holder is
    // gone does nothing.
    std::weak_ptr<WatchHolder> weak = watch;
    std::shared_ptr<RegistryMonitor> monitor;
    try {
        // Built outside the lock: the monitor may call back, and its callback takes the same lock.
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
        // A monitor that cannot be made counts as a failed watch, so the keeper tries again after
        // five seconds.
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

// The monitor is copied under the lock and queried outside it. Only the value "1" counts as on,
// and no monitor means off.
bool TelemetryModule::IsLowEndSwitchOn() const {
    if (!watch) return false;
    std::shared_ptr<RegistryMonitor> monitor;
    {
        std::lock_guard lock(watch->lock);
        monitor = watch->monitor;
    }
    return monitor && monitor->GetValue(kLowEndSwitchName) == "1";
}

// A deep merge in which nested objects merge key by key and any other value replaces the default.
// Example: {"a":{"x":1,"y":2},"b":[1]} with {"a":{"y":3},"b":[2]} gives
// {"a":{"x":1,"y":3},"b":[2]}. Non-object defaults start from {}, and a non-object configuration
// is ignored.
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
    // A module already stopping builds no collectors.
    if (stopping) return;
    const json defaults = Settings::Has(config, "configuration_default")
                              ? Settings::Object(config, kTelemetryConfigFileName, "configuration_default")
                              : json();
    if (const json entries = Settings::Array(config, kTelemetryConfigFileName, "collectors"); !entries.empty()) {
        const std::vector<std::string> digests = OwnEntryDigests(entries);
        int64_t place = -1;
        // Entries are copied, so the merge below never reaches the digests. place rises before the
        // try, so a skipped entry still advances it and keeps it aligned with digests.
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
                // The collector is kept if any one of the listed features is found. Without a
                // feature finder it is always skipped.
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
                // In restricted mode only collectors with a control 220 key or a channel 210 key
                // are kept.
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
                // The identity is set only for collectors that are kept.
                SetEntryIdentity(*collector, entries, digests, place);
                collector->runGate = runner.share;
                collector->syncGroup = store.Unsynced();
                table.collectors.push_back(collector);
                // A collector that failed to load is still registered in the tables.
                if (collector->IsLoaded()) {
                    LOG_INFO << "Collector Name:\"" << collector->name << "\" Loaded successfully";
                } else {
                    LOG_WARNING << "Collector Name:\"" << collector->name << "\" Failed to load";
                }
                // A collector with several keys appears in several lists. Keys with kAnyEventType
                // are indexed by control code only.
                for (const auto& key : collector->events) {
                    if (key.dwControl == 230) table.scheduleTypes.insert(key.dwEventType);
                    if (key.dwEventType == kAnyEventType) {
                        table.byCode[key.dwControl].push_back(collector);
                    } else {
                        table.byKey[key].push_back(collector);
                    }
                }
            } catch (const std::logic_error& e) {
                // Only this entry is skipped. Any other exception reaches the constructor, which
                // stops the module and rethrows.
                LOG_WARNING << "Bad collector, skipping " << e.what();
            } catch (const json::exception& e) {
                // A mistyped "name", "version" or "runs_in_parallel" of one entry: the others still run.
                LOG_WARNING << "Bad collector, skipping " << EntryName(entry) << ": " << e.what();
            }
        }
    }
    // Start runs only after every usable collector has been registered.
    if (IsAnyPostponedCollectors()) {
        LOG_DEBUG << "SendPostponed Task created on initialization.";
        walks.EnsureSendPostponedTask();
    }
    Start();
}

EventKeySet TelemetryModule::GetWindowsEventSubscriptions() const {
    // Keys with control 240 from all collectors; the set drops duplicates.
    EventKeySet keys;
    for (const auto& collector : table.collectors) {
        for (const auto& key : collector->events) {
            if (key.dwControl == 240) keys.insert(key);
        }
    }
    return keys;
}

EventKeySet TelemetryModule::GetExtEventSubscriptions() const {
    // As above, for control 245.
    EventKeySet keys;
    for (const auto& collector : table.collectors) {
        for (const auto& key : collector->events) {
            if (key.dwControl == 245) keys.insert(key);
        }
    }
    return keys;
}

std::vector<TelemetryModule::CollectorPtr> TelemetryModule::CollectorsForKey(const EventKey& key) const {
    const auto found = table.byKey.find(key);
    // A copy is returned, or an empty list when the key has no collectors.
    return found == table.byKey.end() ? std::vector<CollectorPtr>{} : found->second;
}

std::vector<TelemetryModule::CollectorPtr> TelemetryModule::CollectorsForCode(uint32_t control) const {
    const auto found = table.byCode.find(control);
    return found == table.byCode.end() ? std::vector<CollectorPtr>{} : found->second;
}

// ---- intake ----

void TelemetryModule::Process(const Event& event) {
    // Neither run nor kept: its record is handed on again.
    const auto unkept = [&event] {
        // Does nothing for an event without a hold.
        if (event.hold) event.hold->Unkept();
    };
    if (stopping) return unkept();
    // The resume comes before this event is queued.
    if (event.dwControl == 252) Resume();
    try {
        // The queue's length first: asking the plug-in manager costs more, at each entry.
        if (const CollectorPtr running = Share()->Running();
            running && static_cast<int64_t>(queue.Size()) > settings.maxQueueSize &&
            running->IsHangingMoreThan(settings.maxHangTimeMinutes)) {
            running->Stop(0, false);
        }
        // The custom collector is checked on each event, whatever the queue's length.
        if (table.customCollector && table.customCollector->IsHangingMoreThan(settings.maxHangTimeMinutes)) {
            table.customCollector->Stop(0, false);
        }
    } catch (const std::exception& e) {
        // A failed guard is only logged; the event is still taken in.
        LOG_ERROR << "TelemetryModule::Process hang guard failed: " << e.what();
    }

    TelemetryEvent item = MakeQueuedEvent(event);
    // Every control except 251 is queued.
    if (event.dwControl != 251) {
        {
            std::lock_guard lock(intake.intakeLock);
            // The stop has taken the queue already: an event now would be lost with it.
            if (stopping) return unkept();
            const size_t runs = intake.RunCount(item);
            // Each of its runs settles once, wherever it goes from here: a record that makes no run is
            // safe now, not once the worker reaches it.
            if (item.SysEvent.hold) item.SysEvent.hold->Take(runs);
            if (runs == 0) item.SysEvent.hold.reset();
            // A spilled event is the intake's now, and it is not queued.
            if (intake.Spill(item)) return;
            // Under a suspend the event is kept on disk before it joins the queue, as KeepQueued
            // did for the queue when the suspend began.
            if (intake.suspended) halts.KeepHeld({&item}, nullptr);
            if (runs > 0 && KeepsAtStop(item)) intake.SpillDropEnded();
            // Counted under the intake lock together with the push, so the totals match the queue.
            intake.queuedRuns += runs;
            intake.queuedBytes += EventBytes(item);
            // Queued as it is: its data is not copied again.
            queue.Push(std::move(item));
        }
        LOG_DEBUG << "Process Event enqueue: dwControl:" << event.dwControl << " eventId:" << event.dwEventType;
        // A worker that could not be started is started again by the next event.
        if (halts.restartPending) halts.RestartWorker();
        return;
    }
    // Control 251: a suspend.
    std::lock_guard lock(runner.workerLock);
    // Not started again before the resume.
    halts.restartPending = false;
    // Only a running worker is woken and suspended. KeepQueued runs either way and returns at once
    // if the module is stopping.
    if (runner.worker.joinable()) {
        // Wakes a worker that waits for an item; one that is between runs sees the halt first.
        queue.PushFront(item);
        halts.Suspend();
    }
    halts.KeepQueued();
}

void TelemetryModule::CountDropped(const std::string& collector, const std::string& cause, size_t count,
                                   std::shared_ptr<EventHold> hold) {
    // A zero count is ignored. A report is scheduled only when Count returns true.
    if (count == 0) return;
    if (!drops->Count(collector, cause, count, std::move(hold))) return;
    // The smaller of one second and the repeat interval: an interval of 200 ms reports after 200
    // ms. The task holds the counts, not this object.
    const auto delay = std::min<std::chrono::milliseconds>(kDropSayingDelay, FailureRepeatInterval());
    scheduler.In(std::chrono::duration_cast<Duration>(delay), [counts = drops] { counts->Say(); });
}

// Reports at once, without waiting for the scheduler.
void TelemetryModule::SayDropped() { drops->Say(); }

void TelemetryModule::PlanWriteProbe() {
    // The exchange allows one planned probe at a time. The flag is cleared as the probe runs, and
    // a probe that returns true plans the next one.
    if (!WriteProbesWanted() || probePlanned.exchange(true)) return;
    const auto delay =
        std::clamp<std::chrono::milliseconds>(FailureRepeatInterval(), kWriteProbeLeast, kWriteProbeMost);
    scheduler.In(std::chrono::duration_cast<Duration>(delay), [this] {
        probePlanned = false;
        if (ProbeWrites()) PlanWriteProbe();
    });
}

}  // namespace zelko::plenar::agent
