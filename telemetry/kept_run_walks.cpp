// The walks over the runs kept on disk: the postponed runs a pass (216) replays, the runs kept at a
// stop or held by a suspend that the entry into Processing (215) replays, and the runs of the queue
// that wait on disk past its bound. Under spreading, stale postponed files are aged out by the age
// their names carry and one run is replayed per pass, alternating between schedule and system runs.

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/logging.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "telemetry/kept_run_identity.h"
#include "telemetry/kept_run_store.h"
#include "telemetry/telemetry_module.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kOldestStampFormat[] = "%Y-%m-%d_%H-%M-%S-%L";

// Multiplier of the forget interval for a schedule origin ("sched-<type>...").
int64_t ScheduleMultiplier(const std::string& origin) {
    const auto dash = origin.find('-');
    if (dash == std::string::npos) return 1;
    const auto next = origin.find('-', dash + 1);
    const std::string type =
        origin.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
    if (type == "10") return 6;
    if (type == "20") return 48;
    if (type == "30") return 336;
    if (type == "40") return 10080;
    if (type == "50") return 48;
    return 1;
}

// Whether a postponed file of the spread mode stays for sending: one too old, or whose name the
// ageing cannot read, is removed.
bool KeepSpreadFile(const fs::path& path, int64_t now, int64_t spreadIntervalSeconds) {
    try {
        const auto fields = Utils::Split(path.filename().string(), "_");
        // A name the ageing cannot read would stay for good and keep the task alive.
        if (fields.size() < 3) {
            KeptRunStore::RemoveCorrupted(path, "the name has no origin and time stamp");
            return false;
        }
        const std::string& origin = fields[1];
        int64_t stamp = 0;
        int64_t multiplier = 72;
        try {
            if (origin.find("sched") != std::string::npos) {
                stamp = Utils::ToTimePoint(fields[2], kKeptRunStampFormat, "-");
                multiplier = ScheduleMultiplier(origin);
            } else if (origin.find("system") != std::string::npos) {
                stamp = Utils::ToTimePoint(fields[2], kKeptRunStampFormat, "-");
                multiplier = 48;
            } else {
                stamp = Utils::ToTimePoint(origin, kOldestStampFormat, "-");
            }
        } catch (const std::exception& e) {
            KeptRunStore::RemoveCorrupted(path, e.what());
            return false;
        }
        if (origin.find("sched") != std::string::npos && origin.find('-') == std::string::npos) {
            LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors cleaning old stale file "
                     << path.string();
            try {
                fs::remove(path);
            } catch (const std::exception& e) {
                LOG_WARNING << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning "
                               "old stale file "
                            << e.what();
            }
            return false;
        }
        // 64-bit: count x interval x 12 overflows 32 bits for long intervals.
        const int64_t forgetSeconds = multiplier * spreadIntervalSeconds * 12;
        const int64_t age = now - stamp;
        LOG_VERBOSE << path.string() << " from last run diff " << Utils::FormatDuration(age)
                    << " forget interval "
                    << Utils::FormatDuration(forgetSeconds * platform::kTicksPerSecond);
        if (age >= forgetSeconds * platform::kTicksPerSecond) {
            LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors cleaning stale file "
                     << path.string();
            try {
                fs::remove(path);
            } catch (const std::exception& e) {
                LOG_WARNING
                    << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning stale file "
                    << e.what();
            }
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning stale files "
                    << e.what();
    }
    return false;
}

// The collectors listed for an event, by its exact key and then by its code.
template <class KeyMap, class CodeMap>
std::vector<TelemetryModule::CollectorPtr> Listed(const KeyMap& byKey, const CodeMap& byCode,
                                                  const EventKey& key) {
    std::vector<TelemetryModule::CollectorPtr> listed;
    if (const auto found = byKey.find(key); found != byKey.end()) listed = found->second;
    if (const auto found = byCode.find(key.dwControl); found != byCode.end())
        listed.insert(listed.end(), found->second.begin(), found->second.end());
    return listed;
}

}  // namespace

