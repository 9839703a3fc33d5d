// The stop: stop-pending reports, the module teardown on the scheduler's worker in its fixed order,
// the bounded wait for it, and the end of the scheduler and of the notifications.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "jobs/acm_module.h"
#include "jobs/install_component.h"
#include "platform/network.h"
#include "platform/processes.h"
#include "platform/steady_clock.h"
#include "service/service.h"
#include "telemetry/performance.h"

namespace zelko::plenar::agent {

namespace {
constexpr uint32_t kStopPendingHint = 120000;
constexpr std::chrono::milliseconds kWaitCycle{500};
// The whole stop ends within 2 s of the request. The teardown gets this much of it; what a teardown
// left behind did not reach keeps its queue in the time up to the keep bound, and the process ends
// in what remains. Real time, never a test's fake steady clock: a bound that ends the process must
// not pass because virtual time jumped.
constexpr std::chrono::milliseconds kTeardownBound{1500};
constexpr std::chrono::milliseconds kKeepBound{1800};
// The wait for the keep's sync ends here whatever remains (it is said): the process's end gets the
// rest. Beside a busy disk that end takes up to 0.6 s: it writes the event log's memory, whose rename
// frees the last one once its pages leave the disk's queue, and waits for the syncs still running.
constexpr std::chrono::milliseconds kSyncBound{1200};
// A keep slowed by a starved machine does not eat the teardown's time: the teardown waits this long
// past the keep, up to kTeardownLatest; what it then leaves behind gets kLeftKeep for its keep.
constexpr std::chrono::milliseconds kTeardownAfterKeep{500};
constexpr std::chrono::milliseconds kTeardownLatest{1700};
constexpr std::chrono::milliseconds kLeftKeep{200};

void SleepSteady(int64_t nanos) {
    platform::SteadyWaiter waiter;
    waiter.WaitUntil(platform::SteadyNowNanos() + nanos, [] { return false; });
}
}  // namespace

void Service::StopService() {
    // First of all: every request in flight ends and no new one starts; every wait wakes.
    foundation::TriggerRunStop();
    const auto now = std::chrono::steady_clock::now();
    const auto asked =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(_stop_asked.exchange(0)));
    // A request older than the teardown's bound did not lead here (a state let it pass): not this stop's.
    const auto start =
        asked.time_since_epoch().count() != 0 && asked <= now && now - asked < kTeardownBound ? asked : now;
    _stopping.exchange(true);
    LOG_INFO << "Stop event received, waiting for the modules to exit...";
    ReportSvcStatus(platform::kServiceStopPending, platform::kNoError, kStopPendingHint);

    // From here no posted agent work runs; the teardown goes straight onto the timed scheduler.
    _scheduler.destroyed.exchange(true);
    // The worker may wait in a consent request: the teardown queued behind it must not.
    _modules.StopConsent();
    // A job's run may wait or download on its own task; the teardown releases the jobs without
    // waiting for either.
    _modules.StopRemoteJobs();
    // Every wake-up grace ends now; what the grace tasks still post is dropped.
    _power_events.Stop();
    platform::SetServiceRequestHandler("notify", nullptr);
    platform::SetServiceRequestHandler("eventlog", nullptr);
    // Before anything is bounded: what the telemetry module holds queued is on disk whatever the
    // teardown's pace, and no bound that passes ends the process while it is written.
    _modules.KeepQueuedWorkAtOnce();
    auto done = std::make_shared<std::atomic<bool>>(false);
    _scheduler.timedScheduler->run_at(WallClock::now(), [this, done] { TeardownModules(*done); });

    const auto bound = std::clamp(std::chrono::steady_clock::now() + kTeardownAfterKeep, start + kTeardownBound,
                                  start + kTeardownLatest);
    for (int cycle = 1; !done->load(); ++cycle) {
        const auto until = std::min(start + cycle * kWaitCycle, bound);
        {
            std::unique_lock lock(_teardown_mutex);
            if (_teardown_ended.wait_until(lock, until, [&] { return done->load(); })) break;
        }
        if (until == bound) {
            // What holds the teardown is left behind: waiting for it is what would never end.
            LeaveTeardownBehind(std::max(start + kKeepBound, bound + kLeftKeep), start + kSyncBound);
            return;
        }
        ReportSvcStatus(platform::kServiceStopPending, platform::kNoError, kStopPendingHint);
    }

    try {
        _scheduler.Destroy();
    } catch (const std::exception& e) {
        LOG_ERROR << "update module failed to stop " << e.what();
        ReportSvcStatus(platform::kServiceStopPending, platform::kNoError, kStopPendingHint);
    }

    AwaitKeptWorkSynced(start + kSyncBound);
    FinishStop();
    // A plug-in run left behind still runs in this process: its exit-time clean-up would run around it.
    if (foundation::LeftBehind()) EndProcess(0);
}

