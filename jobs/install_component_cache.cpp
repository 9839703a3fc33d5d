/*
 * Keeps the job's status history and its pending status in Cache.json in the job folder and
 * answers other threads' questions about them. updateLogMutex guards both: writers build their
 * data first and take the lock only to swap it in or read it out. InitCache runs CreateCache,
 * which records an Idle entry only when no cache file exists yet, then LoadCache. Each
 * SetJobStatus appends an entry, or replaces the last one, and rewrites the whole file through
 * WriteCache.
 */
#include "jobs/install_component.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/logging.h"
#include "foundation/utils_files.h"
#include "foundation/utils_system.h"
#include "foundation/utils_time.h"
#include "jobs/windows_paths.h"
#include "platform/file_replace.h"

namespace zelko::plenar::agent {

using nlohmann::json;

void InstallComponent::InitCache(const std::string& folder) {
    std::string cache_path = folder + "\\Cache.json";
    CreateCache(cache_path);
    LoadCache(cache_path);
}

void InstallComponent::CreateCache(const std::string& cachePath) {
    // An existing cache is kept untouched, so a restart resumes from its history.
    if (std::filesystem::exists(winpath::ToNative(cachePath))) return;
    LOG_INFO << "Install component: " << jobName << " Service is running for the first time";
    installerPath.clear();
    jobTimestamp.clear();
    // SetJobStatus writes the file through jobFolder. The in-memory history is then cleared, so
    // LoadCache, which loads nothing while the history is not empty, reads back what was just
    // written.
    SetJobStatus(Idle, false);
    std::lock_guard lock(updateLogMutex);
    updateLog.clear();
    pendingStatus.reset();
}

void InstallComponent::LoadCache(const std::string& cachePath) {
    // A history already held is newer than the file, so it is never overwritten here.
    if (!updateLog.empty()) return;
    cacheDocument = Utils::LoadJsonFile(winpath::ToNative(cachePath));
    // A missing "UpdateLog" key makes at() throw. Unlike the pending status, a bad history is not
    // tolerated and fails the load.
    const json& log = cacheDocument.at("UpdateLog");
    if (!log.is_array()) throw std::runtime_error("Cache.json: \"UpdateLog\" is not an array: " + cachePath);
    std::vector<UpdateLogEntry> entries;
    for (const auto& element : log) {
        if (!element.is_object()) throw std::runtime_error("Cache.json: an entry is not an object: " + cachePath);
        entries.push_back(UpdateLogEntry::FromJson(element));
    }
    // Caches of earlier builds have none: nothing is pending. A damaged one is no status to write.
    std::optional<PendingStatus> pending;
    if (cacheDocument.contains("PendingStatus")) {
        try {
            pending = PendingStatus::FromJson(cacheDocument["PendingStatus"]);
        } catch (const json::exception& e) {
            LOG_ERROR << "Install component: " << jobName << " the pending status in " << cachePath
                      << " is damaged and treated as missing: " << e.what();
        }
    }
    // The entries are parsed outside the lock and swapped in at once, so a reader never sees half
    // a history.
    std::lock_guard lock(updateLogMutex);
    updateLog = std::move(entries);
    pendingStatus = std::move(pending);
}

void InstallComponent::SetJobStatus(int32_t status, bool replace) {
    UpdateLogEntry entry;
    entry.laststatusupdatetime = Utils::GetUtcTimestamp();
    entry.uploadedtime = jobTimestamp;
    entry.hash = std::to_string(winpath::PathHash(installerPath));
    // With no installer path, the version is left empty rather than read from a file.
    entry.version = installerPath.empty() ? "" : Utils::GetFileVersion(winpath::ToNative(installerPath).string());
    entry.status = status;
    entry.retryattempted = retryAttempted;
    entry.downloadedbytes = downloadedBytes;
    jobStatus = status;
    {
        std::lock_guard lock(updateLogMutex);
        // With replace set, the new entry takes the place of the last one. An empty history just
        // gains an entry.
        if (replace && !updateLog.empty()) updateLog.pop_back();
        updateLog.push_back(std::move(entry));
    }
    // The write goes to jobFolder, whatever folder another caller of WriteCache uses.
    WriteCache(jobFolder);
}

void InstallComponent::WriteCache(const std::string& folder) {
    std::string text = "{\"UpdateLog\" : [";
    std::unique_lock lock(updateLogMutex);
    for (size_t i = 0; i < updateLog.size(); ++i) {
        if (i) text += ",";
        text += updateLog[i].ToJson().dump();
    }
    text += "]";
    if (pendingStatus) text += ", \"PendingStatus\" : " + pendingStatus->ToJson().dump();
    // The lock is dropped before the disk write, so readers on other threads do not wait on it.
    lock.unlock();
    text += "}\n";
    auto path = winpath::ToNative(folder + "\\Cache.json");
    // A failed write is only logged; the history in memory still holds the new entry.
    if (platform::ReplaceFileContent(path, text) != platform::FileReplace::Ok) {
        LOG_ERROR << "Install component: " << jobName << " Failed to write cache: " << path.string();
    }
}

bool InstallComponent::InstallerLaunchedForJob() const {
    if (installerLaunched) return true;
    // The cache outlives a restart: an entry of this job at or past the launch proves it ran.
    std::lock_guard lock(updateLogMutex);
    // Only entries whose uploadedtime equals the current jobTimestamp count. An earlier job's
    // Succeeded entry, with another timestamp, proves nothing for this one.
    return std::any_of(updateLog.begin(), updateLog.end(), [this](const UpdateLogEntry& entry) {
        return entry.uploadedtime == jobTimestamp &&
               (entry.status == Installing || entry.status == AwaitingInstall ||
                entry.status == InstallTimedOut || entry.status == Succeeded);
    });
}

int32_t InstallComponent::LastStatus() const {
    std::lock_guard lock(updateLogMutex);
    // An empty history reads as 0, as if no status were ever set.
    return updateLog.empty() ? 0 : updateLog.back().status;
}

std::vector<UpdateLogEntry> InstallComponent::History() const {
    std::lock_guard lock(updateLogMutex);
    return updateLog;
}

}  // namespace zelko::plenar::agent