bool TelemetryModule::SavePostponed(const CollectorPtr& collector, const TelemetryEvent& item,
                                    const std::string& reason, const std::string& outcome) {
    const KeptRunStore::Saved saved = store.SavePostponed(collector, item, reason, outcome);
    if (saved == KeptRunStore::Saved::Refused) return false;
    if (walks.EnsureSendPostponedTask()) {
        LOG_DEBUG << "SendPostponed Task created.";
    }
    return saved == KeptRunStore::Saved::Written;
}

size_t TelemetryModule::SavePostponedRuns(const RunList& runs, const std::string& reason,
                                          std::vector<fs::path>* paths, std::vector<fs::path>* unsynced,
                                          KeptRunStore::Kept as) {
    const size_t saved = store.SaveQueuedRuns(runs, reason, intake.MemoryRunsTicks(), paths, unsynced, as);
    if (saved > 0) walks.EnsureSendPostponedTask();
    return saved;
}

bool TelemetryModule::IsAnyPostponedCollectors() const {
    try {
        const fs::path folder = PostponedFolder();
        if (!fs::exists(folder)) return false;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (fs::is_regular_file(entry.status())) return true;
        }
    } catch (const std::exception& e) {
        LOG_WARNING << "IsAnyPostponedCollectors failed with exception " << e.what();
    }
    return false;
}

void TelemetryWalks::CancelSendPostponedTask() {
    std::lock_guard lock(sendPostponedLock);
    sendPostponedTask.reset();
}

bool TelemetryModule::HasSendPostponedTask() {
    std::lock_guard lock(walks.sendPostponedLock);
    return static_cast<bool>(walks.sendPostponedTask);
}

bool TelemetryModule::DeserializedAllPostponedCollectors(const TelemetryEvent&, RunList& runList,
                                                         std::optional<SaveOrder>* after) {
    const fs::path folder = PostponedFolder();
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        LOG_INFO << "TelemetryModule SendPostponed nothing to send, exiting...";
        return false;
    }

    FirstRecords<SaveOrder> first(settings.spreadCollectors ? 0 : kQueuedRunsBound);
    bool anything = false;
    // The runs of a spill under way are the queue's, taken up in their place.
    const std::string spilling = intake.SpillStamp();
    const auto spilled = [&spilling](const fs::path& path) {
        return !spilling.empty() && path.filename().string().find("_" + spilling) != std::string::npos;
    };
    // Spreading sends one run a pass: the oldest of the preferred origin, else of the other, else any.
    const char* preferred = settings.postponedPreferSystem == 0 ? "sched" : "system";
    const char* other = settings.postponedPreferSystem == 0 ? "system" : "sched";
    std::optional<SaveOrder> spreadPick[3];
    const int64_t now = platform::NowTicks();
    bool batched = false;
    try {
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::error_code entryError;
            if (!entry.is_regular_file(entryError) || spilled(entry.path())) continue;
            // Unpacked before anything is taken; its runs are listed again then.
            if (IsRunBatchFile(entry.path())) {
                batched = true;
                continue;
            }
            if (settings.spreadCollectors &&
                !KeepSpreadFile(entry.path(), now, settings.spreadIntervalSeconds))
                continue;
            anything = true;
            SaveOrder order = SaveOrderOf(entry.path(), entry.last_write_time(entryError));
            if (settings.spreadCollectors) {
                const size_t which = order.name.find(preferred) != std::string::npos ? 0
                                     : order.name.find(other) != std::string::npos   ? 1
                                                                                     : 2;
                for (size_t pick = which; pick < 3; ++pick) {
                    if (!spreadPick[pick] || order < *spreadPick[pick]) spreadPick[pick] = order;
                }
            } else if ((after == nullptr || !*after || **after < order) && !store.Claimed(entry.path())) {
                first.Offer(std::move(order));
            }
        }
    } catch (const std::exception& e) {
        LOG_WARNING << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning stale files "
                    << e.what();
    }
    if (batched && KeptRunStore::UnpackBatches(folder))
        return DeserializedAllPostponedCollectors(TelemetryEvent{}, runList, after);
    if (settings.spreadCollectors)
        settings.postponedPreferSystem = settings.postponedPreferSystem == 0 ? 1 : 0;

    if (!anything) {
        LOG_INFO << "TelemetryModule SendPostponed nothing to send, exiting...";
        walks.CancelSendPostponedTask();
        LOG_DEBUG << "SendPostponed Task canceled.";
        return false;
    }

    std::vector<SaveOrder> candidates = first.Take();
    for (auto& pick : spreadPick) {
        if (!pick) continue;
        candidates.push_back(std::move(*pick));
        break;
    }
    BatchBytes batch;
    bool more = first.More();
    for (const auto& order : candidates) {
        if (batch.Full(runList)) {
            more = true;
            break;
        }
        if (after != nullptr) *after = order;
        const fs::path path = folder / order.name;
        try {
            if (store.Claimed(path)) continue;
            walks.TakePostponedRecord(path, store.Read(path), runList);
        } catch (const std::exception& e) {
            KeptRunStore::RemoveCorrupted(path, e.what());
        } catch (...) {
            KeptRunStore::RemoveCorrupted(path, "");
        }
    }
    return more;
}

