// The worker's halts: a stop ends the worker within its bound and keeps on disk what the next start
// does not send again; a suspend (251) ends it within the same bound but holds every run it had, and
// every event queued until the resume (252), whose worker finishes each as its own item would have.
// What a suspend holds is on disk as a stop would keep it, so a crash before the resume is done loses
// nothing taken. A run inside a plug-in that does not return is taken from its worker, which is left
// behind in it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/run_stop.h"
#include "platform/file_replace.h"
#include "telemetry/telemetry_module.h"
#include "telemetry/write_probes.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;

namespace {

enum class Halt { kStop, kSuspend };

// What a halt keeps of the runs it stopped. Nothing sends again what a suspend drops: it holds every
// run, of every event. A stop keeps for the next start what that start does not send again: not the
// stop requests and resume, the module's own resend and replay (sent again at the next start), the
// custom run (no registered collector to replay it) nor 220, which the service sends again until the
// required runs are done.
bool HaltKeeps(Halt halt, const TelemetryEvent& item) {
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

}  // namespace

bool TelemetryModule::KeepsAtStop(const TelemetryEvent& item) {
    return !item.Spilled && HaltKeeps(Halt::kStop, item);
}

bool TelemetryModule::IsSuspendRequest(const TelemetryEvent& item) {
    return !item.IsStop && item.Type.dwControl == 251;
}

std::shared_ptr<TelemetryModule::WorkerShare> TelemetryModule::Share() const {
    std::lock_guard guard(shareLock);
    return share;
}

bool TelemetryModule::Stopping() const { return stopping || runStop->Cancelled(); }

bool TelemetryModule::Halting(const WorkerShare& worker) const { return Stopping() || worker.Halted(); }

// ---- what a halt holds ----

void TelemetryModule::Hold(HeldWork work) {
    if (!work.item || (!work.whole && work.runs.empty())) return;
    // A stop keeps what is held itself, once the worker has left.
    if (!Stopping()) {
        if (work.whole) {
            auto item = std::make_shared<TelemetryEvent>(*work.item);
            KeepHeld({item.get()}, nullptr);
            work.item = std::move(item);
        } else {
            KeepHeld({}, &work.runs);
            // Every run on disk: the item's record is safe, though the runs wait for the resume.
            if (work.item->SysEvent.hold &&
                std::none_of(work.runs.begin(), work.runs.end(),
                             [](const auto& run) { return run.second->SysEvent.hold != nullptr; })) {
                // The worker, hanging in a plug-in inside the process, may hold the record for ever.
                work.item->SysEvent.hold->Kept();
                auto item = std::make_shared<TelemetryEvent>(*work.item);
                item->SysEvent.hold.reset();
                work.item = std::move(item);
            }
        }
    }
    std::lock_guard lock(heldLock);
    held.push_front(std::move(work));
}

void TelemetryModule::KeepHeld(const std::vector<TelemetryEvent*>& items, RunList* runs) {
    // What a stop does not keep, the next start sends again: it stays in memory only.
    RunList unsaved;
    std::vector<size_t> selected;  // how many runs of `unsaved` each item selects
    for (TelemetryEvent* item : items) {
        const size_t before = unsaved.size();
        if (HaltKeeps(Halt::kStop, *item) && item->KeptFiles.empty())
            MatchCollectors(std::make_shared<TelemetryEvent>(*item), unsaved, false);
        selected.push_back(unsaved.size() - before);
    }
    const size_t ofItems = unsaved.size();
    if (runs != nullptr) {
        for (auto& run : *runs) {
            if (!HaltKeeps(Halt::kStop, *run.second) || !run.second->KeptFile.empty()) continue;
            // Runs of one item share it: each gets a record of its own.
            run.second = std::make_shared<TelemetryEvent>(*run.second);
            unsaved.push_back(run);
        }
    }
    if (unsaved.empty()) return;
    std::vector<fs::path> paths;
    SavePostponedRuns(unsaved, "suspend", &paths);
    // Under way: neither the replay of 215 nor that of 216 takes them.
    store.Claim(paths);
    // What is on disk needs its record no more: a crash replays it from there.
    const auto written = [](const fs::path& path) { return !path.empty(); };
    size_t at = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (selected[i] == 0) continue;
        const auto from = paths.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = from + static_cast<std::ptrdiff_t>(selected[i]);
        items[i]->KeptFiles.assign(from, to);
        if (std::all_of(from, to, written) && items[i]->SysEvent.hold) {
            items[i]->SysEvent.hold->Kept();  // a copy may stay with a worker that hangs in a plug-in
            items[i]->SysEvent.hold.reset();
        }
        at += selected[i];
    }
    for (size_t i = ofItems; i < unsaved.size(); ++i) {
        unsaved[i].second->KeptFile = paths[i];
        if (written(paths[i])) unsaved[i].second->SysEvent.hold.reset();
    }
}

