// The queue's bound: beyond a few thousand runs in memory, the runs of each event wait on disk as
// postponed runs of their own collectors (reason "queue"), under one time stamp and numbered in the
// order they came. A stand-in item in the queue marks their place: the worker takes them up there,
// batch by batch, and what comes meanwhile waits on disk behind them, so every run runs once, in
// order, and memory stays flat however large the flood. A stop leaves them where they are; the next
// start replays them with the runs the stop kept.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "telemetry/telemetry_module.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;

namespace {

std::string SpillDropKey() {
    return SaveFailureKey(PostponedFolder(), "the runs of later events past the queue's bound");
}

}  // namespace

void TelemetryIntake::SpillDropEnded() {
    if (!std::exchange(spillDropping, false)) return;
    SayFailureEnded(SpillDropKey(), "TelemetryModule queues the runs of later events in memory again");
    // Nor are their files tried any more.
    SayFailureEnded(SaveFailureKey(PostponedFolder(), kSpilledRunOutcome),
                    "TelemetryModule writes no runs beyond the queue's bound any more: the queue has room again");
}

size_t TelemetryIntake::RunCount(const TelemetryEvent& item) const {
    if (item.Spilled) return 0;
    size_t count = 0;
    if (const auto found = module.table.byKey.find(item.Type); found != module.table.byKey.end())
        count += found->second.size();
    if (const auto found = module.table.byCode.find(item.Type.dwControl); found != module.table.byCode.end())
        count += found->second.size();
    return count;
}

bool TelemetryIntake::Spill(const TelemetryEvent& item) {
    if (!KeepsAtStop(item)) return false;
    const size_t runs = RunCount(item);
    if (runs == 0) return false;
    if (!spill.active) {
        if (queuedRuns + runs <= kQueuedRunsBound && queuedBytes + EventBytes(item) <= kQueuedBytesBound) {
            return false;
        }
        StartSpill();
    }
    RunList list;
    module.table.MatchCollectors(std::make_shared<TelemetryEvent>(item), list, false);
    size_t saved = 0;
    for (const auto& [collector, run] : list) {
        if (SaveSpilledRun(collector, *run)) {
            ++saved;
            SettleRecordRun(*run, RunState::kWaitingOnDisk);
        } else {
            module.CountDropped(collector ? collector->name : std::string(), "queue", 1, run->SysEvent.hold);
        }
    }
    spill.saved += saved;
    if (saved < list.size()) spillDropping = true;
    if (!spill.said) {
        spill.said = true;
        // Said once its first runs are written or not: a full disk takes none of them. A bound that
        // is met again and again (a gate shut on a full disk) is said once an interval.
        const std::string held = "TelemetryModule holds " + std::to_string(queuedRuns.load()) +
                                 " queued collector runs (" + std::to_string(queuedBytes.load()) +
                                 " bytes of events): the runs of later events ";
        const std::string folder = PostponedFolder().string();
        if (saved > 0) {
            SayFailure("TelemetryModule spill", logging::info, held + "wait on disk in " + folder);
        } else {
            // A failure to write in the folder: ended by the next run written there, or once the runs
            // of later events are queued in memory again.
            SayFailure(SpillDropKey(), logging::warning,
                       held + "could not be written to wait on disk in " + folder + ": they are dropped");
        }
    }
    return true;
}

void TelemetryIntake::StartSpill() {
    const fs::path folder = PostponedFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A stamp no record carries yet (a clock that stands still gives the same one twice), so that
    // the spill's names are its own.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    int64_t ticks = platform::NowTicks();
    std::string stamp;
    for (;; ++ticks) {
        stamp = PostponedFileName(EventKey{}, ticks).substr(std::string("postponed_system_").size());
        stamp.resize(stamp.size() - std::string(".ppnd").size());
        const bool taken = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return name.find("_" + stamp) != std::string::npos;
        });
        if (!taken) break;
    }
    spill = SpillState{true, ticks, stamp, 1, 1};
    spillSince = ticks;
    TelemetryEvent mark;
    mark.Spilled = true;
    module.queue.Push(mark);
}

int64_t TelemetryIntake::MemoryRunsTicks() const {
    return std::min(platform::NowTicks(), spillSince.load() - 1);
}

std::string TelemetryIntake::SpillStamp() {
    std::lock_guard lock(intakeLock);
    return spill.active ? spill.stamp : std::string();
}