void Service::LeaveTeardownBehind(std::chrono::steady_clock::time_point keep_deadline,
                                  std::chrono::steady_clock::time_point sync_deadline) {
    const ModuleSet::ReleaseStep held = _modules.AbandonRelease();
    if (held.name != nullptr) {
        LOG_ERROR << "Giving up on waiting for modules to stop (> 1.5 seconds): the " << held.name
                  << " step (" << held.index << ") did not end";
    } else {
        LOG_ERROR << "Giving up on waiting for modules to stop (> 1.5 seconds): the scheduler's worker did "
                     "not start the teardown";
    }
    if (!_modules.KeepQueuedWork(keep_deadline, held.index)) {
        LOG_ERROR << "The telemetry runs still queued could not be kept in time";
    }
    AwaitKeptWorkSynced(std::min(keep_deadline, sync_deadline));
    FinishStop();
    // The scheduler's threads are not joined: one of them holds the teardown.
    EndProcess(0);
}

void Service::AwaitKeptWorkSynced(std::chrono::steady_clock::time_point deadline) {
    const KeptRunsSync sync = ModuleSet::AwaitQueuedWorkSynced(deadline);
    if (sync.files == 0) return;
    const std::string of = std::to_string(sync.left) + " of the " + std::to_string(sync.files) +
                           " files of the telemetry runs kept at the stop";
    if (!sync.ended) {
        LOG_ERROR << "The sync of the telemetry runs kept at the stop did not end in time: " << of
                  << " are not yet synced; written, they are lost only if the power goes before the "
                     "system writes them";
    } else if (sync.left > 0 || sync.error != 0) {
        LOG_ERROR << "The sync of the telemetry runs kept at the stop failed: " << of << " are not synced ("
                  << std::strerror(sync.error) << ")";
    } else {
        LOG_INFO << "The " << sync.files << " files of the telemetry runs kept at the stop are synced";
    }
}

void Service::EndProcess(int exit_code) { platform::EndProcessNow(exit_code); }

void Service::FinishStop() {
    RunStopSwitches();
    // Asked through the stop, answered until here: the service object may go after this.
    platform::SetServiceRequestHandler("state", nullptr);
    if (_dev_notify_handle != 0) platform::UnregisterNotification(_dev_notify_handle);
    if (_acdc_notify_handle != 0) platform::UnregisterNotification(_acdc_notify_handle);
    LOG_INFO << "Service has stopped.";
    ReportSvcStatus(platform::kServiceStopped, platform::kNoError, 1000);
}

void Service::RunStopSwitches() {
    if (ConfigBool("crash_on_stop", false)) {
        LOG_INFO << "Crashing on stop";
        std::abort();
    }
    if (ConfigBool("throw_on_stop", false)) {
        LOG_INFO << "Throw on stop";
        throw std::runtime_error("Throw on stop");
    }
    // Delays an operator configured on purpose: the stop does not cut them short.
    if (const int64_t delay = ConfigInteger("force_delay_on_stop_milli", 0, 0, 3'600'000); delay > 0) {
        LOG_INFO << "Delay on stop";
        SleepSteady(delay * 1'000'000);
    }
    if (const int64_t seconds = ConfigInteger("delay_on_stop_sec", 0, 0, 3600); seconds > 0) {
        LOG_INFO << "Force delay on stop";
        for (int64_t i = 0; i < seconds; ++i) {
            LOG_DEBUG << "Another second to delay";
            ReportSvcStatus(platform::kServiceStopPending, platform::kNoError, 2000);
            SleepSteady(1'000'000'000);
        }
    }
}

void Service::TeardownModules(std::atomic<bool>& done) {
    ReleaseModules(true);
    {
        std::lock_guard lock(_teardown_mutex);
        done.store(true);
    }
    _teardown_ended.notify_all();
}

void Service::ReleaseModules(bool report_stop_pending) {
    ModuleSet::ReleaseHooks hooks;
    if (report_stop_pending) {
        hooks.report_stop_pending = [this] {
            ReportSvcStatus(platform::kServiceStopPending, platform::kNoError, kStopPendingHint);
        };
    }
    hooks.drop_remote_config_states = [this] { _remote_configs.Drop(); };
    // A test switch: the stop's telemetry step held as a loaded machine may hold it.
    if (const int64_t hold = ConfigInteger("delay_telemetry_teardown_milli", 0, 0, 60'000);
        report_stop_pending && hold > 0) {
        hooks.hold_telemetry_step = [hold] {
            LOG_INFO << "Delay of the telemetry teardown";
            SleepSteady(hold * 1'000'000);
        };
    }
    _modules.Release(hooks);
}

}  // namespace zelko::plenar::agent