void TelemetryModule::KeepQueued() {
    std::lock_guard lock(intakeLock);
    if (Stopping()) return;
    suspended = true;
    queue.Update([this](std::deque<TelemetryEvent>& items) {
        std::vector<TelemetryEvent*> queued;
        for (auto& item : items) queued.push_back(&item);
        KeepHeld(queued, nullptr);
    });
}

void TelemetryModule::HoldLeft(const std::shared_ptr<TelemetryEvent>& item, const RunList& runList, size_t from) {
    HeldWork work{item, {}, false};
    for (size_t i = from; i < runList.size(); ++i) {
        if (HaltKeeps(Halt::kSuspend, *runList[i].second)) work.runs.push_back(runList[i]);
    }
    HoldOrKeep(std::move(work));
}

void TelemetryModule::HoldOrKeep(HeldWork work) {
    if (!Stopping()) {
        Hold(std::move(work));
        return;
    }
    if (!work.item) return;
    RunList runs;
    if (work.whole) {
        if (KeepsAtStop(*work.item)) MatchCollectors(work.item, runs, false);
    } else {
        for (auto& run : work.runs) {
            if (KeepsAtStop(*run.second)) runs.push_back(std::move(run));
        }
    }
    KeepAtStop(runs);
}

bool TelemetryModule::HoldsUnkeptRuns() const {
    {
        const std::shared_ptr<WorkerShare> current = Share();
        std::lock_guard lock(current->lock);
        if (!current->ended && !current->taken && current->item && KeepsAtStop(*current->item)) return true;
    }
    {
        std::lock_guard lock(unwrittenLock);
        if (!unwritten.empty()) return true;
    }
    std::lock_guard lock(heldLock);
    for (const auto& each : held) {
        if (each.whole && each.item->KeptFiles.empty() && KeepsAtStop(*each.item)) return true;
        for (const auto& run : each.runs) {
            if (run.second->KeptFile.empty() && KeepsAtStop(*run.second)) return true;
        }
    }
    return false;
}

std::optional<TelemetryModule::HeldWork> TelemetryModule::PopHeld() {
    std::lock_guard lock(heldLock);
    if (held.empty()) return std::nullopt;
    HeldWork work = std::move(held.front());
    held.pop_front();
    return work;
}

TelemetryModule::RunList TelemetryModule::HeldRunsKeptAtStop() {
    std::deque<HeldWork> work;
    {
        std::lock_guard lock(heldLock);
        work.swap(held);
    }
    RunList runs;
    for (auto& each : work) {
        if (each.whole) {
            if (HaltKeeps(Halt::kStop, *each.item)) MatchCollectors(each.item, runs, false);
            continue;
        }
        for (auto& run : each.runs) {
            if (HaltKeeps(Halt::kStop, *run.second)) runs.push_back(std::move(run));
        }
    }
    return runs;
}

TelemetryModule::RunList TelemetryModule::QueuedRuns(std::deque<TelemetryEvent> queued) const {
    RunList runs;
    size_t notKept = 0;
    for (auto& item : queued) {
        if (!HaltKeeps(Halt::kStop, item) || item.Spilled) {
            notKept += !item.IsStop && !item.Spilled;
            continue;
        }
        MatchCollectors(std::make_shared<TelemetryEvent>(std::move(item)), runs, false);
    }
    if (notKept > 0) {
        LOG_INFO << "TelemetryModule::Stop not keeping " << notKept << " queued control events";
    }
    return runs;
}

