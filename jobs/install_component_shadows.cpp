/*
 * Moves job documents between the cloud shadows and the job folder. GetJobContent polls the job
 * shadow and rejects a damaged one. When its timestamp differs from jobTimestamp, it writes the
 * document to jobFolder\jobName and reloads the job fields from that file through
 * ReadShadowContentFromFile, which also rebuilds the service list. Statuses go the other way:
 * ReportStatus stores one as pendingStatus, and WritePendingStatus writes it to the "status-"
 * shadow, deletes the job shadow when asked, and keeps the status pending until both have worked.
 * All cloud access goes through the shadows.get, update and remove hooks, and an unset hook reads
 * as a failure.
 */
#include "jobs/install_component.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/utils_files.h"
#include "jobs/windows_paths.h"
#include "platform/file_replace.h"

namespace zelko::plenar::agent {

using nlohmann::json;

namespace {

// Returns state.desired.data of a shadow document, or a shared null value when any level is
// missing or not an object, so callers can read it without checks.
const json& DataOf(const json& document) {
    static const json empty;
    const json* level = &document;
    for (const char* key : {"state", "desired", "data"}) {
        if (!level->is_object() || !level->contains(key)) return empty;
        level = &(*level)[key];
    }
    return *level;
}

// Why "validationParams" cannot say what proves an installation; empty when it can. A check list of
// another type would otherwise check nothing, and an installer that failed would read as a success.
std::string ValidationParamsDamage(const json& params) {
    if (!params.is_object()) return "\"validationParams\" is not an object";
    // Each list is optional; only a present one of another type is damage.
    for (const char* key : {"files", "processes", "services"}) {
        if (params.contains(key) && !params[key].is_array())
            return std::string("\"validationParams\" \"") + key + "\" is not a list";
    }
    return {};
}

// The shadow service answered that there is no such shadow.
bool ShadowMissing(const shared::error::Error& error) {
    // Parsing without exceptions turns an error text that is not JSON into a discarded value,
    // which is not an object, so only a reply with an integer http_code of 404 counts as missing.
    const json message = json::parse(error.what(), nullptr, false);
    return message.is_object() && message.contains("http_code") && message["http_code"].is_number_integer() &&
           message["http_code"].get<int64_t>() == 404;
}

// The installer's file name in the job folder: the job name and the location's extension, unless
// that would be the kept job document's or the cache's own name.
std::string InstallerFileName(const std::string& jobName, const std::string& extension) {
    const auto same = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    const std::string name = jobName + extension;
    // Example: job "Cache" with ".json" gives "Cache.installer.json", compared case-insensitively,
    // and job "Agent" with no extension gives "Agent.installer". Without the extra part that name
    // would be the bare job name, the path WriteContentToFile uses for the kept job document.
    if (extension.empty() || same(name, "Cache.json")) return jobName + ".installer" + extension;
    return name;
}

// 1 << 20 is 1,048,576 bytes.
constexpr size_t kMaxJobShadowSize = 1 << 20;

// Why a job shadow cannot be taken as a job document; empty when it can.
std::string JobShadowDamage(const std::string& content) {
    // Checks run in this order: size, JSON, the state.desired.data path, the two required text
    // fields, the optional ones, then validationParams. The first failure is the one returned.
    if (content.empty()) return "it is empty";
    if (content.size() > kMaxJobShadowSize) return "it is larger than " + std::to_string(kMaxJobShadowSize) + " bytes";
    const json document = json::parse(content, nullptr, false);
    if (document.is_discarded()) return "it is not JSON";
    const json* data = &document;
    for (const char* key : {"state", "desired", "data"}) {
        if (!data->is_object() || !data->contains(key)) return std::string("it has no \"") + key + "\" object";
        data = &(*data)[key];
    }
    if (!data->is_object()) return "\"data\" is not an object";
    for (const char* key : {"timestamp", "location_x64"}) {
        if (!data->contains(key) || !(*data)[key].is_string()) return std::string("\"") + key + "\" is not a text";
    }
    for (const char* key : {"checksum", "arguments", "executor", "executionTimeLimit"}) {
        if (data->contains(key) && !(*data)[key].is_string()) return std::string("\"") + key + "\" is not a text";
    }
    if (data->contains("validationParams")) return ValidationParamsDamage((*data)["validationParams"]);
    return {};
}

// UpdateStatusShadow overwrites all four values of the template (code, message, timestamp and
// version), so its own values never reach the shadow.
const char* const kStatusTemplate =
    R"({"state": {"desired": {"data": {"code": "1", "message": "Failed to download 1E", "timestamp": "2024-01-02T19:40:58.437085"}, "version": "0"}}})";

}  // namespace

// Replaces the file named after the job in folder with content plus a trailing newline. Any result
// other than Ok is logged as a failure to open, and the caller is not told.
void InstallComponent::WriteContentToFile(const std::string& folder, const std::string& content) {
    std::string path = folder + "\\" + jobName;
    if (platform::ReplaceFileContent(winpath::ToNative(path), content + "\n") == platform::FileReplace::Ok) {
        LOG_INFO << "Install component: " << jobName << " Content written to file: " << path;
    } else {
        LOG_ERROR << "Install component: " << jobName << " Failed to open file for writing: " << path;
    }
}

// Clears installerPath and jobTimestamp first, so a missing or rejected file leaves the timestamp
// empty and the next GetJobContent takes the shadow again. Fields absent from the document get
// defaults, or for arguments, executor and executionTimeLimit keep their current values. A field
// of the wrong type throws a json exception from value(), caught below, and the fields read before
// it stay set.
void InstallComponent::ReadShadowContentFromFile(const std::string& path) {
    installerPath.clear();
    jobTimestamp.clear();
    auto native = winpath::ToNative(path);
    if (!std::filesystem::exists(native)) {
        LOG_INFO << "Install component: " << jobName << " Local shadow content file does not exist";
        return;
    }
    try {
        json document = Utils::LoadJsonFile(native);
        const json& data = DataOf(document);
        if (data.is_object() && data.contains("validationParams")) {
            if (const std::string damage = ValidationParamsDamage(data["validationParams"]); !damage.empty()) {
                LOG_ERROR << "Error parsing Job Content: " << path << ": job " << jobName << ": " << damage
                          << "; the kept job document is treated as missing";
                return;
            }
        }
        downloadUrl = data.value("location_x64", std::string());
        LOG_DEBUG << "zelko::plenar::agent::InstallComponent::ReadShadowContentFromFile" << " : platform is X64"
                  << " installer download location: " << downloadUrl;
        // The installer goes in jobFolder under a name built from the job name and the download
        // location's extension.
        installerPath = jobFolder + "\\" + InstallerFileName(jobName, winpath::Extension(downloadUrl));
        checksum = data.value("checksum", std::string());
        jobTimestamp = data.value("timestamp", std::string());
        arguments = data.value("arguments", arguments);
        executor = data.value("executor", executor);
        executionTimeLimit = data.value("executionTimeLimit", executionTimeLimit);
        // Defaults to an empty object, so the contains calls below find nothing rather than
        // failing.
        validationParams = data.value("validationParams", json::object());
        try {
            const json& interval = validationParams.is_object() && validationParams.contains("validationIntervalMin")
                                       ? validationParams["validationIntervalMin"]
                                       : json();
            if (interval.is_number_integer()) {
                // Zero or less would ask for the next keeping pass at once, over and over.
                validationIntervalMin =
                    static_cast<int32_t>(Settings::Minutes(validationParams, "job document of " + jobName,
                                                           "validationIntervalMin", validationIntervalMin)
                                             .count());
            } else if (!interval.is_null()) {
                // Missing is the usual document: the default, without a word.
                LOG_WARNING << "Install component: " << jobName
                            << "validationIntervalMin is not an integer, using default value: "
                            << validationIntervalMin;
            }
        } catch (const json::exception& e) {
            LOG_ERROR << "Install component: " << jobName << "Error parsing validationIntervalMin: " << e.what()
                      << ". Using default value: " << validationIntervalMin;
        }
        if (!validationParams.contains("services") || validationParams["services"].empty()) {
            LOG_INFO << "Install Component: " << jobName << " - the job document names no services to keep";
        }
        // Runs last, once validationParams holds the new document, so the service states restart
        // from it.
        SetupServiceMap();
    } catch (const json::exception& e) {
        LOG_ERROR << "Error parsing Job Content: " << e.what();
    } catch (const std::runtime_error& e) {
        // A kept copy that cannot be read counts as missing, like any damaged file.
        LOG_ERROR << "Error parsing Job Content: " << path << ": " << e.what();
    }
}

// A missing level or a timestamp that is not text throws inside the at() chain. Both end in an
// empty string, which IsTimeStampDifferent treats as no news.
std::string InstallComponent::GetTimestampFromContent(const std::string& content) {
    try {
        return json::parse(content).at("state").at("desired").at("data").at("timestamp").get<std::string>();
    } catch (const json::exception& e) {
        LOG_WARNING << "Error parsing content JSON: " << e.what();
    } catch (...) {
        LOG_WARNING << "install components: unknown exception while retrieving timestamp";
    }
    return "";
}

// Compares as plain text, so any change, even to an earlier time, counts as new. An empty shadow
// timestamp is never new; an empty kept one always is, as after a missing or rejected job file.
bool InstallComponent::IsTimeStampDifferent(const std::string& shadowTimestamp, const std::string& keptTimestamp) {
    if (shadowTimestamp.empty()) {
        LOG_INFO << "Timestamp retrieved from shadow content is empty";
        return false;
    }
    if (keptTimestamp.empty()) {
        LOG_INFO << "Install component: " << jobName << " No valid in-memory job timestamp available";
        return true;
    }
    return shadowTimestamp != keptTimestamp;
}

// A missing shadow and a damaged one share missingJobPolls. Only the first such poll reports
// FirstMissing (1 < 2), and the second reports NothingNew (2 < 2 fails). Other read failures
// return NothingNew and are logged only while not stopping.
JobContent InstallComponent::GetJobContent(const std::string& name) {
    std::string content;
    shared::error::Error error = shadows.get ? shadows.get(name, content)
                                             : shared::error::Error(shared::error::ErrorCategory::EC_Component, 1,
                                                                    "no shadow access");
    if (!error) {
        // A job shadow that cannot be a job is no job: the job goes on as it was, and looks again
        // as it does for a missing shadow, so a corrected document is taken within minutes.
        if (const std::string damage = JobShadowDamage(content); !damage.empty()) {
            LOG_ERROR << "Install component: " << jobName << " the job shadow " << name
                      << " is damaged and treated as missing: " << damage;
            ++missingJobPolls;
            return missingJobPolls < 2 ? JobContent::FirstMissing : JobContent::NothingNew;
        }
        std::string timestamp = GetTimestampFromContent(content);
        if (IsTimeStampDifferent(timestamp, jobTimestamp)) {
            LOG_INFO << "Install component: Cloud shadow timestamp: " << timestamp << " Local cache timestamp: ."
                     << jobTimestamp;
            // The document is written before it is read back, so the fields in memory are taken
            // from the kept file rather than from content directly.
            CreateDownloadPath(jobFolder);
            WriteContentToFile(jobFolder, content);
            ReadShadowContentFromFile(jobFolder + "\\" + jobName);
            return JobContent::Taken;
        }
        LOG_INFO << "Install component: " << jobName << " The Job content in shadow is in sync with local cache.";
        return JobContent::NothingNew;
    }
    if (ShadowMissing(error)) {
        LOG_INFO << "Install component: " << jobName << " No Job available in the shadow";
        ++missingJobPolls;
        return missingJobPolls < 2 ? JobContent::FirstMissing : JobContent::NothingNew;
    }
    if (Stopping()) return JobContent::NothingNew;
    LOG_ERROR << "Install component: " << jobName << " Polling the job shadow failed: " << error.what();
    return JobContent::NothingNew;
}

// WriteCache runs before the send is tried. A status that fails to send stays in pendingStatus,
// and RunMonitor tries it again at the start of each keeping pass.
void InstallComponent::ReportStatus(const PendingStatus& status) {
    {
        // A newer status replaces one still pending: the shadow holds the latest.
        std::lock_guard lock(updateLogMutex);
        pendingStatus = status;
    }
    WriteCache(jobFolder);
    WritePendingStatus();
}

// Copies the pending status under the lock and sends it without holding the lock. Returns true
// when nothing is pending or all is written; while stopping it sends nothing and returns false. A
// deleteJob status is settled only when both the status write and the deletion succeed, and only
// then is it cleared and the cache written.
bool InstallComponent::WritePendingStatus() {
    std::optional<PendingStatus> pending;
    {
        std::lock_guard lock(updateLogMutex);
        pending = pendingStatus;
    }
    if (!pending) return true;
    if (Stopping()) return false;
    bool settled = UpdateStatusShadow(pending->code, pending->version, pending->message, pending->timestamp);
    if (settled && pending->deleteJob) {
        try {
            settled = DeleteCloudShadow();
        } catch (const std::exception& e) {
            LOG_ERROR << "Install component: Deleting Shadow Failed with error: " << e.what();
            settled = false;
        }
    }
    if (!settled) {
        LOG_INFO << "Install component: " << jobName << " the status \"" << pending->message
                 << "\" stays pending; it is written at the next pass";
        return false;
    }
    {
        std::lock_guard lock(updateLogMutex);
        pendingStatus.reset();
    }
    WriteCache(jobFolder);
    return true;
}

bool InstallComponent::UpdateStatusShadow(const std::string& code, const std::string& version,
                                          const std::string& message, const std::string& timestamp) {
    const std::string name = "status-" + jobName;
    json document = json::parse(kStatusTemplate);
    auto& data = document["state"]["desired"]["data"];
    data["code"] = code;
    data["message"] = message;
    data["timestamp"] = timestamp;
    document["state"]["desired"]["version"] = version;
    shared::error::Error error = shadows.update ? shadows.update(name, document.dump())
                                                : shared::error::Error(shared::error::ErrorCategory::EC_Component, 1,
                                                                       "no shadow access");
    if (!error) {
        LOG_INFO << "Install component: " << jobName
                 << " Successfully updated the status to shadow: " << name;
        return true;
    }
    if (Stopping()) {
        // Cut by the stop: no failure of the cloud; the next start writes it.
        LOG_INFO << "Install component: " << jobName << " the status update of " << name
                 << " was left for the stop";
    } else {
        LOG_ERROR << "Install component: " << jobName << " failed to updated the status to shadow: " << name
                  << error.what();
    }
    return false;
}

// Reads the job shadow again before deleting it. If the shadow is already gone, that counts as
// done. A timestamp other than the kept one also counts as done and the shadow is kept: a
// different document was posted meanwhile, and GetJobContent will take it. An unreadable timestamp
// reads as empty, which is not different, so the delete goes ahead. A 404 from the delete itself
// also counts as success.
bool InstallComponent::DeleteCloudShadow() {
    std::string content;
    shared::error::Error error = shadows.get ? shadows.get(jobName, content)
                                             : shared::error::Error(shared::error::ErrorCategory::EC_Component, 1,
                                                                    "no shadow access");
    if (error) {
        if (ShadowMissing(error)) {
            LOG_INFO << "Install component: " << jobName << " the job shadow is gone already";
            return true;
        }
        if (Stopping()) return false;
        LOG_ERROR << "Install component: " << jobName << " Error retrieving the shadow. Deletion skipped: " << error.what();
        return false;
    }
    if (IsTimeStampDifferent(GetTimestampFromContent(content), jobTimestamp)) {
        LOG_INFO << "Install component: " << jobName
                 << " Skipping shadow deletion - a new update was posted during installation/validation.";
        return true;
    }
    error = shadows.remove ? shadows.remove(jobName)
                           : shared::error::Error(shared::error::ErrorCategory::EC_Component, 1, "no shadow access");
    if (!error || ShadowMissing(error)) {
        LOG_INFO << "Install component: " << jobName << " Successfully deleted the shadow.";
        return true;
    }
    if (!Stopping()) {
        LOG_ERROR << "Install component: " << jobName << " Failed to delete the shadow: " << error.what();
    }
    return false;
}

}  // namespace zelko::plenar::agent
