// The control path (controls into the current state's handler, its default and processing steps)
// and the module event bus that carries module events to the telemetry, compliance and 1E modules.

#include <memory>

#include "foundation/event_log_channel.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "jobs/acm_module.h"
#include "jobs/vev_e_module.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "service/control_dispatch.h"
#include "service/service.h"
#include "telemetry/telemetry_module.h"

namespace zelko::plenar::agent {

namespace {
constexpr uint32_t kDroppedControl = 150;
constexpr uint32_t kRunPluginNow = 205;
constexpr uint32_t kTestAllCollectors = 211;
constexpr uint32_t kStopCollectors = 250;
constexpr uint32_t kUrgentStop = 251;
constexpr uint32_t kResumeCollectors = 252;
constexpr uint32_t kDeviceEvent = 11;
constexpr uint32_t kPowerEvent = 13;
constexpr uint32_t kScheduledEvent = 230;
constexpr uint32_t kWindowsEventLogEvent = 240;
constexpr uint32_t kWindowsEventExtEvent = 245;
}  // namespace

void Service::SvcCtrlHandlerImpl(uint32_t control, uint32_t event_type, void* event_data) {
    LOG_DEBUG << "Service handling control " << control << " with event type " << event_type << " time "
              << Utils::FormatUtcIso8601(platform::NowTicks());
    if (control == kDroppedControl) return;
    if (control == platform::kServiceControlStop || control == platform::kServiceControlShutdown) {
        // compare_exchange_strong writes only while _stop_asked is still 0, so the time recorded
        // is that of the first stop or shutdown, and a repeated stop does not move it later.
        std::chrono::steady_clock::rep none = 0;
        _stop_asked.compare_exchange_strong(none,
                                            std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // Every control that is not dropped, stop and shutdown included, goes to the current state's
    // OnProcess; on this path channel, level and size are always passed as zero.
    CurrentState()->OnProcess(control, event_type, 0, 0, event_data, 0);
}

// Returns false only for stop and shutdown, after moving the machine to Stopping; every other
// control, handled or not, returns true.
bool Service::SvcCtrlHandlerImplDefault(uint32_t control) {
    switch (control) {
        case platform::kServiceControlStop:
            LOG_INFO << "Service received stop event. Stopping.OnEnter";
            SetState(Stopping);
            return false;
        case platform::kServiceControlShutdown:
            LOG_INFO << "Service received shut down event. Stopping.OnEnter";
            SetState(Stopping);
            return false;
        case kRunPluginNow: {
            // A plug-in run asked for while asleep or within the wake grace window is not queued
            // for later: it is reported as handled and dropped.
            if (_is_sleeping.load() || _in_wake_grace.load()) {
                LOG_INFO << "Service waiting for 60 sec after wake up";
                return true;
            }
            // When the plug-in run parameters cannot be parsed, the request ends here without an
            // event or a log line of its own.
            if (!InitCustomEventParams()) return true;
            LOG_INFO << _app.get_name() << " starting with configuration: " << _app.config_to_str();
            const std::string text = PluginRunEventText(_plugin_name, _plugin_payload_path);
            // The size counts the terminating NUL, so the modules receive the text as a complete C
            // string.
            SendEventToModules(kRunPluginNow, 0, text.c_str(), text.size() + 1);
            return true;
        }
        // Simulates three notifications in this order: an automatic resume from sleep, a device
        // arrival, then a device removal. Each is posted separately through the scheduler.
        case kTestAllCollectors:
            LOG_INFO << "Custom event for 211. Test all collectors";
            SendEventToModules(kPowerEvent, platform::kPbtApmResumeAutomatic);
            SendEventToModules(kDeviceEvent, platform::kDbtDeviceArrival);
            SendEventToModules(kDeviceEvent, platform::kDbtDeviceRemoveComplete);
            return true;
        // The three collector controls pass to the modules under their own control code, with
        // event type 0 and no data.
        case kStopCollectors:
        case kUrgentStop:
        case kResumeCollectors:
            SendEventToModules(control, 0);
            return true;
        default:
            return true;
    }
}

// Until the required start-up collectors are done, every notification is discarded here while
// still returning true. The caller therefore sees it as handled.
bool Service::SvcCtrlHandlerImplProcessing(uint32_t control, uint32_t event_type, uint32_t channel,
                                           uint32_t level, void* data, uint64_t size) {
    // Notifications reach the modules only once the required collectors have run on this device.
    if (!_required_on_start_done.load()) return true;
    switch (control) {
        case kDeviceEvent:
            // An empty result from DeviceEventToForward drops the device event. Otherwise its
            // value is the number of bytes of data passed on with the event.
            if (const auto record_size = DeviceEventToForward(event_type, data)) {
                SendEventToModules(kDeviceEvent, event_type, data, *record_size);
            }
            break;
        case kPowerEvent:
            LOG_INFO << "Power/Device Event notifications received, dwControl: " << control
                     << " dwEventType: " << event_type;
            SendEventToModules(kPowerEvent, event_type);
            break;
        case kScheduledEvent:
            SendEventToModules(kScheduledEvent, event_type);
            break;
        // Event-log entries skip the scheduler and go to the telemetry module only; see
        // PostEventToModules.
        case kWindowsEventLogEvent:
            LOG_INFO << "WindowsEvent: dwChannel " << NarrowText(EventChannelName(channel)) << " dwEventType "
                     << event_type << " dwLevel " << level;
            SendWindowsEventToModules(channel, event_type, level, data, size);
            break;
        case kWindowsEventExtEvent:
            LOG_INFO << "WindowsEventExt: EventType "
                     << " dwEventType " << event_type;
            SendWindowsEventExtToModules(event_type, data, size);
            break;
        // Any other control reaching the Processing handler is ignored.
        default:
            break;
    }
    return true;
}

bool Service::InitCustomEventParams() {
    // _cli_params_path is set by InitConfig. When the environment expansion failed there, it keeps
    // whatever value it had before.
    return ParsePluginRunParameters(_app, _cli_params_path, _plugin_payload_path);
}

void Service::SendEventToModules(uint32_t control, uint32_t event_type) {
    SendEventToModules(control, event_type, nullptr, 0);
}

void Service::SendEventToModules(uint32_t control, uint32_t event_type, const void* data, uint64_t size) {
    // Every event sent this way takes the scheduler path and reaches all three modules, not only
    // telemetry.
    PostEventToModules(Event(control, event_type, data, size), false);
}

void Service::SendWindowsEventToModules(uint32_t channel, uint32_t event_type, uint32_t level,
                                        const void* data, uint64_t size) {
    Event event(kWindowsEventLogEvent, event_type, data, size, channel, level);
    // The hold is the event-log record currently being delivered. PostEventToModules calls Unkept
    // on it whenever the event does not reach the telemetry module.
    event.hold = EventLogSubscriptions::RecordInHand();
    PostEventToModules(std::move(event), true);
}

void Service::SendWindowsEventExtToModules(uint32_t event_type, const void* data, uint64_t size) {
    Event event(kWindowsEventExtEvent, event_type, data, size);
    event.hold = EventLogSubscriptions::RecordInHand();
    PostEventToModules(std::move(event), true);
}

// There are two paths. Event-log events go synchronously to the telemetry module on the caller's
// thread. All others are queued on the scheduler with zero delay and delivered in order to the
// telemetry, acm and onee modules.
void Service::PostEventToModules(Event event, bool telemetry_only) {
    // An event of a stopping service would only arrive late; it is dropped here already.
    if (_stopping.load() || _scheduler.destroyed.load()) {
        LOG_DEBUG << "Event " << event.dwControl << " dropped: the service is stopping";
        if (event.hold) event.hold->Unkept();
        return;
    }
    if (telemetry_only) {
        // Straight into the telemetry queue, which a stop keeps whole: an event-log entry must not
        // wait behind the scheduler's worker, whose queue a stop drops. The subscriptions that
        // deliver these close before the module set is released.
        if (const auto telemetry = std::atomic_load(&_modules.telemetry_module)) {
            telemetry->Process(event);
        } else if (event.hold) {
            event.hold->Unkept();
        }
        return;
    }
    // The event is moved into the task. The stop check is repeated when the task runs, because a
    // stop may begin between posting and running.
    _scheduler.In(Duration::zero(), [this, event = std::move(event)]() mutable {
        if (_scheduler.destroyed.load() || _stopping.load()) return;
        // Each module is optional; a module that is not built is skipped without affecting the
        // others.
        if (_modules.telemetry_module) _modules.telemetry_module->Process(event);
        if (_modules.acm_module) _modules.acm_module->Process(event);
        if (_modules.onee_module) _modules.onee_module->Process(event);
    });
}

}  // namespace zelko::plenar::agent
