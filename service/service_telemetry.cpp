// The telemetry wiring: the status checker, the telemetry module with its callables, the schedule
// types its collectors ask for, their event-log subscriptions and what the collector outcome
// reactions reach of the service.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "foundation/calendar_schedule.h"
#include "foundation/logging.h"
#include "service/service.h"
#include "telemetry/system_status_checker.h"
#include "telemetry/telemetry_module.h"

namespace zelko::plenar::agent {

namespace {
constexpr std::chrono::seconds kFirstCheckerRetry{1};
constexpr std::chrono::seconds kLastCheckerRetry{60};
}  // namespace

// If the checker fails to build, it is left null and the telemetry module is still loaded,
// receiving that null checker.
void Service::InitTelemetry() {
    LOG_INFO << "Loading System Status Checker Module...";
    try {
        _modules.system_status_checker =
            std::make_shared<SystemStatusChecker>(_config_folder / kSystemStatusCheckerConfigFileName);
    } catch (const std::exception& e) {
        LOG_WARNING << "Failed to load System Status Checker Module " << e.what();
        _modules.system_status_checker.reset();
    } catch (...) {
        LOG_WARNING << "Failed to load System Status Checker Module";
        _modules.system_status_checker.reset();
    }
    // The first retry delay is only used if Process throws; a checker that starts at once
    // schedules nothing.
    if (_modules.system_status_checker)
        StartStatusChecker(_modules.system_status_checker, kFirstCheckerRetry);
    InitTelemetryModule();
}

void Service::StartStatusChecker(const std::shared_ptr<SystemStatusChecker>& checker, Duration delay) {
    try {
        checker->Process();
        return;
    } catch (const std::exception& e) {
        // Kept, not dropped: without samples it holds no run back, and its sampling is tried again.
        LOG_WARNING << "System Status Checker cannot start its sampling: " << e.what() << "; tried again in "
                    << std::chrono::duration_cast<std::chrono::seconds>(delay).count() << " s";
    }
    // Each failed try doubles the wait up to kLastCheckerRetry, so retries come after 1, 2, 4, 8,
    // 16, 32, then 60 s again and again; a delay of 32 s gives next = min(64, 60) = 60 s.
    const Duration next = std::min<Duration>(delay * 2, kLastCheckerRetry);
    // The task holds only a weak pointer, so a pending retry does not keep a checker alive.
    _scheduler.In(delay, [this, weak = std::weak_ptr<SystemStatusChecker>(checker), next] {
        const auto still = weak.lock();
        // Stops retrying once the checker has been destroyed or replaced by another instance in
        // _modules.
        if (still && still == _modules.system_status_checker) StartStatusChecker(still, next);
    });
}

void Service::InitTelemetryModule() {
    LOG_INFO << "Loading telemetry module...";
    TelemetryModule::Environment environment;
    environment.featureFinder = _modules.feature_finder;
    auto telemetry = std::make_shared<TelemetryModule>(
        (_config_folder / kTelemetryModuleConfigFileName).string(), _modules.conn_module, nullptr,
        [this](TelemetryEvent item) { _feedback.ItemDone(item); },
        [this](shared::error::Error error, TelemetryEvent item) {
            const bool required = item.Type.dwControl == 220;
            // The failure is posted to the scheduler with zero delay, so ItemFailed runs there
            // rather than on the thread that reported the failure.
            _scheduler.In(Duration::zero(), [this, error = std::move(error), required] {
                _feedback.ItemFailed(error, required);
            });
        },
        [this] { StartExecutorMonitor(); }, [this] { StopExecutorMonitor(); }, _modules.system_status_checker,
        _modules.cryptography, true, _is_vxm_managed_subscription, std::move(environment));
    // Read without a lock by an event-log entry's delivery.
    std::atomic_store(&_modules.telemetry_module, std::move(telemetry));

    // Each schedule type the module asks for is registered at most once for the service's
    // lifetime.
    for (const uint32_t type : _modules.telemetry_module->ScheduleTypes()) {
        // On the "prod" stack, minute schedules are skipped with a warning and never recorded, so
        // every rebuild of the module warns again.
        if (_stack == "prod" && type == static_cast<uint32_t>(ScheduleTypes::Minute)) {
            LOG_WARNING << "Bad minute schedule request, the event is not scheduled (minute-based not "
                           "allowed in Prod)";
            continue;
        }
        // A module built again after a failure finds its types registered by the first one.
        if (_registered_schedule_types.count(type) != 0) continue;
        // Only a successful registration is recorded; a rejected type is tried again when the
        // module is built again.
        if (_scheduler.RegisterSysEventSchedule(static_cast<ScheduleTypes>(type))) {
            _registered_schedule_types.insert(type);
        } else {
            LOG_WARNING << "Bad schedule request, the event is not scheduled (" << type << ")";
        }
    }

    // Each event-log key is narrowed to int32 fields for channel, event type and level.
    std::vector<EventLogSubscriptionKey> keys;
    for (const EventKey& key : _modules.telemetry_module->GetWindowsEventSubscriptions()) {
        keys.push_back({static_cast<int32_t>(key.dwChannel), static_cast<int32_t>(key.dwEventType),
                        static_cast<int32_t>(key.dwLevel)});
    }
    std::vector<int32_t> ids;
    // For these subscriptions, only the event type is passed on.
    for (const EventKey& key : _modules.telemetry_module->GetExtEventSubscriptions()) {
        ids.push_back(static_cast<int32_t>(key.dwEventType));
    }
    // Both subscription lists reach the event log in one call after the module is published, since
    // a delivery reads telemetry_module.
    _event_log.Create(keys, ids);
    LOG_INFO << "Loading telemetry module completed.";
}

// Every callable captures this, so the host must not be used after the service object is gone.
TelemetryFeedback::Host Service::FeedbackHost() {
    TelemetryFeedback::Host host;
    host.is_current = [this](const char* name) { return IsCurrentState(name); };
    host.set_state = [this](const ServiceState& target) { SetState(target); };
    host.run_on_network = [this](std::function<void()> work) { RequestToRunOnNetwork(std::move(work)); };
    host.local_delay = [this](int64_t& ticks) { return GetLocalDelay(ticks); };
    host.reset_local_delay = [this] { ResetLocalDelay(); };
    host.send_event = [this](uint32_t control, uint32_t event_type) { SendEventToModules(control, event_type); };
    host.require_reenrollment = [this] { _enrollment->RequireReenrollment(); };
    host.require_reattestation = [this] { _enrollment->RequireReattestation(); };
    // Sets the flag in memory and in the persisted JSON, first replacing a non-object state with
    // an empty object so the key can be set, then saves.
    host.save_required_done = [this] {
        _required_on_start_done = true;
        if (!_persisted_state.is_object()) _persisted_state = nlohmann::json::object();
        _persisted_state["required_on_start_done"] = true;
        SavePersistedSate();
    };
    host.open_event_log = [this] { _event_log.Open(); };
    return host;
}

}  // namespace zelko::plenar::agent
