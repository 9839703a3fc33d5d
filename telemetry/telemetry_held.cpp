// What a halt holds: the work a halted worker left, held in order for the resume (or kept by the
// stop), on disk as it is held when a suspend holds it, and what a stop keeps of the queue.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "telemetry/halts.h"
#include "telemetry/telemetry_module.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;

void TelemetryHalts::Hold(HeldWork work) {
    if (!work.item || (!work.whole && work.runs.empty())) return;
    // A stop keeps what is held itself, once the worker has left.
    if (!module.Stopping()) {
        if (work.whole) {
            auto item = std::make_shared<TelemetryEvent>(*work.item);
            KeepHeld({item.get()}, nullptr);
            work.item = std::move(item);
        } else {
            KeepHeld({}, &work.runs);
        }
    }
    std::lock_guard lock(heldLock);
    held.push_front(std::move(work));
}

void TelemetryHalts::KeepHeld(const std::vector<TelemetryEvent*>& items, RunList* runs) {
    // What a stop does not keep, the next start sends again: it stays in memory only.
    RunList unsaved;
    std::vector<size_t> selected;  // how many runs of `unsaved` each item selects
    for (TelemetryEvent* item : items) {
        const size_t before = unsaved.size();
        if (HaltKeeps(Halt::kStop, *item) && item->KeptFiles.empty())
            module.table.MatchCollectors(std::make_shared<TelemetryEvent>(*item), unsaved, false);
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
    module.SavePostponedRuns(unsaved, "suspend", &paths);
    // Under way: neither the replay of 215 nor that of 216 takes them.
    module.store.Claim(paths);
    // What is on disk has settled for its record: a crash replays it from there.
    const auto written = [](const fs::path& path) { return !path.empty(); };
    size_t at = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (selected[i] == 0) continue;
        const auto from = paths.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = from + static_cast<std::ptrdiff_t>(selected[i]);
        items[i]->KeptFiles.assign(from, to);
        for (auto path = from; path != to; ++path) {
            if (written(*path)) SettleRecordRun(*items[i], RunState::kWaitingOnDisk);
        }
        if (std::all_of(from, to, written)) items[i]->SysEvent.hold.reset();
        at += selected[i];
    }
    for (size_t i = ofItems; i < unsaved.size(); ++i) {
        unsaved[i].second->KeptFile = paths[i];
        if (!written(paths[i])) continue;
        SettleRecordRun(*unsaved[i].second, RunState::kWaitingOnDisk);
        unsaved[i].second->SysEvent.hold.reset();
    }
}

void TelemetryHalts::KeepQueued() {
    std::lock_guard lock(module.intake.intakeLock);
    if (module.Stopping()) return;
    module.intake.suspended = true;
    module.queue.Update([this](std::deque<TelemetryEvent>& items) {
        std::vector<TelemetryEvent*> queued;
        for (auto& item : items) queued.push_back(&item);
        KeepHeld(queued, nullptr);
    });
}

void TelemetryHalts::HoldLeft(const std::shared_ptr<TelemetryEvent>& item, const RunList& runList,
                              size_t from) {
    HeldWork work{item, {}, false};
    for (size_t i = from; i < runList.size(); ++i) {
        if (HaltKeeps(Halt::kSuspend, *runList[i].second)) work.runs.push_back(runList[i]);
    }
    HoldOrKeep(std::move(work));
}

void TelemetryHalts::HoldOrKeep(HeldWork work) {
    if (!module.Stopping()) {
        Hold(std::move(work));
        return;
    }
    if (!work.item) return;
    RunList runs;
    if (work.whole) {
        if (KeepsAtStop(*work.item)) module.table.MatchCollectors(work.item, runs, false);
    } else {
        for (auto& run : work.runs) {
            if (KeepsAtStop(*run.second)) {
                runs.push_back(std::move(run));
            } else {
                SettleRecordRun(*run.second, RunState::kDropped);  // the next start sends it again
            }
        }
    }
    KeepAtStop(runs);
}