void TelemetryIntake::TakeUpSpill(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                  WorkerShare& share) {
    WalkWindow walk(share, module.runStop);
    while (!module.Halting(share)) {
        RunList runs = TakeSpilled();
        if (runs.empty()) {
            std::lock_guard lock(intakeLock);
            if (spill.taken < spill.written) continue;
            spill.active = false;
            spillSince = kNoSpill;
            // Its drops were counted as they came.
            if (spill.saved > 0) {
                SayFailure("TelemetryModule spill taken up", logging::info,
                           "TelemetryModule took up every collector run that waited on disk");
            }
            return;
        }
        module.runner.RunPairs(runs, item, leave, share);
        if (leave) break;
    }
    leave = true;
    // What waits on disk stays there: at a stop for the next start, at a suspend for the resume,
    // after what the worker held.
    if (!module.Stopping()) module.queue.PushFront(*item);
}

bool TelemetryIntake::QueueHasRoomFor(const TelemetryEvent& item) const {
    // One run larger than the bytes' bound alone still waits: the bound is for the many.
    return queuedRuns < kQueuedRunsBound &&
           (queuedBytes == 0 || queuedBytes + EventBytes(item) <= kQueuedBytesBound);
}

std::string TelemetryIntake::UnwrittenOutcome(const TelemetryEvent& item) const {
    if (!item.KeptFile.empty()) return "its record stays for a later pass";
    if (!KeepsAtStop(item)) return "the run is not kept";
    if (module.Stopping()) return "the run is kept with the queue for the next start";
    if (!QueueHasRoomFor(item)) {
        return "the run is dropped: the queue holds its bound of " + std::to_string(kQueuedRunsBound) +
               " runs or " + std::to_string(kQueuedBytesBound) + " bytes";
    }
    return "the run waits in memory to meet its gate again";
}

void TelemetryIntake::KeepUnwritten(const CollectorPtr& collector,
                                    const std::shared_ptr<TelemetryEvent>& item, const char* reason) {
    if (!item->KeptFile.empty()) {
        module.walks.LeaveReplay(*item);
        return;
    }
    // What a stop would not keep the next start sends again (a required run, the custom one).
    if (!KeepsAtStop(*item)) return SettleRecordRun(*item, RunState::kDropped);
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
        if (module.Stopping()) {
            fate = kStopping;
        } else if (QueueHasRoomFor(*own)) {
            unwritten.emplace_back(collector, own);
            ++queuedRuns;
            queuedBytes += EventBytes(*own);
            fate = kHeld;
        }
    }
    if (fate == kStopping) {
        module.halts.KeepAtStop({{collector, own}});
    } else if (fate == kDropped) {
        module.CountDropped(collector->name, reason, 1, own->SysEvent.hold);
    } else {
        // The pass that meets its gate again.
        module.walks.EnsureSendPostponedTask();
    }
}

RunList TelemetryIntake::TakeUnwritten(size_t limit) {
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

bool TelemetryIntake::SaveSpilledRun(const CollectorPtr& collector, const TelemetryEvent& item) {
    const KeptRunStore::Saved saved = module.store.SaveSpilled(collector, item, spill.ticks, spill.written);
    if (saved == KeptRunStore::Saved::NotWritten) module.PlanWriteProbe();
    return saved == KeptRunStore::Saved::Written;
}

RunList TelemetryIntake::TakeSpilled() {
    std::string stamp;
    uint64_t from = 0;
    uint64_t upTo = 0;
    {
        std::lock_guard lock(intakeLock);
        stamp = spill.stamp;
        from = spill.taken;
        upTo = spill.written;
    }
    RunList runs;
    if (from >= upTo) return runs;
    // The lowest numbers from `from` on: one listing per batch, whatever the folder holds.
    const fs::path folder = PostponedFolder();
    FirstRecords<std::pair<uint64_t, std::string>> first(kSpilledRunsBatch);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.find(stamp) == std::string::npos) continue;
        const auto fields = Utils::Split(entry.path().stem().string(), "_");
        if (fields.size() != 4 || fields[2] != stamp) continue;
        const auto number = static_cast<uint64_t>(KeptRunClash(fields));
        if (number < from || number >= upTo) continue;
        first.Offer({number, std::move(name)});
    }
    const auto found = first.Take();
    // Every number below upTo was written before it was read: what is not found is gone.
    uint64_t next = found.size() < kSpilledRunsBatch ? upTo : found.back().first + 1;
    BatchBytes batch;
    for (const auto& [number, name] : found) {
        if (batch.Full(runs)) {
            next = number;
            break;
        }
        const fs::path path = folder / name;
        try {
            if (module.store.Claimed(path)) continue;
            module.walks.TakePostponedRecord(path, module.store.Read(path), runs);
        } catch (const std::exception& e) {
            KeptRunStore::RemoveCorrupted(path, e.what());
        } catch (...) {
            KeptRunStore::RemoveCorrupted(path, "");
        }
    }
    std::lock_guard lock(intakeLock);
    spill.taken = next;
    return runs;
}

}  // namespace zelko::plenar::agent