void TelemetryWalks::SendPostponedRuns(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                       WorkerShare& share) {
    // A batch at a time, as the queue holds them: a large folder never sits in memory whole.
    std::optional<SaveOrder> after;
    bool ran = false;
    WalkWindow walk(share, module.runStop);
    for (bool more = true; more && !module.Halting(share);) {
        RunList runList;
        more = module.DeserializedAllPostponedCollectors(*item, runList, &after);
        ran = ran || !runList.empty();
        if (!runList.empty()) module.runner.RunPairs(runList, item, leave, share);
        // Taken by a halt: the module may be gone.
        if (leave || share.Taken()) return;
    }
    if (module.Halting(share)) return;
    // Then the runs that could not be written meet their gates again; spreading sends one run a pass.
    RunList unwrittenRuns =
        module.intake.TakeUnwritten(module.settings.spreadCollectors ? (ran ? 0 : 1) : SIZE_MAX);
    if (!unwrittenRuns.empty()) module.runner.RunPairs(unwrittenRuns, item, leave, share);
    if (leave || share.Taken()) return;
    // A pass that found nothing on disk ended the task: those left wait for the next.
    bool waiting = false;
    {
        std::lock_guard lock(module.intake.unwrittenLock);
        waiting = !module.intake.unwritten.empty();
    }
    if (waiting) module.walks.EnsureSendPostponedTask();
}

void TelemetryWalks::ReplayKeptRuns(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                    WorkerShare& share) {
    // A batch at a time, as the queue holds them: a large backlog never sits in memory whole.
    std::optional<KeptOrder> after;
    WalkWindow walk(share, module.runStop);
    while (!module.Halting(share)) {
        RunList runList;
        const bool more = TakeRunsKeptAtStop(runList, kQueuedRunsBound, after);
        if (!runList.empty()) module.runner.RunPairs(runList, item, leave, share);
        if (leave || !more) return;
    }
}

void TelemetryWalks::TakePostponedRecord(const fs::path& path, const json& record, RunList& runList) {
    const std::string name = record.at("collector").get<std::string>();
    auto item = std::make_shared<TelemetryEvent>(TelemetryEventFromJson(record.at("event")));
    const CollectorPtr taken =
        CollectorOfRecord(Listed(module.table.byKey, module.table.byCode, item->Type), name, path, record);
    if (!taken) {
        LOG_INFO << "Removing postponed file generated by old collector." << path.string();
        KeptRunStore::Remove(path);
        return;
    }
    LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors adding to run " << taken->name;
    LOG_VERBOSE << "Postponed For Event " << json(item->Type).dump(4);
    // The record stays until its run is done: a crash before then replays it again.
    item->KeptFile = path;
    module.store.Claim(path);
    runList.emplace_back(taken, item);
}

