/*
 * Downloads the installer with its detached signature, checks that signature, and launches the
 * installer through a scheduled task, falling back to a detached process. Each operation first
 * defers to its replacement in actions when one is set. A signature pass is tied to the file
 * identity read before the check, which InstallerStillChecked compares against later. A successful
 * launch sets installerLaunched, which InstallerLaunchedForJob reads. DownloadInstaller records
 * its target path under downloadPathMutex, the path the cancel of a transfer reads.
 */
#include "jobs/install_component.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/logging.h"
#include "jobs/windows_paths.h"
#include "outside/http/http_errors.h"
#include "outside/plugin_manager/validator.h"
#include "outside/s3/s3_client.h"
#include "platform/task_scheduler.h"

namespace zelko::plenar::agent {

using nlohmann::json;

DownloadResult InstallComponent::DownloadInstaller(const std::string& url, const std::string& path,
                                                   uint64_t& bytes, bool& complete) {
    // A set download action replaces everything below, including the path record and the signature
    // fetch.
    if (actions.download) return actions.download(url, path, bytes, complete);
    LOG_INFO << "Install component: " << jobName << " Downloading the updates...";
    const std::string location = url;
    const std::string native_path = path.empty() ? std::string() : winpath::ToNative(path).string();
    {
        std::lock_guard lock(downloadPathMutex);
        // The stop is checked under the same lock that records the path, so no transfer starts
        // once a stop is seen here.
        if (Stopping()) return DownloadResult::Interrupted;
        downloadPath = native_path;
    }
    // With no fetch action the download fails as a component error, code 1.
    shared::error::Error error = actions.fetch ? actions.fetch(location, native_path, bytes, complete)
                                               : shared::error::Error(shared::error::ErrorCategory::EC_Component, 1,
                                                                      "no connectivity module");
    if (error) {
        // A transfer that ends in an error after a stop reports Interrupted, not Failed.
        if (Stopping()) return DownloadResult::Interrupted;
        LOG_ERROR << "Install component: " << jobName << " failed to download the updates: " << error.what();
        return DownloadResult::Failed;
    }
    if (complete) {
        if (Stopping()) return DownloadResult::Interrupted;
        // The detached signature travels beside the installer: "<location>.sig".
        const std::string signature_path = native_path + ".sig";
        // A signature left from an earlier download must not stand in for this one's.
        std::error_code ignored;
        std::filesystem::remove(signature_path, ignored);
        uint64_t signature_bytes = 0;
        bool signature_complete = false;
        // fetch is set here: had it been empty, the error above would already have returned
        // Failed.
        error = actions.fetch(location + ".sig", signature_path, signature_bytes, signature_complete);
        // While stopping, a failed or partial signature fetch is Interrupted rather than Failed.
        if (Stopping() && (error || !signature_complete)) return DownloadResult::Interrupted;
        // A 404 still returns Complete. Any other error, or a partial signature, falls to the
        // branch below.
        if (error && error.type() == shared::http::kHttpStatusCodeType && error.code() == 404) {
            // The store answered that there is none: the installer is here, and its check fails and
            // takes the road of a bad signature, which ends the job after its attempts. Any other
            // answer (throttled, timed out, a server fault) is a failed download and retried as one.
            LOG_ERROR << "Install component: " << jobName << " the installer's signature " << location
                      << ".sig cannot be had, so its check will fail: " << error.what();
        } else if (error || !signature_complete) {
            LOG_ERROR << "Install component: " << jobName << " failed to download the installer's signature: "
                      << (error ? error.what() : std::string("interrupted"));
            // The installer is marked incomplete and its byte count reset, so the next attempt
            // downloads both files from zero.
            complete = false;
            bytes = 0;
            return DownloadResult::Failed;
        }
        LOG_INFO << "Install component: " << jobName << " Successfully downloaded the updates... " << "Bytes: " << bytes;
        return DownloadResult::Complete;
    }
    // Without an error the transfer ended partway. The byte count is left as fetch set it.
    LOG_INFO << "Install component: " << jobName << " Download interrupted" << "Bytes: " << bytes;
    return DownloadResult::Interrupted;
}

bool InstallComponent::ValidateInstallerSignature(const std::string& path) {
    // Cleared first, so a failed or stopped check leaves no earlier pass standing.
    installerChecked = false;
    const std::string native_path = winpath::ToNative(path).string();
    // A pass counts for the file as it was all through its check.
    auto passed = [&](const std::optional<platform::FileIdentity>& before) {
        // If the file changed between the first identity read and this one, the check does not
        // count as passed.
        if (platform::ReadFileIdentity(native_path) != before) return false;
        installerChecked = true;
        checkedInstaller = before;
        return true;
    };
    if (actions.validateSignature) {
        const auto before = platform::ReadFileIdentity(native_path);
        // A replaced check still has to pass the identity comparison.
        return actions.validateSignature(path) && passed(before);
    }
    // With no validator every attempt yields -1, so the check fails after three tries.
    std::unique_ptr<shared::plugin::IValidator> checker = actions.makeValidator ? actions.makeValidator() : nullptr;
    int last_error = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The installer may still be settling on disk (scanners, the file system's caches).
        if (actions.sleep) actions.sleep(std::chrono::seconds(15 * attempt));
        if (Stopping()) {
            LOG_INFO << "Install component: " << jobName << " the signature check is left for the stop";
            return false;
        }
        // errno is cleared before each attempt, so last_error holds only what the last validator
        // call set.
        errno = 0;
        const auto before = platform::ReadFileIdentity(native_path);
        const int32_t result = checker ? checker->ValidateFile(native_path.c_str()) : -1;
        last_error = errno;
        if (result == 0 && passed(before)) {
            LOG_INFO << "Install component: " << jobName << " Installer signature validated...";
            return true;
        }
        LOG_INFO << "Install component: retry " << (attempt - 1);
    }
    LOG_ERROR << "Installer signature validation failed... " << last_error;
    return false;
}

bool InstallComponent::InstallerStillChecked() const {
    // False after a restart, since installerChecked starts false, and false once the file's
    // identity has changed since its pass.
    return installerChecked && platform::ReadFileIdentity(winpath::ToNative(installerPath)) == checkedInstaller;
}

bool InstallComponent::CreateTask() {
    // When a createTask action is set, its result alone decides and the block below is skipped.
    bool created = actions.createTask ? actions.createTask() : false;
    if (!actions.createTask) {
        // Built afresh each time from the job's arguments, so a retry does not wrap them again.
        std::string program = executor == "start" ? installerPath : executor;
        std::string command_line =
            executor == "start" ? arguments
                                : BuildInstallerCommandLine(winpath::ToNative(installerPath).string(), arguments);
        std::string native_program = executor == "start" ? winpath::ToNative(installerPath).string() : program;
        if (executor == "start") {
            // The download is the program itself here; nothing else lets it run.
            int error = 0;
            // A failure here is only logged; the task is still tried.
            if (!platform::MakeExecutable(native_program, &error)) {
                LOG_ERROR << "Install component: " << jobName
                          << " the installer cannot be made runnable: " << error;
            }
        }
        if (taskScheduler.CreateTask(native_program, taskName, command_line, idleWaitTime, executionTimeLimit)) {
            LOG_INFO << "Install component: " << jobName << " Windows task created.";
            created = true;
        } else {
            LOG_INFO << "Install component: " << jobName
                     << " Failed to create the windows scheduler task...Attempting to run the installer as a process.";
            // The fallback runs the same command line as the failed task.
            created = RunUpgrade(command_line);
            if (!created) {
                LOG_ERROR << "Install component: " << jobName << " Failed to run the installer as a process.";
            }
        }
    }
    // Only a launch that started sets installerLaunched, which InstallerLaunchedForJob treats as
    // proof.
    if (created) installerLaunched = true;
    return created;
}

std::string InstallComponent::BuildInstallerCommandLine(const std::string& path, const std::string& args) const {
    std::string quoted = "\"" + path + "\" " + args;
    // Only "msiexec" gets the /i prefix; any other executor receives the quoted path and arguments
    // alone.
    return executor == "msiexec" ? "/i " + quoted : quoted;
}

bool InstallComponent::RunUpgrade(const std::string& commandLine) {
    int error = 0;
    // "start" names no program: the installer runs itself, as the task would run it.
    const std::string program = executor == "start" ? winpath::ToNative(installerPath).string() : executor;
    // The command line is split into separate arguments for the process. On failure, error holds
    // the platform's code, which is logged.
    if (platform::StartDetachedProcess(program, platform::SplitCommandLine(commandLine), &error)) {
        LOG_INFO << "Install component: " << jobName << " Installing the updates...";
        return true;
    }
    LOG_ERROR << "Install component: " << jobName << " Installer execution failed" << error;
    return false;
}

}  // namespace zelko::plenar::agent
