/*
 * Runs one install job as a state machine whose status is kept between runs. Process starts Run on
 * its own thread; Run walks a step table from the stored status, and each step downloads, checks
 * the signature of, launches through a scheduled task, or confirms an installer, then moves the
 * status on. Run then asks the host for the next run: after two minutes when something failed or
 * must be retried, after the job's interval otherwise, and not at all when a step ended with Done
 * and arranged its own. Stop and the destructor cut sleeps, shadow requests and this job's
 * transfers.
 */
#include "jobs/install_component.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "features/system_info.h"
#include "foundation/logging.h"
#include "foundation/retry_policy.h"
#include "foundation/settings.h"
#include "foundation/utils_files.h"
#include "foundation/utils_system.h"
#include "foundation/utils_time.h"
#include "jobs/windows_paths.h"
#include "outside/http/http_client.h"
#include "outside/iot/iot_device.h"
#include "outside/plugin_manager/validator.h"

namespace zelko::plenar::agent {

using nlohmann::json;

namespace {

// Environment variables in it are expanded in PopulateConfigParams, and a relative result is
// placed under the executable's folder.
const char* const kDefaultUpdateFolder = "%programdata%/Zelko/Zelko Plenar Agent/Installer";

// Used only when the configuration file has no "Job" list.
json DefaultJobList() {
    return json::array({{{"ExecutionJobName", "job-1e-install"}, {"StatusJobName", "state"}, {"ServiceName", "1EClient"}}});
}

// Used only when the configuration file has no "TaskScheduler" list.
json DefaultTaskSchedulerList() {
    return json::array({{{"name", "VevEInstaller"},
                         {"Arguments", " /quiet"},
                         {"Executor", ""},
                         {"IdleWaitTime", "PT5M"},
                         {"ExecutionTimeLimit", "PT1H"},
                         {"RetryAttempts", 3}}});
}

// One rate-limiter duration: a base amount plus a spread "interval", each with its own units.
json Duration(int count, const char* units, int spread, const char* spread_units) {
    return {{"base_value", {{"count", count}, {"units", units}}},
            {"interval", {{"count", spread}, {"units", spread_units}}},
            {"interval_type", "StartingWithBase"}};
}

// The update folder by Windows rules, relative ones under the executable's folder.
std::string ResolveUpdateFolder(const std::string& folder, const std::string& executable_path) {
    if (winpath::IsAbsolute(folder)) return winpath::ToBackslashes(folder);
    // The root name and leading separators are dropped, so "C:Updates" and "/Updates" both become
    // "<executable folder>\Updates", and an empty rest gives the executable folder itself.
    std::string rest = folder.substr(winpath::RootName(folder).size());
    auto first = rest.find_first_not_of("\\/");
    rest = first == std::string::npos ? "" : rest.substr(first);
    std::string base = winpath::ParentFolder(executable_path);
    return winpath::ToBackslashes(rest.empty() ? base : base + "\\" + rest);
}

// Two minutes: the delay for a retry soon or for a job that is still busy.
constexpr std::chrono::milliseconds kShortRetry{120000};
// One hour: the wait before a download that failed while online is tried again.
constexpr std::chrono::milliseconds kOnlineDownloadRetry{3600000};

}  // namespace

InstallComponent::InstallComponent(std::string configPath, std::shared_ptr<config::ConfigService> configService,
                                   std::string jobName, std::shared_ptr<ConnectivityModule> connectivity,
                                   RerunProcess rerunProcess, ReportError reportError,
                                   HoldSelfUpdate holdSelfUpdate, RerunMonitor rerunMonitor, json jobEntry,
                                   std::string executable_path)
    : jobEntry(std::move(jobEntry)),
      configService(std::move(configService)),
      connectivity(std::move(connectivity)),
      jobName(std::move(jobName)),
      rerunProcess(std::move(rerunProcess)),
      rerunMonitor(std::move(rerunMonitor)),
      reportError(std::move(reportError)),
      holdSelfUpdate(std::move(holdSelfUpdate)) {
    // The name becomes the job's folder under the update folder: one that could leave it is refused
    // before anything is read or written.
    // The job's document is kept under the job's name beside "Cache.json": the one name would be both.
    std::string lowered = this->jobName;
    // ASCII lower-casing, so "Cache.JSON" is refused as well.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!winpath::IsPlainName(this->jobName) || lowered == "cache.json") {
        LOG_ERROR << "Install component: the job name "
                  << json(this->jobName).dump(-1, ' ', false, json::error_handler_t::replace)
                  << " cannot name a folder; the job is refused";
        throw std::invalid_argument("Install component: job name refused: " + this->jobName);
    }
    WireDefaults();
    // Order matters here: PopulateConfigParams resolves a relative update folder against
    // executablePath, and jobFolder exists only after that call, for CreateDownloadPath.
    executablePath = executable_path.empty() ? Utils::GetExecutableFilePath().string() : executable_path;
    PopulateConfigParams(configPath);
    CreateDownloadPath(jobFolder);
    policyDocument = DefaultPolicyDocument();
    // Each job keeps its own counters: a shared state file let one job's policy overwrite another's.
    installPolicy = CreateRateLimiterPolicy(policyDocument, PolicyName(this->jobName),
                                            winpath::ToNative(winpath::ParentFolder(executablePath)).string());
}