void TelemetryModule::FinishReplay(const TelemetryEvent& item) { store.Finish(item.KeptFile); }

void TelemetryWalks::SettleLeftRun(const CollectorPtr& collector, const TelemetryEvent& item, bool unsaved) {
    // Its record counts it settled however it ends here: the stop kept the rest of its item already.
    SettleRecordRun(item, unsaved ? RunState::kKeptOnDisk : RunState::kSent);
    if (!unsaved) {
        if (!item.KeptFile.empty()) KeptRunStore::Remove(item.KeptFile);
        return;
    }
    if (!item.KeptFile.empty()) {
        LOG_WARNING << "The postponed file " << item.KeptFile.string() << " stays for a later pass";
        return;
    }
    if (!KeepsAtStop(item)) return;
    // The stop has kept its queue already: this run is kept as it would have been.
    const std::string name = collector ? collector->name : std::string();
    const TelemetryModule::RunList run{{collector, std::make_shared<TelemetryEvent>(item)}};
    if (KeptRunStore::WriteQueuedRuns(run, "stop", platform::NowTicks(), nullptr) == 1) {
        LOG_INFO << "TelemetryModule::Stop kept the run of collector " << name
                 << ", neither sent nor kept for resend, for the next start";
    } else {
        LOG_WARNING << "TelemetryModule::Stop dropped the run of collector " << name
                    << ": neither sent nor kept for resend, and not saved";
    }
}

void TelemetryWalks::SettleAbandonedRun(const TelemetryEvent& item,
                                        const PublishWindow::RunOutcome& outcome) {
    SettleRecordRun(item, outcome.unsent || outcome.unkept ? RunState::kDropped : RunState::kSent);
    if (item.KeptFile.empty()) {
        if (outcome.unkept)
            LOG_WARNING << "A collector run whose publish failed at the stop could not be kept";
        return;
    }
    // Sent, or what failed kept for resend: its record goes. Otherwise it stays for the next start,
    // said as on the worker's own way when a failed publish could not be kept either.
    if (!outcome.unsent && !outcome.unkept) {
        KeptRunStore::Remove(item.KeptFile);
    } else if (outcome.unkept) {
        KeptRunStore::SayStays(item.KeptFile);
    }
}

void TelemetryWalks::LeaveReplay(const TelemetryEvent& item) {
    if (item.KeptFile.empty()) return;
    module.store.Leave(item.KeptFile);
    module.walks.EnsureSendPostponedTask();
}

bool TelemetryWalks::TakeRunsKeptAtStop(RunList& runList, size_t limit, std::optional<KeptOrder>& after) {
    const fs::path folder = PostponedFolder();
    FirstRecords<KeptOrder> first(limit);
    std::error_code ec;
    const std::string spilling = module.intake.SpillStamp();
    bool batched = false;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError) || module.store.Claimed(entry.path())) continue;
        if (!spilling.empty() && entry.path().filename().string().find("_" + spilling) != std::string::npos)
            continue;
        // Unpacked before anything is taken; its runs are listed again then.
        if (IsRunBatchFile(entry.path())) {
            batched = true;
            continue;
        }
        KeptOrder order = KeptOrderOf(SaveOrderOf(entry.path(), entry.last_write_time(entryError)));
        if (!after || *after < order) first.Offer(std::move(order));
    }
    if (batched && KeptRunStore::UnpackBatches(folder)) return TakeRunsKeptAtStop(runList, limit, after);
    const size_t before = runList.size();
    BatchBytes batch;
    bool more = first.More();
    for (const auto& order : first.Take()) {
        if (batch.Full(runList)) {
            more = true;
            break;
        }
        after = order;
        const fs::path path = folder / order.name;
        try {
            const json record = module.store.Read(path);
            const std::string reason = record.at("reason").get<std::string>();
            // Runs that waited beyond the queue's bound when the agent ended go with them.
            if (reason != "stop" && reason != "suspend" && reason != "queue") continue;
            TakePostponedRecord(path, record, runList);
        } catch (...) {
            // Left for the SendPostponed pass, which removes what cannot be read.
        }
    }
    if (runList.size() > before) {
        LOG_INFO << "TelemetryModule replays " << runList.size() - before
                 << " collector runs kept at the last stop";
    }
    return more;
}

