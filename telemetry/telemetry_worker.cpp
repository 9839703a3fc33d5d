// The telemetry worker: one thread that takes the queue's items in order, matches collectors by their
// event keys, spreads and gates their runs, runs them and settles each (sent, kept for resend,
// postponed, kept in memory or dropped and said), reporting its outcome. Once a halt took its share
// (RunLife::TakenByHalt) it touches nothing of the module, which the stop may have ended.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "telemetry/publish_window.h"
#include "telemetry/telemetry_module.h"
#include "telemetry/write_probes.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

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

}  // namespace

void TelemetryModule::StopCollectors() {
    if (const CollectorPtr running = Share()->Running()) running->Stop(settings.waitOnStopMs, false);
    if (table.customCollector) table.customCollector->Stop(settings.waitOnStopMs, false);
}

void TelemetryModule::Report(const Error& result, const TelemetryEvent& item) {
    // A 220's own report sums up its list: it says no publish went through, so it plans no walk.
    if (item.Type.dwControl != 215 && item.Type.dwControl != 220) {
        // A run that kept its data for resend as its publish failed; or one whose publish went through
        // while kept records wait for a cloud that refused them.
        if (result && result.type() == kCollectorErrorType &&
            result.code() == static_cast<int32_t>(CollectorErrorEnum::PublishFailed)) {
            walks.PlanResendRetry(false);
        } else if (!result && walks.resendWaits) {
            walks.PlanResendRetry(true);
        }
    }
    if (result) {
        if (onError) onError(result, item);
    } else if (onDone) {
        onDone(item);
    }
}

void TelemetryWorker::ProcessingLoopFunc(const std::shared_ptr<WorkerShare>& mine, std::thread prior) {
    WorkerShare& share = *mine;
    // One worker at a time: the one a suspend left ending outside its plug-in holds what it left first.
    if (prior.joinable()) prior.join();
    if (!module.Halting(share)) module.halts.UseShare(mine);
    bool quiet = false;
    {
        std::lock_guard lock(module.halts.heldLock);
        if (!module.halts.held.empty() && !module.Halting(share)) {
            size_t count = 0;
            for (const auto& each : module.halts.held) count += each.whole ? 1 : each.runs.size();
            LOG_INFO << "TelemetryModule runs " << count << " collector runs held at a suspend";
        }
    }
    while (!module.Halting(share)) {
        // What a halt held goes first, each as the item it came from would have run.
        std::optional<HeldWork> work = module.halts.PopHeld();
        const std::shared_ptr<TelemetryEvent> item =
            work ? work->item : std::make_shared<TelemetryEvent>(module.queue.Pop());
        if (!work) {
            Lower(module.intake.queuedRuns, module.intake.RunCount(*item));
            Lower(module.intake.queuedBytes, EventBytes(*item));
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
            if (module.onError)
                module.onError(Error(shared::error::ErrorCategory::EC_StdException, 1, e.what()), *item);
        } catch (...) {
            if (share.Taken()) return;
            LOG_ERROR << "TelemetryModule: processing of event " << item->Type.dwControl << " failed";
            share.Begin(nullptr);
            if (module.onError)
                module.onError(Error(shared::error::ErrorCategory::EC_Unknown, 1, "Unknown exception type."),
                               *item);
        }
        // Taken by the halt: the module may be gone already.
        if (share.Taken()) return;
        if (item->Type.dwControl == 216) SayGated(share);
        module.PlanWriteProbe();
        if (leave) {
            quiet = module.Halting(share) && !item->IsStop && item->Type.dwControl != 251;
            break;
        }
    }
    {
        // A worker that a resume has replaced leaves the queue, the collectors and `running` to the
        // new one: the resume waits for this end, or this end sees it has been replaced.
        std::lock_guard order(runningLock);
        if (module.Share() == mine) {
            // A suspend's request that the halt let this worker leave before: answered as if taken.
            if (!module.Stopping() && module.queue.EraseIf(IsSuspendRequest) > 0) module.StopCollectors();
            if (const auto hook = std::atomic_load(&workerEndHook); hook && *hook) (*hook)();
            running = false;
        }
    }
    SayGated(share);
    if (!quiet) {
        LOG_INFO << "TelemetryModule ProcessingLoopFunc exiting...";
    }
}