InstallComponent::~InstallComponent() {
    Stop();
    // The futures are taken under the lock and waited on outside it, so the lock is not held
    // through the waits.
    std::future<void> process;
    std::future<void> monitor;
    {
        std::lock_guard lock(taskMutex);
        process = std::move(processTask);
        monitor = std::move(monitorTask);
    }
    // A cancel that came just before the transfer began is not kept by the S3 client: repeated
    // until the run has ended.
    while (process.valid() && process.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        CancelTransfer();
    }
    // The monitor pass is waited for only after the run has ended.
    if (monitor.valid()) monitor.wait();
}

void InstallComponent::Stop() {
    // exchange lets only the first call act; later calls return at once.
    if (stopping.exchange(true)) return;
    LOG_INFO << "Install component: " << jobName << " stopping";
    // Wakes actions.sleep, so a step that is waiting ends now.
    stopWaiter.NotifyAll();
    if (requestCancel) requestCancel->Cancel();
    CancelTransfer();
}

void InstallComponent::CancelTransfer() {
    // Nothing to cancel unless a download is in progress and a cancel hook was wired, which needs
    // a connectivity module.
    if (!downloadRunning || !cancelDownload) return;
    // Only this job's transfers: other jobs' downloads go on.
    std::string path;
    {
        std::lock_guard lock(downloadPathMutex);
        path = downloadPath;
    }
    if (!path.empty()) {
        cancelDownload(path);
        cancelDownload(path + ".sig");
    }
}

// Example: job "x" gets the policy "InstallComponent-x".
std::string InstallComponent::PolicyName(const std::string& jobName) { return "InstallComponent-" + jobName; }

json InstallComponent::DefaultPolicyDocument() {
    // The confirmation wait after a launch: RunInstalling takes delays from this policy until it
    // yields none, and then the install counts as timed out.
    return {{"type", "Exp"},
            {"end_type", "Stop"},
            {"initial_delay", Duration(2, "min", 10, "sec")},
            {"diff_or_base", Duration(2, "sec", 1, "sec")},
            {"end_time", Duration(30, "min", 30, "sec")},
            {"max_delay", Duration(30, "min", 5, "sec")}};
}