void TelemetryModule::KeepAtStop(const RunList& runs, std::vector<fs::path>* unsynced) {
    if (runs.empty()) {
        // What the spill wrote since its last sync is the stop's to make durable all the same.
        SavePostponedRuns({}, "stop", nullptr, unsynced);
        return;
    }
    // A replayed run's record, or one a suspend held, is on disk already: it stays as it stands.
    RunList unsaved;
    for (const auto& run : runs) {
        if (run.second->KeptFile.empty()) unsaved.push_back(run);
    }
    std::vector<fs::path> paths;
    const size_t kept = runs.size() - unsaved.size() + SavePostponedRuns(unsaved, "stop", &paths, unsynced);
    LOG_INFO << "TelemetryModule::Stop kept " << kept << " of " << runs.size()
             << " queued collector runs as postponed runs for the next start";
    if (kept < runs.size()) {
        for (size_t i = 0; i < unsaved.size(); ++i) {
            if (!paths[i].empty()) continue;
            CountDropped(unsaved[i].first ? unsaved[i].first->name : std::string(), "stop");
            // The next start hands its record on again.
            if (const auto& hold = unsaved[i].second->SysEvent.hold) hold->Unkept();
        }
        // The stop may end the agent next: said now, not on the scheduler.
        SayDropped();
    }
    // A run taken from a plug-in that hangs inside the process is held by its worker for ever: what is
    // on disk is safe now all the same (a sibling run that could not be written made it unkept above).
    // Not so a record one of whose runs the worker still finishes past its plug-in: that run is in
    // memory until it is sent or kept, and its end tells the record safe.
    std::shared_ptr<EventHold> finishingHold;
    {
        std::lock_guard lock(finishingLock);
        finishingHold = finishing.lock();
    }
    for (size_t i = 0; i < unsaved.size() && i < paths.size(); ++i) {
        if (paths[i].empty()) continue;
        const auto& hold = unsaved[i].second->SysEvent.hold;
        if (hold && hold != finishingHold) hold->Kept();
    }
}

// ---- start, suspend, resume, stop ----

void TelemetryModule::StartWorker() {
    const std::shared_ptr<WorkerShare> current = Share();
    try {
        // The worker before, still ending outside a plug-in, is the new one's to wait for once it
        // runs; kept here while no thread could be made for it.
        auto prior = std::make_shared<std::thread>();
        *prior = std::move(worker);
        {
            std::lock_guard lock(current->lock);
            current->ended = false;
        }
        // Running from before its first item: the worker may be done with several before this
        // thread goes on.
        running = true;
        try {
            worker = std::thread([this, current, prior] {
                ProcessingLoopFunc(current, std::move(*prior));
                std::lock_guard lock(current->lock);
                current->ended = true;
                current->changed.notify_all();
            });
            workerShare = current;
        } catch (...) {
            // The old worker is back in `worker` with its own share, which a halt's wait watches.
            worker = std::move(*prior);
            std::lock_guard lock(current->lock);
            current->ended = true;
            throw;
        }
    } catch (const std::exception& e) {
        running = false;
        restartPending = true;
        if (restartPlanned) {
            LOG_ERROR << "TelemetryModule could not start its worker: " << e.what()
                      << "; it is started again at the next event or at its planned start";
            return;
        }
        LOG_ERROR << "TelemetryModule could not start its worker: " << e.what()
                  << "; it is started again at the next event or in " << restartDelay.count() << " s";
        ScheduleRestart();
        return;
    }
    restartPending = false;
    restartDelay = kFirstRestartDelay;
}

void TelemetryModule::ScheduleRestart() {
    const auto delay = std::exchange(restartDelay, std::min(restartDelay * 2, kLastRestartDelay));
    try {
        scheduler.In(delay, [this, life = restartLife] {
            std::lock_guard lock(life->lock);
            if (!life->gone) RestartWorker(true);
        });
        restartPlanned = true;
    } catch (const std::exception& e) {
        LOG_ERROR << "TelemetryModule could not plan the start of its worker: " << e.what();
    }
}

