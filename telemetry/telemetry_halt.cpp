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

std::shared_ptr<WorkerShare> TelemetryModule::Share() const {
    std::lock_guard guard(runner.shareLock);
    return runner.share;
}

bool TelemetryModule::Stopping() const { return stopping || runStop->Cancelled(); }

bool TelemetryModule::Halting(const WorkerShare& worker) const { return Stopping() || worker.Halted(); }

// ---- start, suspend, resume, stop ----

void TelemetryHalts::StartWorker() {
    const std::shared_ptr<WorkerShare> current = module.Share();
    try {
        // The worker before, still ending outside a plug-in, is the new one's to wait for once it
        // runs; kept here while no thread could be made for it.
        auto prior = std::make_shared<std::thread>();
        *prior = std::move(module.runner.worker);
        {
            std::lock_guard lock(current->lock);
            current->ended = false;
        }
        // Running from before its first item: the worker may be done with several before this
        // thread goes on.
        module.runner.running = true;
        try {
            module.runner.worker = std::thread([this, current, prior] {
                module.runner.ProcessingLoopFunc(current, std::move(*prior));
                std::lock_guard lock(current->lock);
                current->ended = true;
                current->changed.notify_all();
            });
            module.runner.workerShare = current;
        } catch (...) {
            // The old worker is back in `worker` with its own share, which a halt's wait watches.
            module.runner.worker = std::move(*prior);
            std::lock_guard lock(current->lock);
            current->ended = true;
            throw;
        }
    } catch (const std::exception& e) {
        module.runner.running = false;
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

void TelemetryHalts::ScheduleRestart() {
    const auto delay = std::exchange(restartDelay, std::min(restartDelay * 2, kLastRestartDelay));
    try {
        module.scheduler.In(delay, [this, life = restartLife] {
            std::lock_guard lock(life->lock);
            if (!life->gone) RestartWorker(true);
        });
        restartPlanned = true;
    } catch (const std::exception& e) {
        LOG_ERROR << "TelemetryModule could not plan the start of its worker: " << e.what();
    }
}

void TelemetryHalts::RestartWorker(bool planned) {
    std::lock_guard lock(module.runner.workerLock);
    std::lock_guard order(module.runner.runningLock);
    if (planned) restartPlanned = false;
    if (!restartPending || module.runner.running || module.Stopping()) return;
    LOG_INFO << "TelemetryModule starts its worker again";
    RenewShare();
    StartWorker();
}

void TelemetryModule::Start() {
    LOG_INFO << "TelemetryModule::Start";
    std::lock_guard lock(runner.workerLock);
    std::lock_guard order(runner.runningLock);
    halts.StartWorker();
}

void TelemetryHalts::Suspend() {
    TakenRun taken = HaltWorker();
    module.runner.running = false;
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
    std::lock_guard lock(runner.workerLock);
    // Ordered with an old worker's end: a worker that runs is the current one, and says so.
    std::lock_guard order(runner.runningLock);
    {
        std::lock_guard intake(this->intake.intakeLock);
        this->intake.suspended = false;
    }
    if (runner.running || Stopping()) return;
    LOG_INFO << "TelemetryModule::loop started again";
    // The suspend's wake-up, when the worker halted before it took it.
    queue.EraseIf(IsSuspendRequest);
    halts.RenewShare();
    // A worker a suspend left ending outside a plug-in is waited for by the new one, not here: the
    // caller is the scheduler's thread.
    halts.StartWorker();
}

void TelemetryHalts::RenewShare() {
    const std::shared_ptr<WorkerShare> current = module.Share();
    {
        std::lock_guard lock(current->lock);
        if (current->ended) {
            // No thread runs with it: ready for the next worker as it is.
            current->stopping = false;
            current->refused = false;
            current->run = RunLife();
            current->running = nullptr;
            current->item = nullptr;
            current->list = nullptr;
            current->index = 0;
            return;
        }
    }
    // The old one stays with the worker that still runs; the collectors' gates keep naming it, so
    // that a run that worker reaches is refused, until the new worker has waited for it.
    std::lock_guard guard(module.runner.shareLock);
    module.runner.share = std::make_shared<WorkerShare>(module.runner.seats);
}

void TelemetryHalts::UseShare(const std::shared_ptr<WorkerShare>& current) {
    for (const auto& collector : module.table.collectors)
        std::atomic_store(&collector->runGate, std::shared_ptr<PluginRunGate>(current));
    if (module.table.customCollector)
        std::atomic_store(&module.table.customCollector->runGate, std::shared_ptr<PluginRunGate>(current));
}

RunList TelemetryHalts::TakeQueueForStop() {
    {
        // No worker is started again after the stop, nor by a planned start once the module is gone.
        std::lock_guard lock(restartLife->lock);
        restartLife->gone = true;
        restartPending = false;
    }
    // Taken rather than cleared: an event-log entry a subscription has passed is not delivered
    // again. Kept before the wait for the worker, whose run in progress may outlast the stop.
    std::lock_guard lock(module.intake.intakeLock);
    module.stopping = true;
    // The runs that could not be written where they were to wait came before the queue's.
    RunList queued = module.intake.TakeUnwritten();
    for (auto& run : QueuedRuns(module.queue.TakeAll())) queued.push_back(std::move(run));
    module.intake.queuedRuns = 0;
    module.intake.queuedBytes = 0;
    TelemetryEvent stop;
    stop.IsStop = true;
    module.queue.Push(stop);
    return queued;
}

TakenRun TelemetryHalts::HaltForStop(bool inHand) {
    TakenRun taken = HaltWorker(inHand);
    module.runner.running = false;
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
    RunList queued = halts.TakeQueueForStop();
    RunList all;
    // A suspend may hold the worker's lock while it waits for the worker: not waited for here.
    std::unique_lock guard(runner.workerLock, std::try_to_lock);
    if (guard.owns_lock()) {
        // The run in hand is the stop's, wherever the worker is in it: a bound that passes before
        // the worker ends it loses nothing.
        TakenRun taken = halts.HaltForStop(true);
        if (taken.taken || !runner.worker.joinable()) {
            halts.Hold(std::move(taken.work));
            all = halts.HeldRunsKeptAtStop();
        }
    }
    for (auto& run : queued) all.push_back(std::move(run));
    std::vector<fs::path> unsynced;
    halts.KeepAtStop(all, &unsynced);
    // Beside the teardown: on a busy disk the sync waits its turn behind other writers' writes.
    TelemetryHalts::SyncBesideTheStop(std::move(unsynced));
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

void TelemetryHalts::SyncBesideTheStop(std::vector<fs::path> files) {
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
    RunList queued = halts.TakeQueueForStop();
    std::lock_guard guard(runner.workerLock);
    TakenRun taken = halts.HaltForStop();
    if (taken.taken || !runner.worker.joinable()) {
        // The worker adds nothing more: the run taken from the plug-in with the rest of its item,
        // what a suspend held and the queue, in that order, before any wait.
        halts.Hold(std::move(taken.work));
        RunList all = halts.HeldRunsKeptAtStop();
        for (auto& run : queued) all.push_back(std::move(run));
        std::vector<fs::path> unsynced;
        halts.KeepAtStop(all, &unsynced);
        // Before onKept: a stop that waits for the syncs once its keep is done finds this one.
        TelemetryHalts::SyncBesideTheStop(std::move(unsynced));
        if (onKept) onKept();
        halts.AwaitWorker(taken, "TelemetryModule::Stop", true);
        halts.SayStopsCounts();
        return;
    }
    std::vector<fs::path> unsynced;
    halts.KeepAtStop(queued, &unsynced);
    // Outside a plug-in every wait of the worker ends at the stop; it then holds what it left.
    halts.AwaitWorker(taken, "TelemetryModule::Stop", true);
    halts.KeepAtStop(halts.HeldRunsKeptAtStop(), &unsynced);
    TelemetryHalts::SyncBesideTheStop(std::move(unsynced));
    if (onKept) onKept();
    halts.SayStopsCounts();
}

void TelemetryHalts::SayStopsCounts() {
    // The agent may end next: nothing of the counts waits for the scheduler or the next failure,
    // and a failure whose cause has ended is said as ended, not as under way.
    module.SayDropped();
    ProbeWrites();
    SayUnsaidFailures();
}

TakenRun TelemetryHalts::HaltWorker(bool inHand) {
    TakenRun result;
    const std::shared_ptr<WorkerShare> current = module.Share();
    current->Halt();
    std::lock_guard lock(current->lock);
    // Once taken, the run is an earlier halt's: a second stop does not keep it again.
    // A run past its plug-in is the collector's to send, or to keep in a resend record when the stop
    // cuts the send: only the rest of its item is taken then.
    RunLife& run = current->run;
    const bool past = inHand && run.Publishing();
    if ((run.InPlugin() || (inHand && run.InRun())) && run.TakeByHalt(past)) {
        // The run and the rest of its item are the halt's now; the worker goes on with none.
        result.taken = true;
        result.since = std::chrono::steady_clock::now();
        result.holder = current->running;
        result.work.item = current->item;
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

bool TelemetryHalts::AwaitWorker(const TakenRun& taken, const char* who, bool untilEnded) {
    if (!module.runner.worker.joinable()) return true;
    // From this thread: the worker is inside the plug-in. An executor is told to end and killed
    // after the grace; a run inside this process cannot be ended.
    const auto told = std::chrono::steady_clock::now();
    if (taken.holder) taken.holder->Stop(std::min(module.settings.waitOnStopMs, kStopPluginGraceMs), false);
    auto until = std::chrono::steady_clock::now() + kStopWorkerWait;
    // The thread's own share: after a resume that could not start its worker, the current share has
    // no thread, and `worker` is still the one before, ending outside its plug-in.
    const std::shared_ptr<WorkerShare> current = module.runner.workerShare;
    std::unique_lock lock(current->lock);
    // A run the stop took in its plug-in with the queue, before the teardown, has had the time since
    // to return already (on a busy disk, the time the queue took to write): that is not waited
    // again. A run past its plug-in still has its send to end, and gets the whole wait.
    if (taken.taken && !current->run.LeftToFinish() && taken.since < told)
        until -= std::min<std::chrono::steady_clock::duration>(told - taken.since,
                                                               kStopWorkerWait - kStopWorkerLeastWait);
    if (!current->changed.wait_until(lock, until, [&] { return current->ended; })) {
        if (current->run.TakenByHalt()) {
            lock.unlock();
            LOG_WARNING << who << " leaves the worker behind: the plug-in run of collector "
                        << (taken.holder ? taken.holder->RunName() : std::string()) << " version "
                        << (taken.holder ? taken.holder->FoundVersion() : std::string()) << " did not return";
            module.runner.worker.detach();
            foundation::NoteLeftBehind();
            return true;
        }
        if (!untilEnded) return false;
        // Outside a plug-in every wait of the worker ends at the run's stop.
        LOG_WARNING << "TelemetryModule::Stop is still waiting for the worker";
        current->changed.wait(lock, [&] { return current->ended; });
    }
    lock.unlock();
    module.runner.worker.join();
    // A run the halt took is still named there, and its collector's gate names the share.
    current->Begin(nullptr);
    return true;
}

}  // namespace zelko::plenar::agent
