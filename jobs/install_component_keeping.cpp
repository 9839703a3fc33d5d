/*
 * Keeps an installed job in working order between installations. Outside triggers call Monitor,
 * which starts a background keeping pass only when no asked-for pass is still waiting and, in
 * StartMonitor, only when taskMutex is free and neither the monitor nor the process task is
 * running; each refusal asks for another pass one minute later. Each pass verifies the
 * installation, then checks and starts the services listed in validationParams, and its outcome
 * picks what follows: a repair run, a pass in five minutes while services are starting, one after
 * validationIntervalMin once all have settled, or none. keepingPassDue and keepingPassSpan hold
 * the asked-for pass, and serviceMap carries each service's progress from one pass to the next.
 */
#include "jobs/install_component.h"

#include <exception>

#include "config/config_service.h"
#include "foundation/logging.h"
#include "outside/iot/iot_device.h"
#include "platform/clock.h"
#include "platform/service_control.h"

namespace zelko::plenar::agent {

using nlohmann::json;

// Returns true only when the installation holds. With no checks in validationParams and no
// installer launched for this job there is nothing to prove it, which counts as false. A true
// result from the validator is taken as a failed check. ManageInstalledJobs turns false into
// NeedsRepair.
bool InstallComponent::VerifyInstallation() {
    if (!ComponentValidator::HasChecks(validationParams) && !InstallerLaunchedForJob()) {
        LOG_INFO << "Install component: " << jobName << " nothing to verify before the installer has run";
        return false;
    }
    if (validator.Validate(validationParams, jobName)) return false;
    LOG_INFO << "Install component: " << jobName << " Job Successfully Installed. performing post success operations...";
    return true;
}

// Rebuilds serviceMap so that every named service starts a new round as Unchecked;
// ReadShadowContentFromFile calls it after each new job document. With no list, an empty one or
// one of another type, the map is left as it stands. A name that is not a string throws a json
// exception out of here.
void InstallComponent::SetupServiceMap() {
    // No list, or an empty one, is the usual document: nothing to keep, and nothing to say each time.
    if (!validationParams.is_object() || !validationParams.contains("services") ||
        (validationParams["services"].is_array() && validationParams["services"].empty())) {
        return;
    }
    if (validationParams["services"].is_array()) {
        serviceMap.clear();
        for (const auto& service : validationParams["services"]) {
            if (service.is_object() && service.contains("name")) {
                serviceMap[service["name"].get<std::string>()] = ServiceWatch::Unchecked;
            } else {
                LOG_ERROR << "Install Component: " << jobName << " - 'name' field is missing for service.";
            }
        }
        return;
    }
    LOG_ERROR << "Install Component: " << jobName << " - Invalid or empty 'services' field in validationParams.";
}

void InstallComponent::Monitor() {
    if (Stopping()) return;
    if (actions.monitor) {
        actions.monitor();
        return;
    }
    LOG_INFO << "Install component: " << jobName << " verifying if job is in progress or is in monitoring...";
    if (!KeepingPassDue()) {
        // A pass asked for later is on its way: another trigger (the remote jobs task runs daily)
        // would start one more chain of passes beside it.
        LOG_INFO << "Install component: " << jobName << " a keeping pass is already on its way";
        return;
    }
    StartMonitor();
}

// True when no pass is asked for (due is 0), when the asked-for time is at most a second away, or
// when the remaining wait exceeds the asked span by over a second. Example: a five-minute pass
// asked for at clock T has due T+300 s; if the clock is then set back ten minutes, due minus now
// is 900 s, more than 301 s, so the pass counts as due at once.
bool InstallComponent::KeepingPassDue() const {
    const int64_t due = keepingPassDue.load();
    if (due == 0) return true;
    const int64_t now = platform::NowTicks();
    // A clock set back by more than the wait does not hold the pass back for longer.
    return now + platform::kTicksPerSecond >= due ||
           due - now > keepingPassSpan.load() + platform::kTicksPerSecond;
}

// Stores the span before the due time, the reverse of the order KeepingPassDue reads them, and
// hands the wait to rerunMonitor. The product is formed in 64 bits, so a large minute count cannot
// overflow first. While stopping nothing is recorded.
void InstallComponent::AskForKeepingPass(int32_t minutes) {
    if (Stopping()) return;
    const int64_t span = int64_t(minutes) * 60 * platform::kTicksPerSecond;
    keepingPassSpan = span;
    keepingPassDue = platform::NowTicks() + span;
    if (rerunMonitor) rerunMonitor(true, minutes, jobName);
}

void InstallComponent::StartMonitor() {
    const auto running = [](std::future<void>& task) {
        return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    };
    // Process holds the lock while it waits for a task; a pass is then not due either. Waiting
    // for the lock here could hold up the very run that Process waits for.
    std::unique_lock lock(taskMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        LOG_INFO << "Install component: " << jobName << " processing of job is in progress...";
        AskForKeepingPass(1);
        return;
    }
    if (running(monitorTask)) {
        LOG_INFO << "Install component: " << jobName << " monitoring is already in progress...";
        AskForKeepingPass(1);
        return;
    }
    LOG_INFO << "Install component: " << jobName << " processing monitoring...";
    if (running(processTask)) {
        LOG_INFO << "Install component: " << jobName << " processing of job is in progress...";
        AskForKeepingPass(1);
        return;
    }
    if (monitorTask.valid()) monitorTask.wait();
    try {
        // std::async throws std::system_error when no thread can be started, which the handler
        // below catches.
        monitorTask = std::async(std::launch::async, [this] { RunMonitor(); });
    } catch (const std::exception& e) {
        // This pass is lost for want of a thread, not the monitoring: the next pass comes as usual.
        LOG_ERROR << "Install component: " << jobName << " cannot start monitoring: " << e.what();
        AskForKeepingPass(1);
    }
}

// Clearing keepingPassDue first lets a later trigger start a pass whenever this one ends without
// asking for the next: a busy job, a repair, StopKeeping, a stop or an exception. A status still
// pending from earlier is written before anything else.
void InstallComponent::RunMonitor() {
    const shared::iot::RequestCancelScope requests(requestCancel);
    try {
        keepingPassDue = 0;
        WritePendingStatus();
        jobStatus = LastStatus();
        // A job that is being processed again is kept only after its next installation.
        if (jobStatus != Idle && jobStatus != Succeeded) return;
        // NeedsRepair sets the job back to Downloaded and asks for an immediate run, so the
        // installer runs again; no keeping pass is asked for.
        switch (ManageInstalledJobs()) {
            case KeepingResult::NeedsRepair:
                SetJobStatus(Downloaded, true);
                AskForRun(std::chrono::milliseconds(0));
                break;
            case KeepingResult::LookAgainSoon:
                AskForKeepingPass(5);
                break;
            case KeepingResult::AllSettled:
                AskForKeepingPass(validationIntervalMin);
                break;
            case KeepingResult::StopKeeping:
                LOG_INFO << "Install Component: " << jobName << " Monitoring is stopped...";
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "Install Component: " << jobName << " - Exception occurred: " << e.what();
    } catch (...) {
        LOG_ERROR << "Install Component: " << jobName << " - Exception occurred";
    }
}

// Verifies the installation, then walks the services list once, moving each service in serviceMap
// from Unchecked or Settled to Starting and back to Settled. A query failure or a service still
// starting gives LookAgainSoon, five minutes in RunMonitor. A malformed list, a nameless entry or
// any exception stops keeping until the next trigger.
KeepingResult InstallComponent::ManageInstalledJobs() {
    try {
        if (!VerifyInstallation()) {
            LOG_ERROR << "Install Component: " << jobName << " - Installed verion requires a repair";
            return KeepingResult::NeedsRepair;
        }
        const json* services = validationParams.is_object() && validationParams.contains("services")
                                   ? &validationParams["services"]
                                   : nullptr;
        // No services to keep is the usual case (said once, when the document was read).
        if (services == nullptr || (services->is_array() && services->empty()))
            return KeepingResult::StopKeeping;
        if (!services->is_array()) {
            LOG_ERROR << "Install Component: " << jobName << " - Invalid or empty 'services' field in validationParams.";
            return KeepingResult::StopKeeping;
        }
        if (!serviceHost) serviceHost = SystemServiceHost();
        for (const auto& entry : *services) {
            if (!entry.is_object() || !entry.contains("name")) {
                LOG_ERROR << "Install Component: " << jobName << " - 'name' field is missing for service.";
                return KeepingResult::StopKeeping;
            }
            const std::string name = entry["name"].get<std::string>();
            bool run_condition = true;
            // A run_cond that is not a string of valid JSON is only warned about. With no
            // configService the condition is taken as met, so the service is started in both
            // cases.
            if (entry.contains("run_cond")) {
                try {
                    const auto condition = nlohmann::ordered_json::parse(entry["run_cond"].get<std::string>());
                    run_condition = configService ? configService->ValidateCondition(condition) : true;
                } catch (const std::exception& e) {
                    LOG_WARNING << "Install Component: " << jobName
                                << " - Invalid run condition for service, starting by default: " << name << " "
                                << e.what();
                }
            }
            // A failure at any query step ends the pass for all services; those not yet reached
            // keep their state until the next pass.
            const ServiceHost::Query query = serviceHost->QueryService(name);
            switch (query.failed) {
                case ServiceHost::Step::Manager:
                    LOG_ERROR << "Install Component: " << jobName << " - OpenSCManager failed with error: " << query.error;
                    return KeepingResult::LookAgainSoon;
                case ServiceHost::Step::Service:
                    LOG_ERROR << "Install Component: " << jobName << " - OpenService failed with error: " << query.error;
                    return KeepingResult::LookAgainSoon;
                case ServiceHost::Step::Status:
                    LOG_ERROR << "Install Component: " << jobName
                              << " - QueryServiceStatusEx failed with error: " << query.error;
                    return KeepingResult::LookAgainSoon;
                case ServiceHost::Step::Ok: break;
            }
            const std::string prefix = "Install Component: " + jobName + " Service " + name;
            ServiceWatch& state = serviceMap[name];
            const bool is_running = query.state == platform::kServiceRunning;
            if (state == ServiceWatch::Unchecked || state == ServiceWatch::Settled) {
                if (!run_condition) {
                    state = ServiceWatch::Settled;
                } else if (is_running) {
                    LOG_INFO << prefix << " - Service is already running";
                    state = ServiceWatch::Settled;
                } else if (query.state == platform::kServiceStartPending) {
                    LOG_WARNING << prefix << " - Service is already starting. Waiting to see if it starts successfully";
                    state = ServiceWatch::Starting;
                } else {
                    if (const uint32_t error = serviceHost->StartService(name); error == 0) {
                        LOG_INFO << prefix << " - Service start is pending. Waiting to be in running";
                    } else {
                        LOG_WARNING << prefix << " - Service start failed with error: " << error;
                    }
                    state = ServiceWatch::Starting;
                }
            } else if (state == ServiceWatch::Starting) {
                if (run_condition) {
                    LOG_INFO << prefix << " - " << (is_running ? "Service successfully started" : "Service start failed!");
                    if (is_running) {
                        LOG_INFO << prefix << " Service successfully running";
                    } else {
                        LOG_WARNING << prefix << " - Service did not start after attempting to start...continue monitoring";
                    }
                }
                // Starting falls back to Settled after one look whatever the outcome, and it is
                // set whether or not the start call failed, so a service that will not start is
                // started again on the pass after. Example: pass 1 finds it stopped and starts it
                // (Starting, five minutes); pass 2 finds it still stopped, logs the failure and
                // settles it; pass 3 starts it once more.
                state = ServiceWatch::Settled;
            }
        }
        // The whole map is scanned, so one service still starting keeps the short wait for all.
        for (const auto& [name, state] : serviceMap) {
            if (state == ServiceWatch::Starting) return KeepingResult::LookAgainSoon;
        }
        return KeepingResult::AllSettled;
    } catch (const std::exception& e) {
        LOG_ERROR << "Install Component: " << jobName << " - Exception occurred: " << e.what();
        return KeepingResult::StopKeeping;
    }
}

}  // namespace zelko::plenar::agent