void TelemetryModule::RestartWorker(bool planned) {
    std::lock_guard lock(workerLock);
    std::lock_guard order(runningLock);
    if (planned) restartPlanned = false;
    if (!restartPending || running || Stopping()) return;
    LOG_INFO << "TelemetryModule starts its worker again";
    RenewShare();
    StartWorker();
}

void TelemetryModule::Start() {
    LOG_INFO << "TelemetryModule::Start";
    std::lock_guard lock(workerLock);
    std::lock_guard order(runningLock);
    StartWorker();
}

void TelemetryModule::Suspend() {
    TakenRun taken = HaltWorker();
    running = false;
    // A worker whose run was taken adds nothing more; one that ends holds what it left itself.
    if (taken.taken) Hold(std::move(taken.work));
    const bool ended = AwaitWorker(taken, "TelemetryModule::Process(251)", false);
    if (ended || taken.taken) {
        size_t count = 0;
        {
            std::lock_guard lock(heldLock);
            for (const auto& each : held) count += each.whole ? 1 : each.runs.size();
        }
        if (count > 0) {
            LOG_INFO << "TelemetryModule::Process(251) holds " << count << " collector runs until the resume";
        }
    }
    if (!ended) {
        LOG_WARNING
            << "TelemetryModule::Process(251) goes on while the worker ends a run outside its plug-in";
    }
}

void TelemetryModule::Resume() {
    LOG_INFO << "TelemetryModule::Resume";
    std::lock_guard lock(workerLock);
    // Ordered with an old worker's end: a worker that runs is the current one, and says so.
    std::lock_guard order(runningLock);
    {
        std::lock_guard intake(intakeLock);
        suspended = false;
    }
    if (running || Stopping()) return;
    LOG_INFO << "TelemetryModule::loop started again";
    // The suspend's wake-up, when the worker halted before it took it.
    queue.EraseIf(IsSuspendRequest);
    RenewShare();
    // A worker a suspend left ending outside a plug-in is waited for by the new one, not here: the
    // caller is the scheduler's thread.
    StartWorker();
}

void TelemetryModule::RenewShare() {
    const std::shared_ptr<WorkerShare> current = Share();
    {
        std::lock_guard lock(current->lock);
        if (current->ended) {
            // No thread runs with it: ready for the next worker as it is.
            current->stopping = false;
            current->taken = current->refused = current->inPlugin = false;
            current->running = nullptr;
            current->item = nullptr;
            current->list = nullptr;
            current->index = 0;
            return;
        }
    }
    // The old one stays with the worker that still runs; the collectors' gates keep naming it, so
    // that a run that worker reaches is refused, until the new worker has waited for it.
    std::lock_guard guard(shareLock);
    share = std::make_shared<WorkerShare>(seats);
}

void TelemetryModule::UseShare(const std::shared_ptr<WorkerShare>& current) {
    for (const auto& collector : collectors)
        std::atomic_store(&collector->runGate, std::shared_ptr<PluginRunGate>(current));
    if (customCollector) std::atomic_store(&customCollector->runGate, std::shared_ptr<PluginRunGate>(current));
}

TelemetryModule::RunList TelemetryModule::TakeQueueForStop() {
    {
        // No worker is started again after the stop, nor by a planned start once the module is gone.
        std::lock_guard lock(restartLife->lock);
        restartLife->gone = true;
        restartPending = false;
    }
    // Taken rather than cleared: an event-log entry a subscription has passed is not delivered
    // again. Kept before the wait for the worker, whose run in progress may outlast the stop.
    std::lock_guard lock(intakeLock);
    stopping = true;
    // The runs that could not be written where they were to wait came before the queue's.
    RunList queued = TakeUnwritten();
    for (auto& run : QueuedRuns(queue.TakeAll())) queued.push_back(std::move(run));
    queuedRuns = 0;
    queuedBytes = 0;
    TelemetryEvent stop;
    stop.IsStop = true;
    queue.Push(stop);
    return queued;
}