void TelemetryWorker::ProcessItem(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                  WorkerShare& share) {
    const uint32_t code = item->Type.dwControl;
    if (item->IsStop || code == 250 || code == 251) {
        // Decided first: whatever the stop calls do, a stop request ends the loop.
        leave = code != 250;
        module.StopCollectors();
        return;
    }
    if (module.Halting(share)) {
        // Taken as the halt came: held whole, which the stop keeps as it keeps the queue's.
        module.halts.HoldOrKeep({item, {}, true});
        leave = true;
        return;
    }
    if (item->Spilled) {
        module.intake.TakeUpSpill(item, leave, share);
        return;
    }
    if (code == 205) {
        RunCustom(item, leave, share);
        return;
    }

    RunList runList;
    if (code == 215 && item->Type.dwEventType == TelemetryWalks::kResendRetry) {
        module.walks.RetryResend(share);
        return;
    }
    if (code == 215) {
        const Error result = module.ResendCollectorsData([&share, this] { return module.Halting(share); });
        if (module.resend.Cut()) module.walks.PlanResendRetry(false);
        if (module.Halting(share)) {
            // The walk ended between records: those left stay on disk, walked again after a resume.
            module.halts.HoldOrKeep({item, {}, true});
            leave = true;
            return;
        }
        module.Report(result, *item);
        // What the last stop kept, or a suspend held, goes out with the unsent data, not after a
        // spreading interval.
        module.walks.ReplayKeptRuns(item, leave, share);
        return;
    } else if (code == 216) {
        module.walks.SendPostponedRuns(item, leave, share);
        return;
    } else {
        module.table.MatchCollectors(item, runList, true);
        if (code != 220 && !NeverSpread(code) && module.settings.spreadCollectors && !runList.empty()) {
            const int64_t now = platform::NowTicks();
            if (now - module.lastRunTime <
                    module.settings.spreadIntervalSeconds * platform::kTicksPerSecond ||
                module.IsAnyPostponedCollectors()) {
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

void TelemetryWorker::RunCustom(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                WorkerShare& share) {
    // Held here: a run taken by the stop may outlive the module.
    const CollectorPtr custom = module.table.customCollector;
    share.Begin(custom, nullptr, 0, item);
    const Error result = custom->Process(*item);
    if (share.Taken()) return;
    share.Begin(nullptr);
    if (share.TakeRefused() || (result && EndedBeforeSending(result) && module.Halting(share))) {
        LOG_INFO << "TelemetryModule: the run of plug-in " << custom->RunName() << " was ended by the "
                 << (module.Stopping() ? "stop" : "suspend; held for the resume");
        module.halts.HoldOrKeep({item, {}, true});
        leave = true;
    }
}

void TelemetryWorker::RunPairs(const RunList& runList, const std::shared_ptr<TelemetryEvent>& item,
                               bool& leave, WorkerShare& share) {
    const uint32_t code = item->Type.dwControl;
    const bool lowEnd = module.IsLowEndSwitchOn();
    Error result;
    for (size_t i = 0; i < runList.size(); ++i) {
        // Named, not bound: a lambda below takes them, which clang refuses of a structured binding.
        const CollectorPtr& collector = runList[i].first;
        const std::shared_ptr<TelemetryEvent>& pairItem = runList[i].second;
        if (module.Halting(share)) {
            module.halts.HoldLeft(item, runList, i);
            leave = true;
            return;
        }
        const uint32_t pairCode = pairItem->Type.dwControl;
        if (lowEnd && pairCode != 220 && pairCode != 222) {
            module.FinishReplay(*pairItem);
            SettleRecordRun(*pairItem, RunState::kDropped);  // the switch lets it go unrun
            continue;
        }
        share.Begin(collector, &runList, i, item);
        PublishWindow* window = PublishWindow::Active();
        if (window != nullptr) window->BeginRun();
        bool stop = false;
        const char* unsaved = nullptr;
        RunState settled = RunState::kSent;
        try {
            result = RunCollectorGated(collector, *pairItem, stop, unsaved, share, settled);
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
                        TelemetryWalks::SettleAbandonedRun(*pairItem, *outcome);
                    });
                } else {
                    TelemetryWalks::SettleLeftRun(collector, *pairItem, unsaved != nullptr);
                }
            }
            return;
        }
        share.Begin(nullptr);
        // Refused at the plug-in's door, or ended inside it, by a stop or a suspend: it did not
        // run, so it is kept with the rest of the list, never reported as failed.
        if (share.TakeRefused() || (result && EndedBeforeSending(result) && module.Halting(share))) {
            LOG_INFO << "TelemetryModule: the run of collector " << collector->name << " was ended by the "
                     << (module.Stopping() ? "stop" : "suspend") << "; kept with the queue";
            module.halts.HoldLeft(item, runList, i);
            leave = true;
            return;
        }
        // Done: its replayed record goes at once, before anything else (a kill until then sends the
        // run again), and so before the report. One whose data could not be written anew (postponed
        // or kept for resend) stays, and a new one waits in memory.
        LOG_DEBUG << "Process collector " << collector->name << " dwControl " << pairCode
                  << (result ? " FAILED " + result.what() : std::string());
        // What a stop interrupts is no failure.
        const bool report = !stop && code != 220 && !(result && module.Halting(share));
        if (unsaved != nullptr) {
            module.intake.KeepUnwritten(collector, pairItem, unsaved);
            if (report) module.Report(result, *pairItem);
        } else if (window != nullptr) {
            // Its publish may be in flight: its record goes, and its outcome is told, once it is settled.
            const auto outcome = window->CurrentRun();
            window->Then(
                [this, collector, pairItem, result, report, outcome] {
                    module.walks.SettleWindowedRun(collector, pairItem, result, report, *outcome);
                },
                [pairItem, outcome] { TelemetryWalks::SettleAbandonedRun(*pairItem, *outcome); });
        } else {
            module.FinishReplay(*pairItem);
            SettleRecordRun(*pairItem, settled);
            if (report) module.Report(result, *pairItem);
        }
        if (stop) break;
        const bool stopNext =
            module.queue.Inspect([](const TelemetryEvent* front, size_t) { return front && front->IsStop; });
        if (stopNext) {
            module.halts.HoldLeft(item, runList, i + 1);
            break;
        }
    }
    if (code == 220) module.Report(result, *item);
}

