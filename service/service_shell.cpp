// Program entry and the service control shell: configuration, status reports, install, remove,
// the service main and its initialisation.

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "foundation/crash_lines.h"
#include "foundation/default_configs.h"
#include "foundation/logger.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "outside/attestation/device_attestation.h"
#include "outside/enrollment/enrollment.h"
#include "platform/agent_folder.h"
#include "platform/crash_filter.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/process_priority.h"
#include "platform/registry.h"
#include "platform/steady_clock.h"
#include "service/service.h"

namespace zelko::plenar::agent {

namespace {

// The event id that ReportServiceError writes to the system event log.
constexpr uint32_t kEventIdServiceError = 0xC0020001;
// SvcMain reads this key's "EnabledActions" value to decide between modern-sleep and classic sleep
// registration.
constexpr char kModernSleepKey[] = "SYSTEM\\CurrentControlSet\\Control\\Power\\ModernSleep";
// snprintf cuts the event text to this many characters.
constexpr size_t kMaxEventText = 79;

// Process-wide status checkpoint; never reset.
uint32_t g_checkpoint = 1;

void SleepSteady(std::chrono::nanoseconds duration) {
    platform::SteadyWaiter waiter;
    // The predicate is always false, so the wait never ends early and always lasts the whole
    // duration on the steady clock.
    waiter.WaitUntil(platform::SteadyNowNanos() + duration.count(), [] { return false; });
}

}  // namespace

// ---- main configuration ----

// An absent key is the default without a word; a damaged value is the default with the typed
// reader's warning naming the file and the key.
bool Service::ConfigBool(const char* key, bool default_value) const {
    if (!Settings::Has(_agent_config, key)) return default_value;
    return Settings::Bool(_agent_config, kAgentConfigFileName, key, default_value);
}

int64_t Service::ConfigInteger(const char* key, int64_t default_value, int64_t min, int64_t max) const {
    // min and max are handed to the typed reader, which decides what an out-of-range value gives.
    if (!Settings::Has(_agent_config, key)) return default_value;
    return Settings::Int(_agent_config, kAgentConfigFileName, key, default_value, min, max);
}

std::string Service::ConfigString(const char* key, const std::string& default_value) const {
    if (!Settings::Has(_agent_config, key)) return default_value;
    return Settings::String(_agent_config, kAgentConfigFileName, key, default_value);
}

// Returns false only when the base folder is missing. A configuration that fails to load still
// returns true, with the built-in defaults in its place. The arguments are stored so that SvcMain
// can repeat the call.
bool Service::InitConfig(std::string folder_name, std::string file_name, std::string base_folder) {
    _init_config_args = {folder_name, file_name, base_folder};
    // An empty base folder means the executable's folder.
    std::filesystem::path base =
        base_folder.empty() ? ExecutableFolder() : std::filesystem::path(base_folder);
    std::error_code ec;
    // A base whose existence cannot be told counts as missing.
    if (base.empty() || !std::filesystem::exists(base, ec) || ec) return false;
    _config_folder = base / folder_name;
    // The config folder and document are replaced only after the base check, so a false return
    // leaves the previous configuration in place.
    _agent_config = Utils::LoadConfigFile(_config_folder / file_name, false, "sub");
    try {
        // When the expansion throws, only a warning is logged and _cli_params_path keeps its
        // previous value.
        _cli_params_path =
            Utils::ExpandEnvironment("%programdata%/zelko/Zelko Plenar Agent/zelko_plenar_cli.txt");
    } catch (...) {
        LOG_WARNING << "Failed to get zelko_plenar_cli path.";
    }
    // A document with nothing in it is as damaged as one that does not parse: the built-in
    // defaults run the agent, and the log says so once it is open.
    if (_agent_config.is_null() || ((_agent_config.is_object() || _agent_config.is_array()) &&
                                    _agent_config.empty())) {
        _config_warning = "Main configuration " + (_config_folder / file_name).string() +
                          " holds no settings (" + _agent_config.dump() + "); using the built-in defaults.";
        const std::string* text = FindDefaultConfig(DefaultConfigs(), file_name, ConfigVariant::Standard);
        // When no built-in text exists for the file name, an empty object is used and every
        // setting falls back to its coded default.
        _agent_config = text != nullptr ? nlohmann::json::parse(*text) : nlohmann::json::object();
    } else {
        // The warning is cleared so that a second call, from SvcMain, does not keep a stale one.
        _config_warning.clear();
    }
    return true;
}

int32_t Service::ReadLogSeverity() const {
    // A null configuration means info. An absent key also gives info through the "I" default.
    if (_agent_config.is_null()) return logging::info;
    const std::string severity = ConfigString("log_severity", "I");
    // Only the first letter counts, in either case: "debug", "D" and "dbg" all give debug. An
    // empty value or an unknown letter turns logging off.
    if (severity.empty()) return logging::none;
    switch (std::toupper(static_cast<unsigned char>(severity[0]))) {
        case 'D':
            return logging::debug;
        case 'E':
            return logging::error;
        case 'F':
            return logging::fatal;
        case 'I':
            return logging::info;
        case 'V':
            return logging::verbose;
        case 'W':
            return logging::warning;
        default:
            return logging::none;
    }
}

std::filesystem::path ServiceControlCalls::GetExecutablePath() {
    auto path = Utils::GetExecutableFilePath();
    if (path.empty()) {
        LOG_ERROR << "Cannot get the folder path - GetLastError: " << platform::ErrorFromErrno(errno);
        return path;
    }
    // The folder is the agent's, found as the plug-ins beside it find it.
    return platform::AgentFolder() / path.filename();
}

// ---- virtual wrappers ----

platform::ScHandle ServiceControlCalls::OpenScManager(const char* machine, const char* database, uint32_t access) {
    return platform::OpenSCManager(machine, database, access);
}

// Creates a demand-start service that runs in its own process; the command line is the quoted
// executable path built by SvcInstallService.
platform::ScHandle ServiceControlCalls::CreateAgentService(platform::ScHandle manager, const std::string& command_line) {
    platform::ServiceConfig config;
    config.service_name = kServiceName;
    config.display_name = kServiceName;
    config.desired_access = platform::kServiceAllAccess;
    config.service_type = platform::kServiceWin32OwnProcess;
    config.start_type = platform::kServiceDemandStart;
    config.error_control = platform::kServiceErrorNormal;
    config.binary_path_name = command_line;
    return platform::CreateService(manager, config);
}

uint32_t ServiceControlCalls::WaitForObject(platform::Waitable* handle, uint32_t milliseconds) {
    // A null handle sets the invalid-handle error and returns wait-failed, so callers read the
    // error the same way as for a real failure.
    if (handle == nullptr) {
        platform::SetLastError(platform::kErrorInvalidHandle);
        return platform::kWaitFailed;
    }
    return platform::WaitForSingleObject(*handle, milliseconds);
}

platform::EventSourceHandle ServiceControlCalls::RegisterEventLogSource(const char* server, const std::string& source) {
    return platform::RegisterEventSource(server, source);
}

bool ServiceControlCalls::SignalEvent(platform::Event* handle) {
    if (handle == nullptr) {
        platform::SetLastError(platform::kErrorInvalidHandle);
        return false;
    }
    // A failed Set stores the errno mapping as the last error before returning false.
    if (!handle->Set()) {
        platform::SetLastError(platform::ErrorFromErrno(errno));
        return false;
    }
    return true;
}

platform::ScHandle ServiceControlCalls::OpenAgentService(platform::ScHandle manager) {
    // Only delete and query-status rights are requested, which is all SvcRemoveService uses.
    return platform::OpenService(manager, kServiceName,
                                 platform::kServiceDelete | platform::kServiceQueryStatus);
}

bool ServiceControlCalls::CloseScHandle(platform::ScHandle handle) {
    // A null or invalid handle returns false without calling the platform.
    if (handle == nullptr || handle == platform::InvalidScHandle()) return false;
    return platform::CloseServiceHandle(handle);
}

// ---- status and errors ----

void Service::ReportSvcStatus(uint32_t current_state, uint32_t win32_exit_code, uint32_t wait_hint) {
    // The service thread and the teardown on the scheduler's worker both report.
    std::lock_guard lock(_svc_status_mutex);
    _svc_status.dwCurrentState = current_state;
    _svc_status.dwWin32ExitCode = win32_exit_code;
    _svc_status.dwWaitHint = wait_hint;
    // No control is accepted while start is pending, and only stop is accepted otherwise. The
    // power-event bit is never set.
    _svc_status.dwControlsAccepted =
        current_state == platform::kServiceStartPending ? 0 : platform::kServiceAcceptStop;
    // The checkpoint is 0 when running or stopped. Every other report takes the next value of the
    // process-wide counter: 1, 2, 3 and so on across all pending states.
    if (current_state == platform::kServiceRunning || current_state == platform::kServiceStopped) {
        _svc_status.dwCheckPoint = 0;
    } else {
        _svc_status.dwCheckPoint = g_checkpoint++;
    }
    LOG_DEBUG << "SetServiceStatus called with params"
              << " dwCheckPoint " << g_checkpoint << " dwCurrentState " << current_state << " dwWaitHint "
              << wait_hint;
    // The status is sent while the lock is still held, so two threads cannot interleave their
    // reports.
    platform::SetServiceStatus(_svc_status_handle, _svc_status);
}

platform::ServiceStatus Service::LastReportedStatus() const {
    std::lock_guard lock(_svc_status_mutex);
    return _svc_status;
}

void Service::ReportServiceError(const std::string& function_name) {
    // The error is read first, before the event-source calls can change it. Without an event
    // source nothing is reported at all.
    const uint32_t error = platform::GetLastError();
    platform::EventSourceHandle source = RegisterEventLogSource(nullptr, kServiceName);
    if (source == nullptr) return;
    char text[kMaxEventText + 1];
    std::snprintf(text, sizeof(text), "%s failed with %d", function_name.c_str(), static_cast<int>(error));
    platform::ReportEvent(source, platform::kEventLogErrorType, 0, kEventIdServiceError,
                          {kServiceName, text});
    platform::DeregisterEventSource(source);
}

void Service::FailShell(const std::string& text) {
    LOG_ERROR << text;
    // Kept so that ServiceProgramMain can print the reason for a failed install or remove.
    _last_shell_failure = text;
}

// ---- install and remove ----

bool Service::SvcInstallService() {
    _exe_path_buffer = platform::ExecutablePath();
    if (_exe_path_buffer.empty()) {
        FailShell("Cannot install service - GetLastError: " +
                  std::to_string(platform::ErrorFromErrno(errno)));
        return false;
    }
    // The path is quoted so that a folder with spaces still starts the executable.
    const std::string command_line = "\"" + _exe_path_buffer.string() + "\"";
    platform::ScHandle manager = OpenScManager(nullptr, nullptr, platform::kScManagerAllAccess);
    if (manager == nullptr) {
        FailShell("OpenSCManager failed - GetLastError: " + std::to_string(platform::GetLastError()));
        return false;
    }
    // The manager handle is closed on both outcomes; a failed CreateService leaves ok false.
    bool ok = true;
    platform::ScHandle service = CreateAgentService(manager, command_line);
    if (service != nullptr) {
        LOG_INFO << "Service installed successfully";
        CloseScHandle(service);
    } else {
        FailShell("CreateService failed - GetLastError: " + std::to_string(platform::GetLastError()));
        ok = false;
    }
    CloseScHandle(manager);
    return ok;
}

// ServiceProgramMain passes false before an install, where a missing service is expected.
bool Service::SvcRemoveService(bool missing_is_failure) {
    platform::ScHandle manager = OpenScManager(nullptr, nullptr, platform::kScManagerConnect);
    if (manager == nullptr) {
        FailShell("OpenSCManager failed - GetLastError: " + std::to_string(platform::GetLastError()));
        return false;
    }
    bool ok = false;
    platform::ScHandle service = OpenAgentService(manager);
    if (service == nullptr || service == platform::InvalidScHandle()) {
        // Before an install, a service that is not there yet is the normal case and stays silent.
        if (missing_is_failure) {
            FailShell("Removing service failed, GetLastError: " + std::to_string(platform::GetLastError()));
        }
    } else {
        platform::ServiceStatus status;
        // The service is deleted only when it is stopped. A running or pending service sets the
        // already-running error so that the failure text carries it.
        if (!platform::QueryServiceStatus(service, &status)) {
            FailShell("Removing service failed, GetLastError: " + std::to_string(platform::GetLastError()));
        } else if (status.dwCurrentState == platform::kServiceStopped) {
            // The device's keys and enrolment go with the service, so a reinstall enrols afresh.
            shared::attestation::DeviceAttestationCleanUp();
            // The cleanups run before DeleteService and happen even when the delete then fails.
            shared::enrollment::EnrollmentCleanUp();
            if (platform::DeleteService(service)) {
                LOG_INFO << "Successfully uninstalled service";
                ok = true;
            } else {
                FailShell("Removing service failed, GetLastError: " +
                          std::to_string(platform::GetLastError()));
            }
        } else {
            platform::SetLastError(platform::kErrorServiceAlreadyRunning);
            FailShell("Removing service failed, GetLastError: " + std::to_string(platform::GetLastError()));
        }
        CloseScHandle(service);
    }
    CloseScHandle(manager);
    return ok;
}

// ---- running as a service ----

uint32_t ServiceControlHandler(uint32_t control, uint32_t event_type, void* event_data, void* context) {
    // The context is the Service registered in SvcMain. The handler always reports no error,
    // whatever the state does with the control.
    static_cast<Service*>(context)->SvcCtrlHandlerImpl(control, event_type, event_data);
    return platform::kNoError;
}

void Service::SvcMain() {
    _svc_status_handle = platform::RegisterServiceCtrlHandlerEx(kServiceName, ServiceControlHandler, this);
    if (_svc_status_handle == nullptr) {
        // Without a status handle no status can be reported, so the failure goes only to the event
        // log and the start ends.
        ReportServiceError("RegisterServiceCtrlHandler");
        return;
    }
    ReportSvcStatus(platform::kServiceStartPending, platform::kNoError, 5000);

    // Failure actions: restart after 5 s twice, then nothing; reset after a day; non-crash failures too.
    if (platform::ScHandle manager = platform::OpenSCManager(nullptr, nullptr, 0x20025)) {
        if (platform::ScHandle service = platform::OpenService(manager, kServiceName, 0x12)) {
            platform::ServiceFailureActions actions;
            actions.reset_period_seconds = 86400;
            actions.actions = {{platform::kScActionRestart, 5000},
                               {platform::kScActionRestart, 5000},
                               {platform::kScActionNone, 0}};
            platform::ChangeServiceFailureActions(service, actions);
            platform::ChangeServiceFailureActionsFlag(service, true);
            platform::CloseServiceHandle(service);
        }
        platform::CloseServiceHandle(manager);
    }

    {
        // The service type and specific exit code are set under the same mutex that
        // ReportSvcStatus uses.
        std::lock_guard lock(_svc_status_mutex);
        _svc_status.dwServiceType = platform::kServiceWin32OwnProcess;
        _svc_status.dwServiceSpecificExitCode = 0;
    }

    // Device-interface notifications enter through the same handler as service manager controls,
    // with this service as the context.
    auto to_handler = [this](uint32_t control, uint32_t event_type, const void* data) {
        ServiceControlHandler(control, event_type, const_cast<void*>(data), this);
    };
    _dev_notify_handle = platform::RegisterDeviceInterfaceNotification(to_handler);

    platform::RegistryKey key;
    platform::RegistryValue enabled_actions;
    // Modern standby counts as present only when the key opens, "EnabledActions" can be read and
    // its data is at most 4 bytes.
    const bool modern_standby =
        platform::RegistryKey::Open(platform::RegistryHive::LocalMachine, kModernSleepKey, key) == 0 &&
        key.QueryValue("EnabledActions", enabled_actions) == 0 && enabled_actions.data.size() <= 4;
    key.Close();
    auto suspend_resume = [this](uint32_t type, const void* setting) {
        return SuspendResumeCallback(type, setting);
    };
    // Suspend and resume are registered in both cases; a failed power-setting registration is only
    // logged, and the start continues.
    if (modern_standby) {
        LOG_INFO << "Modern Sleep detected, registering to Modern Sleep events.";
        _suspend_resume_notify_handle = platform::RegisterSuspendResumeNotification(suspend_resume);
        _modern_sleep_notify_handle = platform::RegisterPowerSettingNotification(
            platform::kModernStandbySetting,
            [this](uint32_t type, const platform::PowerBroadcastSetting* setting) {
                return ModernSuspendResumeCallbackImpl(type, setting);
            });
        if (_modern_sleep_notify_handle == 0) {
            LOG_ERROR << "Failed to register to Modern Sleep events.";
        }
    } else {
        LOG_INFO << "Modern Sleep not detected, registering to Sleep events.";
        _suspend_resume_notify_handle = platform::RegisterSuspendResumeNotification(suspend_resume);
    }

    // Power events reach the control handler only while the service accepts them, which it never
    // reports: the registration stands, as on the system, and the changes stay outside.
    _acdc_notify_handle = platform::RegisterServicePowerSettingNotification(
        platform::kAcDcPowerSourceSetting, [this](uint32_t control, uint32_t event_type, const void* data) {
            if ((LastReportedStatus().dwControlsAccepted & platform::kServiceAcceptPowerEvent) == 0) return;
            ServiceControlHandler(control, event_type, const_cast<void*>(data), this);
        });

    // Operators and the run script inject power and device notifications through the control
    // channel: "notify power suspend", "notify device arrival <class GUID> <name>", ...
    platform::SetServiceRequestHandler("notify", [](const std::vector<std::string>& words) {
        std::string command;
        // The words are joined with single spaces: {"power", "suspend"} becomes "power suspend".
        for (const auto& word : words) command += (command.empty() ? "" : " ") + word;
        std::string error;
        if (!platform::InjectNotificationCommand(command, &error)) return "error " + error;
        return std::string("ok");
    });
    platform::SetServiceRequestHandler("eventlog", HandleEventLogRequest);
    // The state the agent is in, how many changes led there and how often it entered each state,
    // whatever the log level leaves out: "state Processing 12 Initializing:1 ... Processing:1". It
    // answers through the stop, until its last step.
    platform::SetServiceRequestHandler("state", [this](const std::vector<std::string>& words) {
        // Any argument makes the answer an error carrying the invalid-parameter code.
        if (!words.empty()) return "error " + std::to_string(platform::kErrorInvalidParameter);
        // The state name, change count and entry counts are read together under the state mutex,
        // so the answer is consistent.
        std::lock_guard lock(_current_state_mutex);
        const std::string& name = _current_state->name;
        std::string answer = "state " + (name.empty() ? std::string("NotInited") : name) + " " +
                             std::to_string(_state_changes);
        // Entries appear in the order in which _state_entries iterates.
        for (const auto& [entered, times] : _state_entries) answer += " " + entered + ":" + std::to_string(times);
        return answer;
    });

    // Both settings default to on. An "already background" error is expected and is not warned
    // about.
    if (ConfigBool("run_in_background", true) && !platform::SetProcessBelowNormalPriority()) {
        const uint32_t error = platform::GetLastError();
        if (error != platform::kErrorProcessModeAlreadyBackground) {
            LOG_WARNING << "Could not set process to Below Normal Priority: " << GetErrorMessage(error);
        }
    }
    if (ConfigBool("run_with_ecoqos", true)) {
        if (!platform::SetProcessPowerThrottling()) {
            const uint32_t error = platform::GetLastError();
            if (error != platform::kErrorProcessModeAlreadyBackground) {
                LOG_WARNING << "Could not set process to use EcoQoS " << GetErrorMessage(error);
            }
        }
        if (!platform::SetCurrentThreadPowerThrottling()) {
            const uint32_t error = platform::GetLastError();
            if (error != platform::kErrorProcessModeAlreadyBackground) {
                LOG_WARNING << "Could not set thread to use EcoQoS " << GetErrorMessage(error);
            }
        }
    }

    // The configuration is read again with the arguments of the first call, and the result is
    // ignored. A base folder that has gone keeps the configuration loaded before.
    InitConfig(_init_config_args[0], _init_config_args[1], _init_config_args[2]);
    SvcInit();
}

// Order matters: the stop event, the scheduler check, the base states, Initializing, the running
// report, the blocking wait, and finally StopService.
void Service::SvcInit() {
    // The long wait hint covers the set-up that runs before the running report.
    ReportSvcStatus(platform::kServiceStartPending, platform::kNoError, 100000);

    _svc_stop_event_handle = platform::Event::Create(true, false);
    if (!_svc_stop_event_handle) {
        // Without a stop event the service could not be told to stop, so it reports stopped with
        // the errno mapping.
        ReportSvcStatus(platform::kServiceStopped, platform::ErrorFromErrno(errno), 0);
        return;
    }

    if (!_scheduler.StartFailure().empty()) {
        // Nothing runs without it; a failed start is one the service manager starts again.
        LOG_ERROR << "Service cannot start its scheduler: " << _scheduler.StartFailure();
        // Any scheduler start failure is reported to the service manager as not-enough-memory.
        ReportSvcStatus(platform::kServiceStopped, platform::kErrorNotEnoughMemory, 0);
        return;
    }
    try {
        InitBaseStates();
    } catch (const std::exception& e) {
        // Without its base states the service cannot run, nor be stopped: end the start here.
        LOG_ERROR << "Service failed to bind its base states: " << e.what();
        ReportSvcStatus(platform::kServiceStopped, platform::kErrorExceptionInService, 0);
        return;
    }
    // The machine enters Initializing before the service reports running.
    SetState(Initializing);

    ReportSvcStatus(platform::kServiceRunning, platform::kNoError, 0);

    // The service thread blocks here. A failed wait is logged and still leads to StopService.
    const uint32_t result = WaitForObject(_svc_stop_event_handle.get(), platform::kInfinite);
    if (result == platform::kWaitObject0) {
        LOG_DEBUG << "WaitForSingleObject on _svc_stop_event_handle fired.";
    } else {
        LOG_ERROR << "WaitForSingleObject on _svc_stop_event_handle - GetLastError: "
                  << platform::GetLastError();
    }
    StopService();
}

// ---- error texts and the crash filter ----

std::string GetErrorMessage(uint32_t code) {
    std::string text = platform::FormatSystemMessage(code);
    // The system's message text is used when it exists. Otherwise the text explains why it could
    // not be formatted, using the error that the formatting left.
    if (!text.empty()) return text;
    const uint32_t error = platform::GetLastError();
    char buffer[256];
    if (error == platform::kErrorMrMidNotFound) {
        std::snprintf(buffer, sizeof(buffer), "The system cannot find message text for error code %d\r\n",
                      static_cast<int>(code));
    } else if (error == platform::kErrorInsufficientBuffer) {
        std::snprintf(buffer, sizeof(buffer),
                      "Message text for error code %d is larger than max buffer size of %d\r\n",
                      static_cast<int>(code), 2018);
    } else {
        std::snprintf(buffer, sizeof(buffer),
                      "Could not format message for error code %d due to new error %d\r\n",
                      static_cast<int>(code), static_cast<int>(error));
    }
    return buffer;
}

// Runs in a fault's handler, on a thread that may hold any lock (the logger's, the allocator's): the
// lines are made in a buffer of fixed size and written with one write to the descriptor kept for
// crashes, so the report never waits and the process always ends after it.
int32_t AgentUnhandledExceptionFilter(platform::ExceptionPointers* info) {
    const auto* logger = logging::get<0>();
    // With no logger, or with error severity switched off, the filter writes nothing and passes
    // the fault on.
    if (logger == nullptr || !logger->checkSeverity(logging::error)) return platform::kExceptionContinueSearch;
    // Nothing is written after the crash report.
    logging::LoggerSlot<0>().store(nullptr);
    CrashLines lines(shared::common::logger::GetComponentName());
    lines.Line("Unhandled Exception crashed the Agent");
    if (info == nullptr || info->ExceptionRecord == nullptr) {
        lines.Line("ExceptionInfo is null");
    } else {
        const platform::ExceptionRecord& record = *info->ExceptionRecord;
        lines.Line("Exception code: ", record.ExceptionCode);
        lines.Line("Exception flags: ", record.ExceptionFlags);
        // In the stream's pointer form: hexadecimal, and a null one as 0.
        const auto address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
        lines.Line("Exception address: ", address, address != 0);
        switch (record.ExceptionCode) {
            case platform::kExceptionAccessViolation:
                // Entry 1 holds the faulting address. Entry 0 is zero for a read, and any non-zero
                // value is reported as a write.
                lines.Line("Access violation at address: ", record.ExceptionInformation[1]);
                lines.Line(record.ExceptionInformation[0] == 0 ? "Attempted to read inaccessible data"
                                                               : "Attempted to write to an inaccessible address");
                break;
            case platform::kExceptionArrayBoundsExceeded:
                lines.Line("Array bounds exceeded");
                break;
            case platform::kExceptionFloatDivideByZero:
                lines.Line("Floating-point division by zero");
                break;
            case platform::kExceptionIntegerDivideByZero:
                lines.Line("Integer division by zero");
                break;
            case platform::kExceptionStackOverflow:
                lines.Line("Stack overflow");
                break;
            default:
                lines.Line("Unhandled exception");
                break;
        }
    }
    lines.Write();
    // The filter always passes the fault on after writing, so the default handling ends the
    // process.
    return platform::kExceptionContinueSearch;
}

// ---- the program ----

int ServiceProgramMain(Service& service, int argc, char** argv) {
    // The configuration must come first because the log severity is read from it. A missing base
    // folder ends the program with -1 before anything is logged.
    if (!service.InitConfig(kConfigFolderName, kAgentConfigFileName, "")) return -1;
    InitLogger(service.ReadLogSeverity());
    platform::SetUnhandledExceptionFilter(AgentUnhandledExceptionFilter);
    LOG_INFO << "Starting zelko-plenar-agent service.";
    // The warning from InitConfig is logged only now, because the logger did not exist when it was
    // made.
    if (!service.ConfigWarning().empty()) {
        LOG_WARNING << service.ConfigWarning();
    }
    // How often a failure that repeats (a full disk) is said while it lasts; tests shorten it.
    SetFailureRepeatInterval(std::chrono::milliseconds(service.ConfigInteger(
        "log_repeat_interval_milli", kFailureRepeatInterval.count(), 0, 24 * 3'600'000)));

    // The command is case-insensitive: "Install" and "INSTALL" both install.
    const std::string command = argc > 1 ? Utils::ToLower(argv[1]) : std::string();
    int exit_code = 0;
    auto fail = [&](const std::string& what) {
        std::cerr << kServiceName << ": " << what << std::endl;
        exit_code = 1;
    };
    if (command == "install") {
        // Any existing service is removed silently first, and the 2-second pause separates the
        // removal from the new install.
        service.SvcRemoveService(false);
        SleepSteady(std::chrono::seconds(2));
        if (!service.SvcInstallService()) fail("install failed: " + service.LastShellFailure());
    } else if (command == "remove") {
        if (!service.SvcRemoveService()) fail("remove failed: " + service.LastShellFailure());
    } else if (std::string failure; !platform::StartServiceCtrlDispatcher(
                   kServiceName, [&service] { service.SvcMain(); }, &failure)) {
        // The error is captured before ReportServiceError makes calls that can change it.
        const uint32_t error = platform::GetLastError();
        service.ReportServiceError("StartServiceCtrlDispatcher");
        if (!failure.empty()) {
            LOG_ERROR << "Service cannot start its dispatcher: " << failure;
        } else {
            LOG_ERROR << "StartServiceCtrlDispatcher failed with " << error;
        }
        fail("StartServiceCtrlDispatcher failed with " + std::to_string(error) + ": " +
             (failure.empty() ? GetErrorMessage(error) : failure));
    } else {
        // A stop with an error code is a failure for the service manager as well.
        const platform::ServiceStatus status = service.LastReportedStatus();
        // The exit code is 1 when the last reported status is stopped with a non-zero error, for
        // example after a scheduler start failure.
        if (status.dwCurrentState == platform::kServiceStopped && status.dwWin32ExitCode != 0) exit_code = 1;
    }
    return exit_code;
}

}  // namespace zelko::plenar::agent