TelemetryModule::TakenRun TelemetryModule::HaltForStop(bool inHand) {
    TakenRun taken = HaltWorker(inHand);
    running = false;
    if (taken.taken) {
        keptHolder = taken.holder;
        keptAt = taken.since;
    } else if (keptHolder) {
        taken.taken = true;
        taken.holder = keptHolder;
        taken.since = keptAt;
    }
    return taken;
}

void TelemetryModule::KeepForStop() {
    LOG_INFO << "TelemetryModule keeps its queue for the stop";
    RunList queued = TakeQueueForStop();
    RunList all;
    // A suspend may hold the worker's lock while it waits for the worker: not waited for here.
    std::unique_lock guard(workerLock, std::try_to_lock);
    if (guard.owns_lock()) {
        // The run in hand is the stop's, wherever the worker is in it: a bound that passes before
        // the worker ends it loses nothing.
        TakenRun taken = HaltForStop(true);
        if (taken.taken || !worker.joinable()) {
            Hold(std::move(taken.work));
            all = HeldRunsKeptAtStop();
        }
    }
    for (auto& run : queued) all.push_back(std::move(run));
    std::vector<fs::path> unsynced;
    KeepAtStop(all, &unsynced);
    // Beside the teardown: on a busy disk the sync waits its turn behind other writers' writes.
    SyncBesideTheStop(std::move(unsynced));
}

namespace {
// The syncs a stop's keep left to run beside the teardown, and what they came to. Never destroyed:
// a sync's thread may outlast the end of main.
struct BesideTheStop {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    size_t files = 0;
    size_t left = 0;  // of those ended
    int error = 0;
};
BesideTheStop& Beside() {
    static auto* beside = new BesideTheStop;
    return *beside;
}
}  // namespace

void TelemetryModule::SyncBesideTheStop(std::vector<fs::path> files) {
    if (files.empty()) return;
    BesideTheStop& beside = Beside();
    {
        std::lock_guard lock(beside.lock);
        ++beside.running;
        beside.files += files.size();
    }
    const auto sync = [files = std::move(files), &beside] {
        const platform::SyncOutcome outcome = platform::SyncFilesApart(files);
        std::lock_guard lock(beside.lock);
        beside.left += outcome.left.size();
        if (beside.error == 0) beside.error = outcome.error;
        --beside.running;
        beside.ended.notify_all();
    };
    try {
        std::thread(sync).detach();
    } catch (const std::exception&) {
        // No thread at hand: synced here, before the teardown.
        sync();
    }
}

KeptRunsSync TelemetryModule::AwaitKeptRunsSynced(std::chrono::steady_clock::time_point deadline) {
    BesideTheStop& beside = Beside();
    std::unique_lock lock(beside.lock);
    KeptRunsSync outcome;
    outcome.ended = beside.ended.wait_until(lock, deadline, [&] { return beside.running == 0; });
    outcome.files = beside.files;
    // A sync still running has made none of its files durable yet as far as anyone can tell.
    outcome.left = outcome.ended ? beside.left : beside.files;
    outcome.error = beside.error;
    return outcome;
}

void TelemetryModule::Stop(const std::function<void()>& onKept) {
    LOG_INFO << "TelemetryModule::Stop";
    // No group's sync is planned on the scheduler any more: what waits goes with the stop's keep, and
    // a record written later is synced by its writer.
    store.Unsynced()->Close();
    RunList queued = TakeQueueForStop();
    std::lock_guard guard(workerLock);
    TakenRun taken = HaltForStop();
    if (taken.taken || !worker.joinable()) {
        // The worker adds nothing more: the run taken from the plug-in with the rest of its item,
        // what a suspend held and the queue, in that order, before any wait.
        Hold(std::move(taken.work));
        RunList all = HeldRunsKeptAtStop();
        for (auto& run : queued) all.push_back(std::move(run));
        std::vector<fs::path> unsynced;
        KeepAtStop(all, &unsynced);
        // Before onKept: a stop that waits for the syncs once its keep is done finds this one.
        SyncBesideTheStop(std::move(unsynced));
        if (onKept) onKept();
        AwaitWorker(taken, "TelemetryModule::Stop", true);
        SayStopsCounts();
        return;
    }
    std::vector<fs::path> unsynced;
    KeepAtStop(queued, &unsynced);
    // Outside a plug-in every wait of the worker ends at the stop; it then holds what it left.
    AwaitWorker(taken, "TelemetryModule::Stop", true);
    KeepAtStop(HeldRunsKeptAtStop(), &unsynced);
    SyncBesideTheStop(std::move(unsynced));
    if (onKept) onKept();
    SayStopsCounts();
}

