/*
 * Provides a service-control-manager style API backed by systemd unit files. OpenSCManager returns
 * a manager handle; CreateService and OpenService use it to return service handles; those handles
 * then query status, delete the service or change its failure actions. Every handle is a heap
 * ScHandleTag holding the access mask it was opened with, and CloseServiceHandle frees it.
 * Configuration lives only in the unit file: UnitText writes it, ReadInstalledService parses it
 * back, and every change is a read, modify, then WriteUnit. Status does not come from systemd; it
 * is asked of the running service through SendServiceRequest.
 */
#include "platform/service_control.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/diagnostics.h"
#include "platform/file_replace.h"
#include "platform/last_error.h"
#include "platform/linux/service_text.h"
#include "platform/linux/wait_deadline.h"
#include "platform/notifications.h"
#include "platform/paths.h"
#include "platform/service_watchdog.h"

namespace zelko::platform {

using service_text::ParseNumber;
using service_text::SplitWords;

// ---- the service database -----------------------------------------------------------------

struct ScHandleTag {
    // Separates manager handles from service handles; calls that take one kind refuse the other.
    bool is_manager = false;
    // The mask given at open or create, kept as given; HasAccess checks each call against it.
    uint32_t access = 0;
    // Empty on manager handles.
    std::string service_name;
};

namespace {

// The service name goes into the file name unchanged.
std::filesystem::path UnitPath(const std::string& service_name) {
    return ServiceUnitFolder() / (service_name + ".service");
}

// The inverse of ActionType for the three known types. Any other type is written as "none" and
// read back as kScActionNone.
const char* ActionName(uint32_t type) {
    switch (type) {
        case kScActionRestart:
            return "restart";
        case kScActionReboot:
            return "reboot";
        case kScActionRunCommand:
            return "run";
        default:
            return "none";
    }
}

uint32_t ActionType(const std::string& name) {
    if (name == "restart") return kScActionRestart;
    if (name == "reboot") return kScActionReboot;
    if (name == "run") return kScActionRunCommand;
    return kScActionNone;
}

// Example: a\b"c becomes "a\\b\"c", including the outer quotes.
std::string QuoteForUnit(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// How long systemd waits for what a stop left running (the sync of the runs kept) before it kills it.
constexpr int kUnitStopSeconds = 10;

// The unit tells systemd what the failure actions mean to it: the leading restarts become
// Restart= with RestartSec= and a start limit over the reset period; the "X-Zelko" keys keep
// the values themselves, which systemd ignores.
std::string UnitText(const InstalledService& s) {
    // Only the unbroken run of restarts at the start counts. Restart, restart, reboot gives 2;
    // reboot, restart gives 0, which writes Restart=no.
    const auto& actions = s.failure_actions.actions;
    size_t restarts = 0;
    while (restarts < actions.size() && actions[restarts].type == kScActionRestart) ++restarts;
    std::ostringstream out;
    out << "# Service unit of " << s.config.service_name << "; written by its \"install\" and removed by its "
        << "\"remove\".\n";
    out << "[Unit]\n";
    out << "Description=" << s.config.display_name << "\n";
    if (restarts > 0) {
        out << "StartLimitIntervalSec=" << s.failure_actions.reset_period_seconds << "\n";
        // Example: two leading restarts and a reset period of 86400 give
        // StartLimitIntervalSec=86400 and StartLimitBurst=3, the first start plus each restart.
        out << "StartLimitBurst=" << restarts + 1 << "\n";
    }
    out << "\n[Service]\n";
    out << "Type=notify\n";
    out << "NotifyAccess=main\n";
    out << "ExecStart=" << s.config.binary_path_name << "\n";
    out << "Environment=" << QuoteForUnit("ZELKO_SYSTEM_ROOT=" + SystemRoot().string()) << "\n";
    out << "# The agent ends within 2 s of TERM. Its stop may leave the sync of the runs it kept on disk to a\n"
           "# process of its own (\"zelko-sync\"), which ignores TERM: systemd waits for it until it ends or\n"
           "# TimeoutStopSec passes, then kills it (the runs stay written; only their safety from a power loss\n"
           "# is unknown). Not KillMode=mixed: that kills what is left the moment the agent has ended.\n";
    out << "KillMode=control-group\n";
    out << "TimeoutStopSec=" << kUnitStopSeconds << "\n";
    out << "# The agent's main loop tells systemd it is alive; a loop that stops turning is restarted.\n";
    out << "WatchdogSec=" << kServiceWatchdogSeconds << "\n";
    if (restarts > 0) {
        // on-failure when non-crash failures should also restart the service, otherwise
        // on-abnormal.
        out << "Restart=" << (s.failure_actions_on_non_crash_failures ? "on-failure" : "on-abnormal") << "\n";
        // Rounds the first action's delay up to whole seconds: 1500 ms gives 2, 1000 gives 1, 0
        // gives 0. Later delays go only into X-ZelkoFailureActions.
        out << "RestartSec=" << (actions[0].delay_ms + 999) / 1000 << "\n";
    } else {
        out << "Restart=no\n";
    }
    out << "X-ZelkoServiceType=" << s.config.service_type << "\n";
    out << "X-ZelkoStartType=" << s.config.start_type << "\n";
    out << "X-ZelkoErrorControl=" << s.config.error_control << "\n";
    out << "X-ZelkoFailureResetPeriod=" << s.failure_actions.reset_period_seconds << "\n";
    out << "X-ZelkoFailureActions=";
    // Example: "restart/60000 reboot/0", space-separated type/delay pairs that
    // ReadInstalledService splits at the slash.
    for (size_t i = 0; i < actions.size(); ++i) {
        out << (i ? " " : "") << ActionName(actions[i].type) << "/" << actions[i].delay_ms;
    }
    out << "\n";
    out << "X-ZelkoFailureActionsOnNonCrashFailures="
        << (s.failure_actions_on_non_crash_failures ? "yes" : "no") << "\n";
    // Only auto-start services get an [Install] section, so only they can be enabled at boot.
    if (s.config.start_type == kServiceAutoStart) out << "\n[Install]\nWantedBy=multi-user.target\n";
    return out.str();
}

bool WriteUnit(const InstalledService& s) {
    // errno access errors (EACCES, EPERM, EROFS) map to kErrorAccessDenied; others go through
    // ErrorFromErrno.
    if (ReplaceFileContent(UnitPath(s.config.service_name), UnitText(s)) == FileReplace::Ok) return true;
    SetLastError(errno == EACCES || errno == EPERM || errno == EROFS ? kErrorAccessDenied
                                                                      : ErrorFromErrno(errno));
    return false;
}

// A null or invalid handle sets kErrorInvalidHandle. Every bit in wanted must be in the handle's
// mask, or the result is kErrorAccessDenied.
bool HasAccess(ScHandle handle, uint32_t wanted) {
    if (handle == nullptr || handle == InvalidScHandle()) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if ((handle->access & wanted) != wanted) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path ServiceUnitFolder() {
    const char* folder = std::getenv("ZELKO_SERVICE_UNIT_DIR");
    if (folder != nullptr && *folder != '\0') return folder;
    return SystemRoot() / "etc" / "systemd" / "system";
}

// Skips empty lines, comments, section headers and lines without '='. A repeated key keeps its
// last value. A number that fails to parse becomes 0, and a failure-action word without a slash is
// dropped. Restart= and the other systemd keys are not read back; they are rebuilt from the
// X-Zelko values on each write.
std::optional<InstalledService> ReadInstalledService(const std::string& service_name) {
    std::ifstream in(UnitPath(service_name));
    if (!in) return std::nullopt;
    InstalledService s;
    s.config.service_name = service_name;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        auto number = [&] { return ParseNumber(value).value_or(0); };
        if (key == "Description") s.config.display_name = value;
        if (key == "ExecStart") s.config.binary_path_name = value;
        if (key == "X-ZelkoServiceType") s.config.service_type = number();
        if (key == "X-ZelkoStartType") s.config.start_type = number();
        if (key == "X-ZelkoErrorControl") s.config.error_control = number();
        if (key == "X-ZelkoFailureResetPeriod") s.failure_actions.reset_period_seconds = number();
        if (key == "X-ZelkoFailureActionsOnNonCrashFailures")
            s.failure_actions_on_non_crash_failures = value == "yes";
        if (key == "X-ZelkoFailureActions") {
            for (const auto& word : SplitWords(value)) {
                auto slash = word.find('/');
                if (slash == std::string::npos) continue;
                s.failure_actions.actions.push_back(
                    {ActionType(word.substr(0, slash)), ParseNumber(word.substr(slash + 1)).value_or(0)});
            }
        }
    }
    // A unit without a command is not one we wrote: rewriting it would only make it worse.
    if (s.config.binary_path_name.empty()) {
        ReportDiagnostic("Service unit " + UnitPath(service_name).string() +
                         " is damaged (no ExecStart=); it is left as it is");
        return std::nullopt;
    }
    return s;
}

// Only the local machine and the default database are accepted: null, empty or "ServicesActive".
ScHandle OpenSCManager(const char* machine, const char* database, uint32_t desired_access) {
    if ((machine != nullptr && *machine != '\0') ||
        (database != nullptr && *database != '\0' && std::string(database) != "ServicesActive")) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    // Creating services needs the unit folder, so it is made here and must be writable.
    if ((desired_access & kScManagerCreateService) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(ServiceUnitFolder(), ec);
        if (ec || ::access(ServiceUnitFolder().c_str(), W_OK) != 0) {
            SetLastError(kErrorAccessDenied);
            return nullptr;
        }
    }
    auto* handle = new ScHandleTag;
    handle->is_manager = true;
    handle->access = desired_access;
    SetLastError(kErrorSuccess);
    return handle;
}

ScHandle CreateService(ScHandle manager, const ServiceConfig& config) {
    if (!HasAccess(manager, kScManagerCreateService)) return nullptr;
    // HasAccess has already ruled out a null handle, so dereferencing manager is allowed here.
    if (!manager->is_manager || config.service_name.empty() || config.binary_path_name.empty()) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::error_code ec;
    // Refuses when a unit of that name is already there, so an existing unit is never overwritten.
    if (std::filesystem::exists(UnitPath(config.service_name), ec)) {
        SetLastError(kErrorServiceExists);
        return nullptr;
    }
    InstalledService s;
    s.config = config;
    if (!WriteUnit(s)) return nullptr;
    auto* handle = new ScHandleTag;
    handle->service_name = config.service_name;
    // The new handle takes config.desired_access, not the manager's mask.
    handle->access = config.desired_access;
    SetLastError(kErrorSuccess);
    return handle;
}

ScHandle OpenService(ScHandle manager, const std::string& service_name, uint32_t desired_access) {
    // Either the connect right or the create right is enough. When both are missing, the last
    // error comes from the second check.
    if (!HasAccess(manager, kScManagerConnect) && !HasAccess(manager, kScManagerCreateService))
        return nullptr;
    if (!manager->is_manager) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    std::error_code ec;
    if (!std::filesystem::exists(UnitPath(service_name), ec)) {
        SetLastError(kErrorServiceDoesNotExist);
        return nullptr;
    }
    auto* handle = new ScHandleTag;
    handle->service_name = service_name;
    handle->access = desired_access;
    SetLastError(kErrorSuccess);
    return handle;
}

bool QueryServiceStatus(ScHandle service, ServiceStatus* status) {
    if (!HasAccess(service, kServiceQueryStatus)) return false;
    if (service->is_manager || status == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    ServiceStatus result{};
    result.dwServiceType = kServiceWin32OwnProcess;
    result.dwCurrentState = kServiceStopped;
    // An unreachable service counts as stopped, and the call still succeeds. The answer must be
    // exactly six words beginning with "status", as the dispatcher's StatusLine writes it;
    // otherwise the defaults stay.
    if (auto answer = SendServiceRequest(service->service_name, "status")) {
        auto words = SplitWords(*answer);
        if (words.size() == 6 && words[0] == "status") {
            result.dwCurrentState = ParseNumber(words[1]).value_or(kServiceStopped);
            result.dwControlsAccepted = ParseNumber(words[2]).value_or(0);
            result.dwWin32ExitCode = ParseNumber(words[3]).value_or(0);
            result.dwCheckPoint = ParseNumber(words[4]).value_or(0);
            result.dwWaitHint = ParseNumber(words[5]).value_or(0);
        }
    }
    *status = result;
    SetLastError(kErrorSuccess);
    return true;
}

// Only files are removed; a running service is left alone. If the unit was already gone, remove
// returns false without an error, which gives kErrorServiceMarkedForDelete.
bool DeleteService(ScHandle service) {
    if (!HasAccess(service, kServiceDelete)) return false;
    std::error_code ec;
    // A temporary unit that earlier versions could leave behind goes with the unit.
    auto stale = UnitPath(service->service_name);
    stale += ".tmp";
    std::filesystem::remove(stale, ec);
    if (!std::filesystem::remove(UnitPath(service->service_name), ec)) {
        SetLastError(ec ? ErrorFromErrno(ec.value()) : kErrorServiceMarkedForDelete);
        return false;
    }
    SetLastError(kErrorSuccess);
    return true;
}

// No access check: any handle made here is freed, manager or service.
bool CloseServiceHandle(ScHandle handle) {
    if (handle == nullptr || handle == InvalidScHandle()) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    delete handle;
    return true;
}

// A restart action also needs the start right on the handle. A missing unit gives
// kErrorServiceMarkedForDelete; a unit that is present but unreadable, or has no ExecStart, gives
// kErrorCantRead.
bool ChangeServiceFailureActions(ScHandle service, const ServiceFailureActions& actions) {
    if (!HasAccess(service, kServiceChangeConfig)) return false;
    bool restarts = false;
    for (const auto& action : actions.actions) restarts = restarts || action.type == kScActionRestart;
    if (restarts && (service->access & kServiceStart) == 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    auto installed = ReadInstalledService(service->service_name);
    if (!installed) {
        std::error_code ec;
        SetLastError(std::filesystem::exists(UnitPath(service->service_name), ec) ? kErrorCantRead
                                                                                  : kErrorServiceMarkedForDelete);
        return false;
    }
    installed->failure_actions = actions;
    return WriteUnit(*installed);
}

// The same read, modify, write as ChangeServiceFailureActions; only the flag changes, and it
// decides between on-failure and on-abnormal in the rewritten unit.
bool ChangeServiceFailureActionsFlag(ScHandle service, bool on_non_crash_failures) {
    if (!HasAccess(service, kServiceChangeConfig)) return false;
    auto installed = ReadInstalledService(service->service_name);
    if (!installed) {
        std::error_code ec;
        SetLastError(std::filesystem::exists(UnitPath(service->service_name), ec) ? kErrorCantRead
                                                                                  : kErrorServiceMarkedForDelete);
        return false;
    }
    installed->failure_actions_on_non_crash_failures = on_non_crash_failures;
    return WriteUnit(*installed);
}

}  // namespace zelko::platform
