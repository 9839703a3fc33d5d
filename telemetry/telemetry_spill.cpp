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
    if (const auto found = module.byKey.find(item.Type); found != module.byKey.end()) count += found->second.size();
    if (const auto found = module.byCode.find(item.Type.dwControl); found != module.byCode.end()) count += found->second.size();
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
    module.MatchCollectors(std::make_shared<TelemetryEvent>(item), list, false);
    size_t saved = 0;
    for (const auto& [collector, run] : list) {
        if (SaveSpilledRun(collector, *run)) {
            ++saved;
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

void TelemetryIntake::TakeUpSpill(const std::shared_ptr<TelemetryEvent>& item, bool& leave, WorkerShare& share) {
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

}  // namespace zelko::plenar::agent