void TelemetryModule::SayStopsCounts() {
    // The agent may end next: nothing of the counts waits for the scheduler or the next failure,
    // and a failure whose cause has ended is said as ended, not as under way.
    SayDropped();
    ProbeWrites();
    SayUnsaidFailures();
}

TelemetryModule::TakenRun TelemetryModule::HaltWorker(bool inHand) {
    TakenRun result;
    const std::shared_ptr<WorkerShare> current = Share();
    current->Halt();
    std::lock_guard lock(current->lock);
    // Once taken, the run is an earlier halt's: a second stop does not keep it again.
    // A run past its plug-in is the collector's to send, or to keep in a resend record when the stop
    // cuts the send: only the rest of its item is taken then.
    const bool past = inHand && current->inRun && !current->inPlugin && current->leftPlugin;
    if ((current->inPlugin || (inHand && current->inRun)) && !current->taken) {
        // The run and the rest of its item are the halt's now; the worker goes on with none.
        current->taken = true;
        current->tookRest = past;
        result.taken = true;
        result.since = std::chrono::steady_clock::now();
        result.holder = current->running;
        result.work.item = current->item;
        if (past && current->item && current->item->SysEvent.hold) {
            std::lock_guard finishingGuard(finishingLock);
            finishing = current->item->SysEvent.hold;
        }
        // The list lives on the worker's stack, which is inside the plug-in.
        if (current->list == nullptr) {
            result.work.whole = true;
        } else {
            for (size_t i = current->index + (past ? 1 : 0); i < current->list->size(); ++i) {
                result.work.runs.push_back((*current->list)[i]);
            }
        }
    }
    return result;
}

bool TelemetryModule::AwaitWorker(const TakenRun& taken, const char* who, bool untilEnded) {
    if (!worker.joinable()) return true;
    // From this thread: the worker is inside the plug-in. An executor is told to end and killed
    // after the grace; a run inside this process cannot be ended.
    const auto told = std::chrono::steady_clock::now();
    if (taken.holder) taken.holder->Stop(std::min(waitOnStopMs, kStopPluginGraceMs), false);
    auto until = std::chrono::steady_clock::now() + kStopWorkerWait;
    // The thread's own share: after a resume that could not start its worker, the current share has
    // no thread, and `worker` is still the one before, ending outside its plug-in.
    const std::shared_ptr<WorkerShare> current = workerShare;
    std::unique_lock lock(current->lock);
    // A run the stop took in its plug-in with the queue, before the teardown, has had the time since
    // to return already (on a busy disk, the time the queue took to write): that is not waited
    // again. A run past its plug-in still has its send to end, and gets the whole wait.
    if (taken.taken && !current->tookRest && taken.since < told)
        until -= std::min<std::chrono::steady_clock::duration>(told - taken.since,
                                                               kStopWorkerWait - kStopWorkerLeastWait);
    if (!current->changed.wait_until(lock, until, [&] { return current->ended; })) {
        if (current->taken) {
            lock.unlock();
            LOG_WARNING << who << " leaves the worker behind: the plug-in run of collector "
                        << (taken.holder ? taken.holder->RunName() : std::string()) << " version "
                        << (taken.holder ? taken.holder->FoundVersion() : std::string()) << " did not return";
            worker.detach();
            foundation::NoteLeftBehind();
            return true;
        }
        if (!untilEnded) return false;
        // Outside a plug-in every wait of the worker ends at the run's stop.
        LOG_WARNING << "TelemetryModule::Stop is still waiting for the worker";
        current->changed.wait(lock, [&] { return current->ended; });
    }
    lock.unlock();
    worker.join();
    // A run the halt took is still named there, and its collector's gate names the share.
    current->Begin(nullptr);
    return true;
}

}  // namespace zelko::plenar::agent
