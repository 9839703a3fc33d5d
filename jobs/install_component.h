#pragma once

#include "foundation/run_stop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/connectivity_module.h"
#include "jobs/component_validator.h"
#include "jobs/install_job_status.h"
#include "jobs/service_host.h"
#include "jobs/windows_task_scheduler.h"
#include "foundation/random_value.h"
#include "outside/error/error.h"
#include "platform/file_identity.h"
#include "platform/steady_clock.h"

namespace zelko::shared::plugin {
class IValidator;
}
namespace zelko::shared::http {
using HttpCancel = foundation::StopToken;
}
namespace zelko::plenar::config {
class ConfigService;
}

namespace zelko::plenar::agent {

// The job shadow operations a job needs; they default to the connectivity module's shadow calls.
struct JobShadows {
    std::function<shared::error::Error(const std::string& name, std::string& content)> get;
    std::function<shared::error::Error(const std::string& name, const std::string& document)> update;
    std::function<shared::error::Error(const std::string& name)> remove;
};

// One remote install job: its configuration, its folder, the kept job document and the cache whose
// status history lets the job continue where it stopped.
class InstallComponent {
  public:
    using RerunProcess = std::function<void(bool, std::chrono::milliseconds, std::string)>;
    using RerunMonitor = std::function<void(bool, int32_t, std::string)>;
    using ReportError = std::function<void(shared::error::Error)>;
    using HoldSelfUpdate = std::function<void(std::chrono::milliseconds, std::string)>;

    // executable_path is the running program's unless given (tests give a Windows-form path).
    InstallComponent(std::string configPath, std::shared_ptr<config::ConfigService> configService, std::string jobName,
                     std::shared_ptr<ConnectivityModule> connectivity, RerunProcess rerunProcess,
                     ReportError reportError, HoldSelfUpdate holdSelfUpdate, RerunMonitor rerunMonitor,
                     nlohmann::json jobEntry, std::string executable_path = {});
    ~InstallComponent();
    InstallComponent(const InstallComponent&) = delete;
    InstallComponent& operator=(const InstallComponent&) = delete;

    void PopulateConfigParams(const std::string& configPath);
    DownloadResult DownloadInstaller(const std::string& url, const std::string& path, uint64_t& downloadedBytes,
                                     bool& downloadComplete);
    bool ValidateInstallerSignature(const std::string& path);
    // The installer at installerPath is the one whose signature passed in this run of the agent.
    bool InstallerStillChecked() const;
    void CreateDownloadPath(const std::string& path);
    void LoadCache(const std::string& cachePath);
    void CreateCache(const std::string& cachePath);
    void InitCache(const std::string& folder);

    void SetJobStatus(int32_t status, bool replace);
    void WriteCache(const std::string& folder);
    void WriteContentToFile(const std::string& folder, const std::string& content);
    void ReadShadowContentFromFile(const std::string& path);
    std::string GetTimestampFromContent(const std::string& content);
    bool IsTimeStampDifferent(const std::string& shadowTimestamp, const std::string& keptTimestamp);
    void SetupServiceMap();

    // Starts one run of the job's state machine on a task of its own; never throws. After Stop it
    // starts nothing.
    void Process();
    // From any thread, at once and more than once: wakes the job's waits, cancels its transfer and
    // lets its run end without a report or a rerun; nothing starts afterwards. The destructor calls it.
    void Stop();
    // The job's own stop or the run's.
    bool Stopping() const { return stopping.load() || foundation::RunStopping(); }
    JobContent GetJobContent(const std::string& name);
    void PerformPostInstallTasks(bool success);
    // Writes the status shadow; true when the cloud took it.
    bool UpdateStatusShadow(const std::string& code, const std::string& version, const std::string& message,
                            const std::string& timestamp);
    // Reports the job's status: kept pending in the cache until the status shadow is written (and,
    // with deleteJob, the job shadow removed), at once or at a later pass or start.
    void ReportStatus(const PendingStatus& status);
    // Writes the pending status, if any; true when nothing is left pending.
    bool WritePendingStatus();
    // Starts the installer through a task, else as a process; true when either started it.
    bool CreateTask();
    std::string BuildInstallerCommandLine(const std::string& installerPath, const std::string& arguments) const;
    // Starts the executor (searched on the path) with the command line as a process of its own.
    bool RunUpgrade(const std::string& commandLine);
    // Starts a keeping pass on a task of its own, or asks for one a minute later while a pass or
    // a run of the job is under way.
    void Monitor();
    // One keeping pass.
    KeepingResult ManageInstalledJobs();

    // True when what the job document names is installed. A document that names nothing proves
    // nothing until the installer has been started for the job.
    bool VerifyInstallation();
    // Whether the installer has been started for the current job document, in this run of the
    // agent or (as the cache records) an earlier one.
    bool InstallerLaunchedForJob() const;
    // Removes the job shadow after a successful installation unless a newer job was posted; true
    // when that is settled (removed, already gone or newer).
    bool DeleteCloudShadow();

    // Status of the last history entry, 0 when there is none. Safe from any thread.
    int32_t LastStatus() const;
    // A copy of the history, for other threads.
    std::vector<UpdateLogEntry> History() const;

    // Name of the job's retry policy, and so of its state file: one per job.
    static std::string PolicyName(const std::string& jobName);
    static nlohmann::json DefaultPolicyDocument();

    // Minutes between two runs of a job that needs no early retry: "ival" of the job entry.
    std::chrono::minutes RunInterval() const;
    static constexpr int64_t kDefaultRunMinutes = 720;