std::vector<std::pair<std::string, std::string>> TelemetryModule::PostponedRuns() {
    return KeptRunStore::List();
}

void TelemetryWalks::SettleWindowedRun(const CollectorPtr& collector,
                                       const std::shared_ptr<TelemetryEvent>& item, const Error& result,
                                       bool report, const PublishWindow::RunOutcome& outcome) {
    if (outcome.unsent) {
        // The halt came before its publish went: its record stays for the next start or pass, and
        // what a halt interrupts is no failure.
        module.store.Release(item->KeptFile);
        SettleRecordRun(*item, RunState::kDropped);
        return;
    }
    if (outcome.unkept) {
        module.intake.KeepUnwritten(collector, item, "resend");
    } else {
        module.FinishReplay(*item);
        SettleRecordRun(*item, result || outcome.failure ? RunState::kKeptForResend : RunState::kSent);
    }
    if (report) module.Report(result ? result : outcome.failure, *item);
}

void TelemetryWalks::PlanResendRetry(bool now) {
    resendWaits = true;
    Duration delay = Duration::zero();
    uint64_t generation = 0;
    {
        std::lock_guard lock(resendRetry.lock);
        if (resendRetry.planned && (!now || resendRetry.soon)) return;
        resendRetry.planned = true;
        resendRetry.soon = now;
        generation = ++resendRetry.generation;
        if (!now) {
            delay = Duration(resendRetry.delay.count() * platform::kTicksPerSecond);
            resendRetry.delay = std::min(resendRetry.delay * 2, ResendRetry::kLast);
        }
    }
    try {
        module.scheduler.In(delay, [this, generation, life = module.halts.restartLife] {
            std::lock_guard lock(life->lock);
            if (life->gone) return;
            {
                std::lock_guard retry(resendRetry.lock);
                if (generation != resendRetry.generation) return;
            }
            module.Process(Event(215, TelemetryWalks::kResendRetry));
        });
    } catch (const std::exception& e) {
        // The next entry into Processing walks the records all the same.
        LOG_ERROR << "TelemetryModule could not plan the resend walk again: " << e.what();
        std::lock_guard lock(resendRetry.lock);
        resendRetry.planned = false;
    }
}

void TelemetryWalks::RetryResend(WorkerShare& share) {
    {
        std::lock_guard lock(resendRetry.lock);
        resendRetry.planned = false;
        resendRetry.soon = false;
    }
    if (!resendWaits.exchange(false)) return;
    module.ResendCollectorsData([&share, this] { return module.Halting(share); });
    if (module.Halting(share)) {
        resendWaits = true;
        return;
    }
    if (module.resend.Cut()) {
        PlanResendRetry(false);
        return;
    }
    std::lock_guard lock(resendRetry.lock);
    resendRetry.delay = ResendRetry::kFirst;
}

bool TelemetryWalks::EnsureSendPostponedTask() {
    std::lock_guard lock(sendPostponedLock);
    if (sendPostponedTask || module.stopping) return false;
    sendPostponedTask = std::make_shared<Task>(
        [this] {
            LOG_DEBUG << "SendPostponed Task sending event.";
            module.Process(Event(216, 0));
        },
        Duration(module.settings.spreadIntervalSeconds * platform::kTicksPerSecond), true);
    module.scheduler.AddTask(sendPostponedTask);
    return true;
}

}  // namespace zelko::plenar::agent