void InstallComponent::PopulateConfigParams(const std::string& configPath) {
    LOG_INFO << "Install component: " << jobName
             << " Install component starting with configuration file: " << configPath;
    // No built-in default: without the file no job is built. Said in words that name the file,
    // not as the type error that reading no document would raise.
    std::error_code exists_error;
    // An error from exists itself, such as no access, does not count as missing; the load below
    // then meets it.
    if (!std::filesystem::exists(winpath::ToNative(configPath), exists_error) && !exists_error) {
        throw std::runtime_error("the configuration file " + configPath +
                                 " is missing; no install job is built without it");
    }
    // A damaged file leaves no document, which fails below.
    config = json();
    try {
        config = Utils::LoadJsonFile(winpath::ToNative(configPath));
    } catch (const std::exception& e) {
        LOG_ERROR << "Install component: " << jobName << " cannot read " << configPath << ": " << e.what();
    }
    // value() needs an object, so with config left null by a failed load it throws, and
    // construction fails.
    std::string update_folder = Utils::ExpandEnvironment(config.value("UpdateFolder", std::string(kDefaultUpdateFolder)));
    update_folder = ResolveUpdateFolder(update_folder, executablePath);

    // Each entry overwrites the previous values, so the last entry in the list wins; the same
    // holds for the list below.
    for (const auto& entry : config.value("Job", DefaultJobList())) {
        serviceName = entry.value("ServiceName", std::string("1EClient"));
    }
    for (const auto& entry : config.value("TaskScheduler", DefaultTaskSchedulerList())) {
        arguments = entry.value("Arguments", std::string(" /quiet"));
        executor = entry.value("Executor", std::string("msiexec"));
        idleWaitTime = entry.value("IdleWaitTime", std::string("PT5M"));
        executionTimeLimit = entry.value("ExecutionTimeLimit", std::string("PT1H"));
        // Read with a default of 3 and kept between 0 and the int32 maximum.
        retryAttempts = static_cast<int32_t>(
            Settings::Int(entry, configPath, "RetryAttempts", 3, 0, std::numeric_limits<int32_t>::max()));
    }
    taskName = "ZelkoPlenarAgent_" + jobName;
    jobFolder = update_folder + "\\" + jobName;
    // The job's document lives at "<jobFolder>\<jobName>", inside the job's own folder.
    ReadShadowContentFromFile(jobFolder + "\\" + jobName);
}

void InstallComponent::CreateDownloadPath(const std::string& path) {
    auto native = winpath::ToNative(path);
    if (std::filesystem::exists(native)) {
        LOG_INFO << "Install component: " << jobName << " Download directory exists: " << path;
        return;
    }
    std::error_code error;
    // The error_code overload lets the failure become a message that names the path.
    std::filesystem::create_directories(native, error);
    if (error) {
        throw std::runtime_error("Install component: Creating the downloading directory failed: " + path + " " +
                                 error.message());
    }
}

void InstallComponent::WireDefaults() {
    // Stop cancels shadow requests through this object, which Run installs as the request cancel
    // scope.
    requestCancel = std::make_shared<shared::http::HttpCancel>();
    // Without a connectivity module, shadows, fetch and cancelDownload stay empty.
    if (connectivity) {
        // A raw pointer is enough, because the connectivity member keeps the module alive as long
        // as these lambdas.
        ConnectivityModule* module = connectivity.get();
        shadows.get = [module](const std::string& name, std::string& content) { return module->GetShadow(name, content); };
        shadows.update = [module](const std::string& name, const std::string& document) {
            return module->UpdateShadow(name, document);
        };
        shadows.remove = [module](const std::string& name) { return module->DeleteShadow(name); };
        actions.fetch = [module](const std::string& url, const std::string& path, uint64_t& bytes, bool& complete) {
            return module->DownloadFromS3(url, path, bytes, complete);
        };
        cancelDownload = [module](const std::string& path) { module->CancelS3Download(path); };
    }
    actions.makeValidator = [] { return std::make_unique<shared::plugin::Validator>(); };
    // Ends at the job's own stop (through the waiter) or the run's.
    actions.sleep = [this](std::chrono::seconds wait) {
        // The deadline is now on the steady clock plus the wait, in nanoseconds; a stop ends the
        // wait early.
        foundation::WaitUntilOrStop(stopWaiter,
                                    platform::SteadyNowNanos() + std::chrono::nanoseconds(wait).count(),
                                    [this] { return stopping.load(); });
    };
    actions.hasInternet = [] { return SystemInfo::HasInternetConnectivity(); };
    actions.deleteTask = [this](const std::string& name) { taskScheduler.DeleteTask(name); };
    serviceHost = SystemServiceHost();
}

// Returns nullopt when the installer passed its signature check again and the caller may go on;
// otherwise it returns the step end the caller should return. RunDownloaded leaves ReadyToInstall
// only on success, so jobStatus tells the outcome.
std::optional<InstallComponent::StepEnd> InstallComponent::CheckInstallerAgain() {
    LOG_INFO << "Install component: " << jobName << " the installer is checked again before its launch";
    const StepEnd end = RunDownloaded();
    if (Stopping()) return StepEnd::Done;
    if (jobStatus != ReadyToInstall) return end;
    return std::nullopt;
}