  private:
    // How one status step of a run ends: the run goes on to the steps after it (asking for a short
    // retry at its end or not), or the step has asked for what comes next itself.
    enum class StepEnd { GoOn, RetrySoon, Done };
    void Run();
    StepEnd RunSelfUpdateHeld();
    StepEnd RunIdle();
    StepEnd RunRetryPending();
    StepEnd RunDownload();
    StepEnd RunDownloaded();
    StepEnd RunReadyToInstall();
    StepEnd RunInstalling();
    StepEnd RunInstallTimedOut();
    // Checks the installer again before its launch: the step's end when that did not leave it
    // ready to launch.
    std::optional<StepEnd> CheckInstallerAgain();
    void RunMonitor();
    void StartMonitor();
    // Whether no keeping pass asked for later is on its way any more.
    bool KeepingPassDue() const;
    void AskForKeepingPass(int32_t minutes);
    // rerunProcess, unless the job is stopping.
    void AskForRun(std::chrono::milliseconds delay);
    void CancelTransfer();
    void ResetPolicy();
    // A new job document is taken: nothing of the earlier job's attempts carries over.
    void ForgetEarlierJob();
    void WireDefaults();
  public:

    nlohmann::json jobEntry;
    nlohmann::json config;
    std::shared_ptr<config::ConfigService> configService;
    std::shared_ptr<ConnectivityModule> connectivity;
    nlohmann::json validationParams = nlohmann::json::object();
    std::string jobFolder;
    std::string installerPath;
    std::string executablePath;
    std::string serviceName;
    std::string executor;
    std::string taskName;
    std::string arguments;
    std::string idleWaitTime;
    std::string executionTimeLimit;
    int32_t retryAttempts = 0;
    std::string jobName;
    std::string downloadUrl;
    std::string checksum;
    std::string jobTimestamp;
    // Written by the job's tasks only; other threads read it through LastStatus and History.
    std::vector<UpdateLogEntry> updateLog;
    // The status still to be written; kept in the cache beside the history.
    std::optional<PendingStatus> pendingStatus;
    mutable std::mutex updateLogMutex;
    nlohmann::json cacheDocument;
    uint32_t retryAttempted = 0;
    RerunProcess rerunProcess;
    RerunMonitor rerunMonitor;
    ReportError reportError;
    HoldSelfUpdate holdSelfUpdate;
    std::shared_ptr<IRandomValue> installPolicy;
    // Both futures are touched by the scheduler's worker and by the tasks: guarded by taskMutex.
    std::mutex taskMutex;
    std::future<void> processTask;
    std::future<void> monitorTask;
    nlohmann::json policyDocument;
    int32_t jobStatus = 0;
    std::unordered_map<std::string, ServiceWatch> serviceMap;
    // Set by the service's worker, read by the job's tasks.
    std::atomic<bool> isSelfUpdate{false};
    std::atomic<bool> selfUpdateReleased{false};
    int32_t signatureFailures = 0;
    int32_t validationIntervalMin = 720;
    std::atomic<bool> processStarted{false};
    int32_t missingJobPolls = 0;
    uint64_t downloadedBytes = 0;
    bool downloadComplete = false;
    DownloadResult downloadResult = DownloadResult::None;
    // When the last download failed in this run of the agent; the job shadow is polled while the
    // next attempt waits.
    std::optional<std::chrono::steady_clock::time_point> failedDownloadAt;
    JobShadows shadows;
    // The parts of the run that reach outside. Empty ones run the job's own operation; the
    // others are wired to the connectivity module, the system and the task facility, and tests
    // replace them.
    struct Actions {
        // Replaces the whole download operation.
        std::function<DownloadResult(const std::string& url, const std::string& path, uint64_t& bytes,
                                     bool& complete)>
            download;
        // The transfer the download operation uses: the connectivity module's S3 download.
        std::function<shared::error::Error(const std::string& url, const std::string& path, uint64_t& bytes,
                                           bool& complete)>
            fetch;
        // Replaces the whole signature check.
        std::function<bool(const std::string& path)> validateSignature;
        // The validator the signature check creates for each check, and its waits.
        std::function<std::unique_ptr<shared::plugin::IValidator>()> makeValidator;
        std::function<void(std::chrono::seconds)> sleep;
        std::function<bool()> createTask;
        std::function<bool()> hasInternet;
        // Replaces the keeping pass request.
        std::function<void()> monitor;
        std::function<void(const std::string& taskName)> deleteTask;
    } actions;
    std::shared_ptr<ServiceHost> serviceHost;
    // How long Process waits for a running task before it asks to be called again.
    std::chrono::milliseconds taskWaitLimit{5000};
    ComponentValidator validator;
    WindowsTaskScheduler taskScheduler;
    // The installer has been started for the current job in this run of the agent; the cache
    // keeps the proof across restarts (InstallerLaunchedForJob).
    bool installerLaunched = false;
    // The installer whose signature passed in this run of the agent, by its identity then: after a
    // restart, or once the file has changed, it is checked again before it is launched.
    bool installerChecked = false;
    std::optional<platform::FileIdentity> checkedInstaller;
    // Cancels the download under way to a path; set by whoever wires the S3 download.
    std::function<void(const std::string& path)> cancelDownload;
    // The native path of the job's current download, for the cancel.
    std::mutex downloadPathMutex;
    std::string downloadPath;
    std::atomic<bool> downloadRunning{false};
    // Ends the job's shadow requests under way at its stop.
    std::shared_ptr<shared::http::HttpCancel> requestCancel;
    // When the keeping pass asked for through rerunMonitor is due (clock ticks, 0: none) and its wait.
    std::atomic<int64_t> keepingPassDue{0};
    std::atomic<int64_t> keepingPassSpan{0};
    // Set by Stop; the job's waits end on it through the waiter.
    std::atomic<bool> stopping{false};
    platform::SteadyWaiter stopWaiter;
};

}  // namespace zelko::plenar::agent