TelemetryWorker::Error TelemetryWorker::RunThrew(const Collector& collector, std::exception_ptr thrown) {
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

namespace {
std::string_view WhyGated(const std::string& gate) {
    return gate == "game" ? "a full-screen application runs" : "CPU usage consistently high";
}
}  // namespace

void TelemetryWorker::SayGated(WorkerShare& share) {
    for (const auto& [gate, count] : share.gated) {
        const std::string_view why = WhyGated(gate);
        LOG_INFO << "TelemetryModule held back " << count
                 << (count == 1 ? " collector run" : " collector runs") << " at its gate (" << gate
                 << "): " << why;
    }
    share.gated.clear();
}

TelemetryWorker::Error TelemetryWorker::RunCollectorGated(const CollectorPtr& collector,
                                                          const TelemetryEvent& item, bool& stop,
                                                          const char*& unsaved, WorkerShare& share,
                                                          RunState& settled) {
    stop = false;
    unsaved = nullptr;
    settled = RunState::kSent;
    const uint32_t code = item.Type.dwControl;
    if (code != 220) {
        const char* gate = nullptr;
        if (!module.settings.skipGameCheck && module.statusChecker &&
            module.statusChecker->IsFullScreenD3DRunning()) {
            gate = "game";
        } else if (const double threshold =
                       code == 222 ? static_cast<double>(module.settings.idleThreshold) : -1.0;
                   !module.settings.skipCpuCheck && module.statusChecker &&
                   module.statusChecker->IsCpuUsageConsistentlyHigh(threshold)) {
            gate = "cpu";
        }
        if (gate != nullptr) {
            // Said when the gate begins to hold runs, not for each: the count comes with the next pass.
            if (share.holding != gate) {
                share.holding = gate;
                LOG_INFO << "TelemetryModule: collector runs wait at its gate (" << gate
                         << "): " << WhyGated(gate) << "; each is kept in Postponed and tried again every "
                         << module.settings.spreadIntervalSeconds << " s until the gate lets it through";
            }
            ++share.gated[gate];
            if (!module.SavePostponed(collector, item, gate, module.intake.UnwrittenOutcome(item)))
                unsaved = gate;
            settled = RunState::kKeptOnDisk;
            return {};
        }
    }
    share.holding.clear();
    {
        std::lock_guard lock(share.lock);
        share.run.StartRun();
    }
    Error result = collector->Process(item);
    // Neither sent nor kept for resend: the record it was replayed from, or the run in memory, is all
    // that is left of it. Read before the halt's test: a halt that took only the rest leaves it here.
    if (collector->LastRunUnkept()) {
        unsaved = "resend";
    } else if (result && result.type() == kCollectorErrorType &&
               result.code() == static_cast<int32_t>(CollectorErrorEnum::PublishFailed)) {
        settled = RunState::kKeptForResend;
    } else if (!result) {
        SayFailuresEnded(kResendUnkeptKey, "TelemetryModule: collector runs are sent or kept for resend again");
    }
    {
        std::lock_guard lock(share.lock);
        // Taken meanwhile: the module may be gone.
        if (!share.run.EndRun()) return result;
    }
    module.lastRunTime = platform::NowTicks();
    if (code == 220 && result.type() == kCollectorErrorType) stop = true;
    return result;
}

void TelemetryWorker::Postpone(const CollectorPtr& collector, const std::shared_ptr<TelemetryEvent>& item,
                               const char* reason) {
    if (module.SavePostponed(collector, *item, reason, module.intake.UnwrittenOutcome(*item))) {
        module.FinishReplay(*item);
        SettleRecordRun(*item, RunState::kKeptOnDisk);
    } else {
        module.intake.KeepUnwritten(collector, item, reason);
    }
}

// ---- the resend walk's retries ----

TelemetryModule::Error TelemetryModule::ResendCollectorsData(const std::function<bool()>& halted) {
    return resend.Walk(halted);
}

void TelemetryModule::SetWorkerEndHook(std::function<void()> hook) {
    std::atomic_store(&runner.workerEndHook, std::make_shared<std::function<void()>>(std::move(hook)));
}

}  // namespace zelko::plenar::agent
