#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zelko::plenar::agent {

// Where an install job stands: its status and the records its cache keeps, and what each of its
// steps found.

// The integer status of a job, as recorded in "Cache.json".
enum JobStatus : int32_t {
    Idle = 0,
    DownloadPending = 1,
    Downloading = 2,
    Downloaded = 4,
    ReadyToInstall = 6,
    SelfUpdateHeld = 7,
    Installing = 8,
    AwaitingInstall = 9,
    InstallTimedOut = 10,
    RetryPending = 11,
    Succeeded = 13,
    Failed = 14,
    Superseded = 15,
};

// How a download of the installer ended.
enum class DownloadResult : int32_t {
    None = 0,
    Failed = 1,
    Interrupted = 2,
    Complete = 3,
};

// What a poll of the job shadow found.
enum class JobContent : uint32_t {
    // A new job document was taken.
    Taken = 0,
    // Nothing new, or the poll failed.
    NothingNew = 1,
    // The first of consecutive polls that found no job shadow, or a damaged one.
    FirstMissing = 2,
};

// What a keeping pass found, and so when the next one comes.
enum class KeepingResult : int32_t {
    StopKeeping = 2,
    AllSettled = 3,
    LookAgainSoon = 4,
    NeedsRepair = 5,
};

// Where a kept service stands between two keeping passes.
enum class ServiceWatch : int32_t {
    Unchecked = 0,
    Starting = 1,
    Settled = 3,
};

// One status record of the job's cache.
struct UpdateLogEntry {
    std::string laststatusupdatetime;
    std::string uploadedtime;
    std::string hash;
    std::string version;
    int32_t status = 0;
    uint32_t retryattempted = 0;
    uint64_t downloadedbytes = 0;

    nlohmann::json ToJson() const;
    // Missing keys read as "" or 0; a key of the wrong JSON type raises the JSON type error.
    static UpdateLogEntry FromJson(const nlohmann::json& object);
};

// A status the job could not write to its status shadow; kept in the cache until the cloud takes it.
// deleteJob: the job shadow is removed once the status is written (a success).
struct PendingStatus {
    std::string code;
    std::string version;
    std::string message;
    std::string timestamp;
    bool deleteJob = false;

    nlohmann::json ToJson() const;
    // Raises the JSON type error for a record that is not an object or holds a key of another type.
    static PendingStatus FromJson(const nlohmann::json& object);
};

}  // namespace zelko::plenar::agent