std::chrono::minutes InstallComponent::RunInterval() const {
    int64_t minutes = kDefaultRunMinutes;
    try {
        // The default "720" minutes is twelve hours. ival must be a JSON string: a number fails
        // get<std::string> and also falls back to the default.
        const json ival = jobEntry.is_object() && jobEntry.contains("ival") ? jobEntry["ival"] : json("720");
        minutes = std::stoi(ival.get<std::string>());
    } catch (const std::exception& e) {
        LOG_ERROR << "Install Component: " << jobName << " Invalid ival value, defaulting to 12 hours: " << e.what();
        return std::chrono::minutes(kDefaultRunMinutes);
    }
    // Zero or less would ask for the next run at once, over and over.
    return Settings::Minutes(json{{"ival", minutes}}, "remote job " + jobName, "ival", kDefaultRunMinutes);
}

void InstallComponent::AskForRun(std::chrono::milliseconds delay) {
    // While stopping, no rerun is asked for.
    if (rerunProcess && !Stopping()) rerunProcess(true, delay, jobName);
}

void InstallComponent::ResetPolicy() {
    if (installPolicy) installPolicy->Reset();
}

void InstallComponent::Process() {
    try {
        LOG_INFO << "Install component: " << jobName << " Processing...";
        processStarted = true;
        if (Stopping()) {
            LOG_INFO << "Install component: " << jobName << " is stopping; nothing is started";
            return;
        }
        std::lock_guard lock(taskMutex);
        // A run still going after taskWaitLimit is left alone and this request retried in two
        // minutes; the monitor pass below is handled the same way.
        if (processTask.valid() && processTask.wait_for(taskWaitLimit) != std::future_status::ready) {
            LOG_INFO << "Install component: " << jobName << " Existing job processing is already in progress...";
            AskForRun(kShortRetry);
            return;
        }
        LOG_INFO << "Install component: " << jobName << " Waiting for the monitor step to complete...";
        if (monitorTask.valid() && monitorTask.wait_for(taskWaitLimit) != std::future_status::ready) {
            LOG_INFO << "Install component: " << jobName << " Existing job Monitoring is already in progress...";
            AskForRun(kShortRetry);
            return;
        }
        // The waits above may have ended with the stop.
        if (Stopping()) return;
        InitCache(jobFolder);
        try {
            // std::async throws std::system_error when no thread can be started, which is caught
            // just below.
            processTask = std::async(std::launch::async, [this] { Run(); });
        } catch (const std::exception& e) {
            // No fault of the job: the system gave no thread (or no memory for its state) this time.
            LOG_ERROR << "Install component failed to process, unknown exception: no thread for the run of "
                      << jobName << ": " << e.what();
            AskForRun(kShortRetry);
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "Install component failed to process, unknown exception: " << e.what();
        // A job left without a rerun would rest until the service restarts.
        AskForRun(kShortRetry);
    } catch (...) {
        LOG_ERROR << "Install component failed to process, unknown exception";
        AskForRun(kShortRetry);
    }
}

void InstallComponent::Run() {
    // A shadow request the cloud holds must not hold the stop.
    const shared::iot::RequestCancelScope requests(requestCancel);
    // The steps in the order a run walks them: a step that moves the job on lets the steps after it
    // take it further in the same run.
    static constexpr struct {
        // A row runs when jobStatus equals status or alsoStatus; rows are tried once each, top to
        // bottom.
        JobStatus status;
        JobStatus alsoStatus;
        StepEnd (InstallComponent::*step)();
    } kSteps[] = {
        {SelfUpdateHeld, SelfUpdateHeld, &InstallComponent::RunSelfUpdateHeld},
        {Idle, Idle, &InstallComponent::RunIdle},
        {RetryPending, RetryPending, &InstallComponent::RunRetryPending},
        {DownloadPending, Downloading, &InstallComponent::RunDownload},
        {Downloaded, Downloaded, &InstallComponent::RunDownloaded},
        {ReadyToInstall, ReadyToInstall, &InstallComponent::RunReadyToInstall},
        {Installing, AwaitingInstall, &InstallComponent::RunInstalling},
        {InstallTimedOut, InstallTimedOut, &InstallComponent::RunInstallTimedOut},
    };
    bool short_retry = false;
    try {
        // Resumes from the stored status, and the bytes recorded in the last update log entry let
        // a cut download resume.
        jobStatus = LastStatus();
        LOG_INFO << "Install component: " << jobName << " Job status: " << jobStatus;
        if (!updateLog.empty()) downloadedBytes = updateLog.back().downloadedbytes;
        // Past the launch (also after a restart): the installer has run for this job.
        if (jobStatus == Installing || jobStatus == AwaitingInstall || jobStatus == InstallTimedOut) {
            installerLaunched = true;
        }
        // A status an earlier pass or run could not write goes first.
        WritePendingStatus();
        for (const auto& entry : kSteps) {
            // What a step left is kept as it stands: the next start goes on from there.
            if (Stopping()) return;
            // Example: from Idle, a new document sets DownloadPending, so RunDownload runs next,
            // then RunDownloaded and RunReadyToInstall if each succeeds. A step that moves back,
            // as a failed signature does to DownloadPending, waits for the next run because its
            // row is already past.
            if (jobStatus != entry.status && jobStatus != entry.alsoStatus) continue;
            const StepEnd end = (this->*entry.step)();
            // Done ends the run without asking for another: the step asked for its own next run,
            // handed over to the self-update hold, or the job is stopping.
            if (end == StepEnd::Done) return;
            if (end == StepEnd::RetrySoon) short_retry = true;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "Install component: " << jobName << " run failed: " << e.what();
        short_retry = true;
    } catch (...) {
        LOG_ERROR << "Install component: " << jobName << " run failed with an unknown exception";
        short_retry = true;
    }

    if (!rerunProcess || Stopping()) return;
    if (short_retry) {
        // Also after a download that failed online: the job shadow is looked at every short retry,
        // while the download itself waits its hour (RunDownload).
        rerunProcess(true, kShortRetry, jobName);
        return;
    }
    // Nothing failed or asked for a retry: the next run comes after the job's interval, converted
    // from minutes to milliseconds.
    rerunProcess(true, std::chrono::milliseconds(RunInterval().count() * 60000), jobName);
}

InstallComponent::StepEnd InstallComponent::RunSelfUpdateHeld() {
    // Set once the self-update hold has been released.
    if (selfUpdateReleased) {
        selfUpdateReleased = false;
        if (!InstallerStillChecked()) {
            if (auto end = CheckInstallerAgain()) return *end;
            // RunDownloaded set ReadyToInstall, so the held status is put back before the launch.
            SetJobStatus(SelfUpdateHeld, true);
        }
        if (CreateTask()) {
            SetJobStatus(Installing, true);
            return StepEnd::Done;
        }
        // Still held: the launch is tried again shortly.
        AskForRun(kShortRetry);
        return StepEnd::Done;
    }
    // Not released yet: the hold is asked for again with a two-minute retry.
    if (holdSelfUpdate) holdSelfUpdate(kShortRetry, jobName);
    return StepEnd::Done;
}

InstallComponent::StepEnd InstallComponent::RunIdle() {
    // A job taken from Idle downloads from byte zero.
    downloadedBytes = 0;
    switch (GetJobContent(jobName)) {
        case JobContent::Taken:
            ForgetEarlierJob();
            SetJobStatus(DownloadPending, true);
            missingJobPolls = 0;
            return StepEnd::GoOn;
        case JobContent::NothingNew:
            // Status stays Idle and no later row matches, so the run ends and the next one comes
            // after the regular interval.
            missingJobPolls = 0;
            return StepEnd::GoOn;
        case JobContent::FirstMissing:
            break;
    }
    // Retried in two minutes, and missingJobPolls is left as GetJobContent set it.
    return StepEnd::RetrySoon;
}

InstallComponent::StepEnd InstallComponent::RunRetryPending() {
    // A new job document replaces the retry: the old job is recorded as Superseded and a fresh
    // download follows. Otherwise a retry is counted and the installer goes back through the
    // signature check and launch in this same run.
    if (GetJobContent(jobName) == JobContent::Taken) {
        SetJobStatus(Superseded, true);
        installerLaunched = false;
        ResetPolicy();
        SetJobStatus(DownloadPending, false);
    } else {
        ++retryAttempted;
        SetJobStatus(Downloaded, true);
    }
    missingJobPolls = 0;
    return StepEnd::GoOn;
}

void InstallComponent::ForgetEarlierJob() {
    retryAttempted = 0;
    signatureFailures = 0;
    installerLaunched = false;
    downloadedBytes = 0;
    failedDownloadAt.reset();
    ResetPolicy();
}

InstallComponent::StepEnd InstallComponent::RunDownload() {
    if (failedDownloadAt) {
        // A location that keeps failing would hold the job for good: while it waits, a new job
        // document replaces it.
        if (GetJobContent(jobName) == JobContent::Taken) {
            LOG_INFO << "Install component: " << jobName << " a new job document replaces the failing download";
            SetJobStatus(Superseded, true);
            ForgetEarlierJob();
            SetJobStatus(DownloadPending, false);
        } else if (jobStatus == DownloadPending &&
                   std::chrono::steady_clock::now() < *failedDownloadAt + kOnlineDownloadRetry) {
            missingJobPolls = 0;
            return StepEnd::RetrySoon;
        }
        missingJobPolls = 0;
    }
    // A task of an earlier launch would start whatever lies at the installer's path on its next run.
    if (actions.deleteTask) actions.deleteTask(taskName);
    SetJobStatus(Downloading, true);
    downloadComplete = false;
    downloadResult = DownloadResult::None;
    // downloadRunning brackets the transfer, so CancelTransfer acts only while it runs.
    downloadRunning = true;
    downloadResult = DownloadInstaller(downloadUrl, installerPath, downloadedBytes, downloadComplete);
    downloadRunning = false;
    if (Stopping() && downloadResult != DownloadResult::Complete) {
        // Cut by the stop: the next start resumes from what arrived.
        SetJobStatus(Downloading, true);
        return StepEnd::Done;
    }
    if (downloadResult == DownloadResult::Failed) {
        failedDownloadAt = std::chrono::steady_clock::now();
    } else {
        failedDownloadAt.reset();
    }
    switch (downloadResult) {
        case DownloadResult::Complete:
            SetJobStatus(Downloaded, true);
            return StepEnd::GoOn;
        case DownloadResult::Failed:
            // A failure while online points at the source, so the download restarts from byte zero
            // and waits the hour; offline, the bytes are kept and the transfer resumes on the
            // short retry.
            if (actions.hasInternet && actions.hasInternet()) {
                LOG_ERROR << "Install component: " << jobName << " unable to download the installer.";
                downloadedBytes = 0;
                SetJobStatus(DownloadPending, true);
            } else {
                LOG_INFO << "Install component: " << jobName
                         << " Download interrupted due to internet unavailability..Retry to resume after 2 minutes";
                SetJobStatus(Downloading, true);
            }
            return StepEnd::RetrySoon;
        // Any other result keeps the bytes and tries again in two minutes.
        default:
            SetJobStatus(Downloading, true);
            return StepEnd::RetrySoon;
    }
}

InstallComponent::StepEnd InstallComponent::RunDownloaded() {
    // Set before the check, so CheckInstallerAgain can tell success by the status staying
    // ReadyToInstall.
    SetJobStatus(ReadyToInstall, true);
    if (ValidateInstallerSignature(installerPath)) return StepEnd::GoOn;
    // A check the stop cut short proved nothing: the next start checks again.
    if (Stopping()) return StepEnd::Done;
    // Example: failing checks with the count at 0, 1 and 2 each cause a re-download; the fourth
    // failing check, with the count at 3, ends the job.
    if (signatureFailures >= 3) {
        LOG_ERROR << "Install component: " << jobName
                  << " unable to validate the installer... Max download attempts exceeded - no updates will happen until next update";
        // Reported like every other failed cycle, so the cloud learns the job ended.
        ReportStatus({"1", "", "Failure", Utils::GetUtcTimestamp(), false});
        SetJobStatus(Failed, true);
        // The Idle row lies earlier in the table, so the next job document is looked for on the
        // next run.
        SetJobStatus(Idle, false);
        ResetPolicy();
        return StepEnd::GoOn;
    }
    LOG_ERROR << "Install component: " << jobName << " unable to validate the installer...re-downloading - "
              << (signatureFailures + 1);
    SetJobStatus(DownloadPending, true);
    ++signatureFailures;
    return StepEnd::RetrySoon;
}

InstallComponent::StepEnd InstallComponent::RunReadyToInstall() {
    // The same or a higher version is already installed, so nothing is launched.
    if (VerifyInstallation()) {
        LOG_INFO << "Install component: " << jobName
                 << " Same or higher version of the job is already installed....switching to monitoring";
        PerformPostInstallTasks(true);
        return StepEnd::GoOn;
    }
    if (!InstallerStillChecked()) {
        if (auto end = CheckInstallerAgain()) return *end;
    }
    SetJobStatus(Installing, true);
    // A self-update is launched only after the hold is released, by RunSelfUpdateHeld.
    if (isSelfUpdate) {
        SetJobStatus(SelfUpdateHeld, true);
        if (holdSelfUpdate) holdSelfUpdate(kShortRetry, jobName);
        return StepEnd::Done;
    }
    // The Installing row follows, so a launched task is checked in the same run.
    if (CreateTask()) return StepEnd::GoOn;
    SetJobStatus(ReadyToInstall, true);
    return StepEnd::RetrySoon;
}

InstallComponent::StepEnd InstallComponent::RunInstalling() {
    if (VerifyInstallation()) {
        PerformPostInstallTasks(true);
        return StepEnd::GoOn;
    }
    // Each delay from the policy schedules another check; when the policy gives none, the
    // confirmation wait is over.
    if (auto delay = installPolicy ? installPolicy->Next() : std::nullopt) {
        SetJobStatus(AwaitingInstall, true);
        AskForRun(*delay);
        return StepEnd::Done;
    }
    shared::error::Error error(shared::error::ErrorCategory::EC_Component, -1, "no installation was done", "int", "");
    SetJobStatus(InstallTimedOut, true);
    if (reportError) reportError(error);
    // GoOn leads into the InstallTimedOut row in this run.
    return StepEnd::GoOn;
}

InstallComponent::StepEnd InstallComponent::RunInstallTimedOut() {
    if (VerifyInstallation()) {
        LOG_INFO << "Install component: " << jobName
                 << " Job Successfully Installed. Performing post success operations...";
        PerformPostInstallTasks(true);
        return StepEnd::GoOn;
    }
    // Taken from the last log entry, so the count survives a restart.
    if (!updateLog.empty()) retryAttempted = updateLog.back().retryattempted;
    // Example: with retryAttempts 3, counts 0, 1 and 2 lead to a retry and 3 ends the job as
    // failed; with retryAttempts 0 it fails at once.
    if (retryAttempted < static_cast<uint32_t>(retryAttempts)) {
        SetJobStatus(RetryPending, true);
        return StepEnd::RetrySoon;
    }
    LOG_INFO << "Install component: " << jobName << " Retry attempts: " << static_cast<uint32_t>(retryAttempted - 1)
             << "Limit Reached";
    PerformPostInstallTasks(false);
    return StepEnd::GoOn;
}

void InstallComponent::PerformPostInstallTasks(bool success) {
    // Neither reported nor ended while stopping: the next start verifies again and reports then.
    if (Stopping()) return;
    // The version reported is that of the downloaded installer file, empty when there is no
    // installer path.
    std::string version = installerPath.empty() ? "" : Utils::GetFileVersion(winpath::ToNative(installerPath).string());
    ReportStatus(
        {success ? "0" : "1", version, success ? "Success" : "Failure", Utils::GetUtcTimestamp(), success});
    // The final status is written only when the update log has an entry.
    if (!updateLog.empty()) {
        retryAttempted = updateLog.back().retryattempted;
        SetJobStatus(success ? Succeeded : Failed, true);
    }
    SetJobStatus(Idle, false);
    // The next job starts with a fresh confirmation wait.
    ResetPolicy();
    if (success) {
        // After a success, the service map is set up; for an install that is not a self-update,
        // monitoring also starts here.
        SetupServiceMap();
        // A fresh installation starts its keeping afresh, whatever pass was asked for before.
        if (!isSelfUpdate) {
            keepingPassDue = 0;
            Monitor();
        }
    }
    // Deleted at every end, so the scheduled task cannot start the installer again.
    if (actions.deleteTask) actions.deleteTask(taskName);
}

}  // namespace zelko::plenar::agent