bool TelemetryModule::HoldsUnkeptRuns() const {
    {
        const std::shared_ptr<WorkerShare> current = Share();
        std::lock_guard lock(current->lock);
        if (!current->ended && !current->run.TakenByHalt() && current->item && KeepsAtStop(*current->item)) return true;
    }
    {
        std::lock_guard lock(intake.unwrittenLock);
        if (!intake.unwritten.empty()) return true;
    }
    std::lock_guard lock(halts.heldLock);
    for (const auto& each : halts.held) {
        if (each.whole && each.item->KeptFiles.empty() && KeepsAtStop(*each.item)) return true;
        for (const auto& run : each.runs) {
            if (run.second->KeptFile.empty() && KeepsAtStop(*run.second)) return true;
        }
    }
    return false;
}

std::optional<HeldWork> TelemetryHalts::PopHeld() {
    std::lock_guard lock(heldLock);
    if (held.empty()) return std::nullopt;
    HeldWork work = std::move(held.front());
    held.pop_front();
    return work;
}

RunList TelemetryHalts::HeldRunsKeptAtStop() {
    std::deque<HeldWork> work;
    {
        std::lock_guard lock(heldLock);
        work.swap(held);
    }
    RunList runs;
    for (auto& each : work) {
        if (each.whole) {
            if (HaltKeeps(Halt::kStop, *each.item)) module.table.MatchCollectors(each.item, runs, false);
            continue;
        }
        for (auto& run : each.runs) {
            if (HaltKeeps(Halt::kStop, *run.second)) runs.push_back(std::move(run));
        }
    }
    return runs;
}

RunList TelemetryHalts::QueuedRuns(std::deque<TelemetryEvent> queued) const {
    RunList runs;
    size_t notKept = 0;
    for (auto& item : queued) {
        if (!HaltKeeps(Halt::kStop, item) || item.Spilled) {
            notKept += !item.IsStop && !item.Spilled;
            continue;
        }
        module.table.MatchCollectors(std::make_shared<TelemetryEvent>(std::move(item)), runs, false);
    }
    if (notKept > 0) {
        LOG_INFO << "TelemetryModule::Stop not keeping " << notKept << " queued control events";
    }
    return runs;
}

void TelemetryHalts::KeepAtStop(const RunList& runs, std::vector<fs::path>* unsynced) {
    if (runs.empty()) {
        // What the spill wrote since its last sync is the stop's to make durable all the same.
        module.SavePostponedRuns({}, "stop", nullptr, unsynced);
        return;
    }
    // A replayed run's record, or one a suspend held, is on disk already: it stays as it stands.
    RunList unsaved;
    for (const auto& run : runs) {
        if (run.second->KeptFile.empty()) unsaved.push_back(run);
    }
    std::vector<fs::path> paths;
    const size_t kept =
        runs.size() - unsaved.size() +
        module.SavePostponedRuns(unsaved, "stop", &paths, unsynced, KeptRunStore::Kept::Batch);
    LOG_INFO << "TelemetryModule::Stop kept " << kept << " of " << runs.size()
             << " queued collector runs as postponed runs for the next start";
    if (kept < runs.size()) {
        for (size_t i = 0; i < unsaved.size(); ++i) {
            if (!paths[i].empty()) continue;
            module.CountDropped(unsaved[i].first ? unsaved[i].first->name : std::string(), "stop");
            // The next start hands its record on again.
            SettleRecordRun(*unsaved[i].second, RunState::kUnkept);
        }
        // The stop may end the agent next: said now, not on the scheduler.
        module.SayDropped();
    }
    // Each run on disk has settled for its record, even one whose worker hangs in its plug-in inside
    // the process for ever. A sibling the worker still finishes past its plug-in settles as it ends.
    for (size_t i = 0; i < unsaved.size() && i < paths.size(); ++i) {
        if (!paths[i].empty()) SettleRecordRun(*unsaved[i].second, RunState::kKeptOnDisk);
    }
}

}  // namespace zelko::plenar::agent
