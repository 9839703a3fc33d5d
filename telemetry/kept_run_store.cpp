// The store of collector runs kept on disk: the records' names, writes, reads and removal, their cap
// accounting, clash numbers and sync group, and the set of records whose runs are under way.

#include "telemetry/kept_run_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <iomanip>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "telemetry/collector.h"
#include "telemetry/kept_run_files.h"
#include "telemetry/stored_bytes.h"
#include "telemetry/write_probes.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;
using CollectorPtr = KeptRunStore::CollectorPtr;
using namespace kept_files;

namespace kept_files {

std::string Quoted(const fs::path& path) {
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}

// The ticks of a name's "%Y-%m-%d-%H-%M-%S-<7-digit fraction>", as Utils::ToTimePoint reads them, read
// digit by digit: every walk reads the name of every record, so this is paid once a record a batch.
std::optional<int64_t> StampTicks(const std::string& stamp) {
    if (stamp.size() != 27) return std::nullopt;
    int64_t parts[7] = {};
    const int starts[7] = {0, 5, 8, 11, 14, 17, 20};
    const int widths[7] = {4, 2, 2, 2, 2, 2, 7};
    for (int i = 0; i < 7; ++i) {
        if (i > 0 && stamp[starts[i] - 1] != '-') return std::nullopt;
        for (int at = starts[i]; at < starts[i] + widths[i]; ++at) {
            if (stamp[at] < '0' || stamp[at] > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (stamp[at] - '0');
        }
    }
    const auto [year, month, day, hour, minute, second, fraction] = parts;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // Days since 1970 of the civil date (proleptic Gregorian).
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = era * 146097 + dayOfEra - 719468;
    return (days * 86400 + hour * 3600 + minute * 60 + second) * platform::kTicksPerSecond + fraction;
}

// The record of one postponed run. "collector_entry" names the entry the collector was built
// from, so that the replay finds this collector among others of the same plug-in: its place among
// all entries, the digest of its own settings and, among the entries of its plug-in, its place and
// their digests.
json PostponedRecord(const CollectorPtr& collector, const TelemetryEvent& item, const std::string& reason) {
    json record = {{"version", "1"},
                   {"reason", reason},
                   {"collector", collector ? collector->name : std::string()},
                   {"ver", collector ? collector->FoundVersion() : std::string()},
                   {"event", TelemetryEventToJson(item)}};
    if (collector && collector->entryPlace >= 0) {
        json& entry =
            record[kKeptRunEntryKey] = {{"place", collector->entryPlace}, {"digest", collector->entryDigest}};
        if (collector->pluginPlace >= 0) {
            entry["plugin_place"] = collector->pluginPlace;
            // Each record names every entry of its plug-in: by the digest's start only, or a flood of
            // runs of a plug-in of many entries outgrows the folder's cap.
            json& digests = entry["plugin_digests"] = json::array();
            for (const auto& digest : collector->pluginDigests)
                digests.push_back(digest.substr(0, kShortDigest));
        }
    }
    return record;
}

}  // namespace

int KeptRunClash(const std::vector<std::string>& fields) {
    if (fields.size() < 4 || fields[3].empty() || fields[3].size() > 9) return 0;
    if (!std::all_of(fields[3].begin(), fields[3].end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoi(fields[3]);
}

SaveOrder SaveOrderOf(const fs::path& path, fs::file_time_type written) {
    SaveOrder order;
    order.written = written;
    order.name = path.filename().string();
    const auto fields = Utils::Split(path.stem().string(), "_");
    order.clash = KeptRunClash(fields);
    if (fields.size() < 3) return order;
    if (const auto ticks = StampTicks(fields[2])) {
        order.ticks = *ticks;
        return order;
    }
    try {
        order.ticks = Utils::ToTimePoint(fields[2], kKeptRunStampFormat, "-");
    } catch (const std::exception&) {
        order.ticks = 0;
    }
    return order;
}

KeptOrder KeptOrderOf(const SaveOrder& saved) {
    return {saved.ticks, saved.clash, saved.written, saved.name};
}

fs::path PostponedFolder() {
    return platform::ProgramDataFolder() / "Zelko" / "Zelko Plenar Agent" / "Postponed";
}

namespace {

std::string RecordFileName(const char* prefix, const EventKey& key, int64_t ticks, int clash) {
    const std::string origin = key.dwControl == 230 ? "sched-" + std::to_string(key.dwEventType) : "system";
    std::string name = prefix + origin + "_" + Utils::FormatTimePoint(ticks, kKeptRunStampFormat, "-");
    if (clash > 0) name += "_" + std::to_string(clash);
    return name + ".ppnd";
}

// What the log knows of the plug-in's version: the one its last run found, else the range it asks for.
std::string VersionText(const CollectorPtr& collector) {
    if (!collector) return "not known";
    const std::string found = collector->FoundVersion();
    return found.empty() ? "not yet known (" + collector->version + ")" : found;
}

}  // namespace

std::string PostponedFileName(const EventKey& key, int64_t ticks, int clash) {
    return RecordFileName("postponed_", key, ticks, clash);
}

std::string QueuedRunFileName(const EventKey& key, int64_t ticks, int clash) {
    return RecordFileName(kQueuedRunPrefix, key, ticks, clash);
}

bool IsQueuedRunFile(const fs::path& path) { return path.filename().string().starts_with(kQueuedRunPrefix); }

// Never destroyed: a save on a thread that outlives main still finds them.
StoredBytes& PostponedStoredBytes() {
    static auto* bytes = new StoredBytes([](const fs::path& path) { return !IsQueuedRunFile(path); });
    return *bytes;
}

StoredBytes& QueuedRunsStoredBytes() {
    static auto* bytes = new StoredBytes(IsQueuedRunFile);
    return *bytes;
}

namespace kept_files {

// A full disk fails every run's save: each kind of failure is said as it starts, ends and once an
// interval between (foundation/repeated_failures.h), a line for each outcome of the runs it fails.
std::string OverflowKey(const fs::path& folder, const std::string& outcome) {
    return "SavePostponed overflow " + folder.string() + ": " + outcome;
}
std::string StaysKey(const fs::path& folder) { return "SavePostponed stays " + folder.string(); }

void SaySaved(const fs::path& folder);

void SaySaveFailure(const fs::path& folder, const std::string& outcome, const std::string& line) {
    SayFailure(SaveFailureKey(folder, outcome), logging::warning, line);
    // Ends once the folder takes a write, though nothing is saved there meanwhile.
    WantWriteProbe(folder, "postponed", [folder] { SaySaved(folder); });
}

void SayOverflow(const fs::path& folder, const std::string& outcome, const std::string& line) {
    SayFailure(OverflowKey(folder, outcome), logging::warning, line);
}

void SaySaved(const fs::path& folder) {
    SayFolderWritten(folder);
    SayFailuresEnded(SaveFailureKey(folder, ""), "SavePostponed writes runs again in " + Quoted(folder));
    SayFailuresEnded(OverflowKey(folder, ""), "SavePostponed has room again in " + Quoted(folder));
    SayFailureEnded(StaysKey(folder),
                    "The postponed files in " + Quoted(folder) + " can be written anew again");
}

// What becomes of the queue's runs a batch could not write, and of a run beyond the queue's bound.
std::string QueuedRunsOutcome(const std::string& reason) { return "queued runs kept (" + reason + ")"; }

}  // namespace

std::string SaveFailureKey(const fs::path& folder, const std::string& outcome) {
    return "SavePostponed " + folder.string() + ": " + outcome;
}

namespace kept_files {

// Never destroyed: a save on a thread that outlives main still finds it.
ClashBook& Clashes() {
    static auto* book = new ClashBook;
    return *book;
}

}  // namespace

void KeptRunStore::SayStays(const fs::path& file) {
    SayFailure(StaysKey(file.parent_path()), logging::warning,
               "The postponed file " + file.string() + " stays for a later pass");
}

void KeptRunStore::Remove(const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
        LOG_WARNING << "Failed to remove postponed file " << path.string();
    }
}

void KeptRunStore::RemoveCorrupted(const fs::path& path, const std::string& why) {
    std::error_code ec;
    fs::remove(path, ec);
    if (why.empty()) {
        LOG_WARNING << "Corrupted file removed " << path.string();
    } else {
        LOG_WARNING << "Corrupted file removed " << path.string() << " due to exception: " << why;
    }
    if (ec) {
        LOG_WARNING << "Failed to remove postponed file " << path.string() << ": " << ec.message();
    }
}

KeptRunStore::Saved KeptRunStore::SavePostponed(const CollectorPtr& collector, const TelemetryEvent& item,
                                                const std::string& reason, const std::string& outcome) {
    const std::string name = collector ? collector->name : std::string();
    // A run postponed before its collector's first load has no found version yet: said as such.
    const std::string version = VersionText(collector);
    const std::string fate = outcome.empty() ? std::string() : ": " + outcome;
    const std::string kind = outcome.empty() ? "runs postponed (" + reason + ")" : outcome;
    const fs::path folder = PostponedFolder();
    const int64_t now = platform::NowTicks();
    fs::path path = folder / PostponedFileName(item.Type, now);
    bool written = false;
    try {
        if (!fs::exists(folder)) fs::create_directories(folder);
        if (PostponedStoredBytes().Above(folder, kPostponedFolderCap)) {
            SayOverflow(folder, kind,
                        "Collector SaveJsonFile failed with storage overflow for plugin " + name +
                            " version " + version + " saving the file " + Quoted(path) + fate);
            return Saved::Refused;
        }
        const json record = PostponedRecord(collector, item, reason);
        const std::string text = record.dump();
        // Runs postponed in the same tick, of any origin, are numbered in the order they are saved,
        // so the replay can keep that order where the file times cannot tell.
        bool failed = false;
        bool synced = false;
        {
            ClashBook& clashes = Clashes();
            std::lock_guard saving(clashes.Saving());
            for (int clash = clashes.Next(folder, now);; ++clash) {
                path = folder / PostponedFileName(item.Type, now, clash);
                written = CreateWithoutSync(path, text, failed, &synced);
                if (written || failed) {
                    if (written) clashes.Used(folder, now, clash);
                    break;
                }
            }
        }
        if (written) {
            // Its group's sync makes it durable; without a group to join (the stop closed it), now.
            if (!synced && !unsynced_->Add(path)) SyncKeptFiles({path});
            SaySaved(folder);
            PostponedStoredBytes().Add(folder, text.size());
            LOG_INFO << "Postponed data saved for plugin " << name << " version " << version << " the file "
                     << path.string();
            LOG_VERBOSE << "Postponed For Event " << record["event"]["Type"].dump(4);
        } else {
            const int why = errno;
            // Said as every writer of the folder says it, and ended by the next file written there.
            SayFailure("write " + folder.string(), logging::error,
                       path.string() + " File could not be written.");
            SaySaveFailure(folder, kind,
                           "SavePostponed failed for plugin " + name + " version " + version +
                               " saving the file " + Quoted(path) + " (" + reason + ")" + fate + ": " +
                               std::strerror(why));
        }
    } catch (...) {
        SaySaveFailure(folder, kind,
                       "SavePostponed failed with exception for plugin " + name + " version " + version +
                           " saving the file " + Quoted(path) + " " +
                           error::ErrorToString(error::ErrorFromException(std::current_exception(), "")) +
                           " (" + reason + ")" + fate);
        return Saved::Refused;
    }
    return written ? Saved::Written : Saved::NotWritten;
}

namespace kept_files {

// The clash number the next run saved in the tick of that stamp gets.
int NextClash(const fs::path& folder, const std::string& stamp) {
    int clash = -1;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto fields = Utils::Split(entry.path().stem().string(), "_");
        if (fields.size() >= 3 && fields[2] == stamp) clash = std::max(clash, KeptRunClash(fields));
    }
    return clash + 1;
}

// Creates the file whole or not at all, without a sync; false when the name is taken. `synced`, when
// given, tells a file written and synced on its own (a file system without unnamed files).
bool CreateWithoutSync(const fs::path& path, const std::string& text, bool& failed, bool* synced) {
    const RecordWrite written = CreateRecordFile(path, text);
    failed = written == RecordWrite::Failed;
    if (synced != nullptr) *synced = written == RecordWrite::Synced;
    return written == RecordWrite::Written || written == RecordWrite::Synced;
}

}  // namespace

size_t KeptRunStore::WriteQueuedRuns(const RunList& runs, const std::string& reason, int64_t now,
                                     std::vector<fs::path>* paths, std::vector<fs::path> unsynced,
                                     std::vector<fs::path>* leftToSync, Kept as) {
    if (paths != nullptr) paths->assign(runs.size(), fs::path());
    if (runs.empty()) {
        if (leftToSync != nullptr) {
            leftToSync->insert(leftToSync->end(), unsynced.begin(), unsynced.end());
        } else {
            SyncKeptFiles(unsynced);
        }
        return 0;
    }
    // One batch at a time: a stop's batch and the one a halted worker writes at the same moment
    // would otherwise share a tick's numbers and interleave their runs.
    static std::mutex batches;
    std::lock_guard batchLock(batches);
    // A few runs cost a few creations: records of their own, which any reader of the folder knows.
    if (runs.size() < kRunsInABatchAtLeast) as = Kept::Records;
    const fs::path folder = PostponedFolder();
    size_t saved = 0;
    try {
        std::error_code ec;
        fs::create_directories(folder, ec);
        // All in one tick, numbered in the order of the list, after what the tick holds already.
        ClashBook& clashes = Clashes();
        std::lock_guard saving(clashes.Saving());
        int clash = std::max(NextClash(folder, Utils::FormatTimePoint(now, kKeptRunStampFormat, "-")),
                             clashes.Next(folder, now));
        StoredBytes& stored = QueuedRunsStoredBytes();
        std::string batch;
        std::vector<size_t> inBatch;  // the runs the batch holds, by their place in the list
        for (size_t index = 0; index < runs.size(); ++index) {
            const auto& [collector, item] = runs[index];
            if (stored.Above(folder, kQueuedRunsFolderCap)) {
                SayOverflow(folder, QueuedRunsOutcome(reason),
                            "Collector SaveJsonFile failed with storage overflow: " +
                                std::to_string(runs.size() - index) + " postponed runs not saved in " +
                                Quoted(folder));
                break;
            }
            const std::string text = PostponedRecord(collector, *item, reason).dump();
            if (as == Kept::Batch) {
                // Named now, written with the others below: the names of a tick are this batch's.
                const fs::path path = folder / QueuedRunFileName(item->Type, now, clash++);
                AddToBatch(batch, path, text);
                stored.Add(folder, text.size());
                if (paths != nullptr) (*paths)[index] = path;
                inBatch.push_back(index);
                continue;
            }
            bool failed = false;
            fs::path path;
            do {
                path = folder / QueuedRunFileName(item->Type, now, clash++);
            } while (!CreateWithoutSync(path, text, failed) && !failed);
            if (failed) {
                SaySaveFailure(folder, QueuedRunsOutcome(reason),
                               "SavePostponed failed for plugin " +
                                   (collector ? collector->name : std::string()) + " saving the file " +
                                   Quoted(path) + ": " + std::strerror(errno));
                continue;
            }
            clashes.Used(folder, now, clash - 1);
            stored.Add(folder, text.size());
            if (paths != nullptr) (*paths)[index] = path;
            unsynced.push_back(path);
            ++saved;
        }
        if (!inBatch.empty()) {
            batch += "]}";
            // The batch's name carries its last number, so a listing for the tick's next number sees it.
            bool failed = false;
            fs::path path;
            // A name taken (a clock set back) gets a further field; the runs keep their names.
            for (int again = 0; !CreateWithoutSync(path = folder / BatchFileName(now, clash - 1, again), batch,
                                                   failed) &&
                                !failed;
                 ++again) {
            }
            if (failed) {
                SaySaveFailure(folder, QueuedRunsOutcome(reason),
                               "SavePostponed failed for " + std::to_string(inBatch.size()) +
                                   " runs saving the file " + Quoted(path) + ": " + std::strerror(errno));
                if (paths != nullptr) {
                    for (const size_t index : inBatch) (*paths)[index].clear();
                }
            } else {
                clashes.Used(folder, now, clash - 1);
                unsynced.push_back(path);
                saved += inBatch.size();
            }
        }
    } catch (...) {
        SaySaveFailure(folder, QueuedRunsOutcome(reason),
                       "SavePostponed failed with exception in " + Quoted(folder) + " " +
                           error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
    }
    // Its own files only: a sync of the whole file system would wait for every writer of the disk.
    if (leftToSync != nullptr) {
        leftToSync->insert(leftToSync->end(), unsynced.begin(), unsynced.end());
    } else {
        SyncKeptFiles(unsynced);
    }
    if (saved > 0) {
        SaySaved(folder);
        LOG_INFO << "Postponed data saved for " << saved << " runs (" << reason << ") in " << folder.string();
    }
    return saved;
}

KeptRunStore::Saved KeptRunStore::SaveSpilled(const CollectorPtr& collector, const TelemetryEvent& item,
                                              int64_t ticks, uint64_t& number) {
    const fs::path folder = PostponedFolder();
    StoredBytes& stored = QueuedRunsStoredBytes();
    const std::string name = collector ? collector->name : std::string();
    try {
        if (stored.Above(folder, kQueuedRunsFolderCap)) {
            SayOverflow(folder, kSpilledRunOutcome,
                        "Collector SaveJsonFile failed with storage overflow for plugin " + name +
                            ": a run beyond the queue's bound not saved in " + Quoted(folder));
            return Saved::Refused;
        }
        const std::string text = PostponedRecord(collector, item, "queue").dump();
        // Without a sync: what a killed process wrote is on disk all the same, and the stop syncs once.
        fs::path path;
        for (bool failed = false;;) {
            path = folder / QueuedRunFileName(item.Type, ticks, static_cast<int>(number++));
            if (CreateWithoutSync(path, text, failed)) break;
            if (failed) {
                SaySaveFailure(folder, kSpilledRunOutcome,
                               "SavePostponed failed for plugin " + name + " saving the file " +
                                   Quoted(path) + ": " + std::strerror(errno));
                return Saved::NotWritten;
            }
        }
        stored.Add(folder, text.size());
        // Off the intake, with its group; what a stop takes first is synced there.
        if (!unsynced_->Add(path)) SyncKeptFiles({path});
        SaySaved(folder);
        return Saved::Written;
    } catch (...) {
        SaySaveFailure(folder, kSpilledRunOutcome,
                       "SavePostponed failed with exception for plugin " + name + " in " + Quoted(folder) +
                           " " +
                           error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
    }
    return Saved::Refused;
}

KeptRunStore::KeptRunStore(std::shared_ptr<crypto::Cryptography> cryptography, SyncGroup::Plan plan)
    : cryptography_(std::move(cryptography)),
      unsynced_(std::make_shared<SyncGroup>(kSpilledRunsPerSync, SyncKeptFiles, std::move(plan))) {}

size_t KeptRunStore::SaveQueuedRuns(const RunList& runs, const std::string& reason, int64_t ticks,
                                    std::vector<fs::path>* paths, std::vector<fs::path>* unsynced, Kept as) {
    // The records written since the last sync of their group share this batch's.
    return WriteQueuedRuns(runs, reason, ticks, paths, unsynced_->Take(), unsynced, as);
}

json KeptRunStore::Read(const fs::path& path) const {
    json record;
    try {
        record = Utils::LoadJsonFile(path);
        LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors loaded " << path.string();
    } catch (const std::exception&) {
        if (!cryptography_) throw;
        record = Utils::LoadEncryptedJsonFile(path, *cryptography_);
        LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors loaded old " << path.string();
    }
    (void)record.at("version").get<std::string>();
    (void)record.at("reason").get<std::string>();
    (void)record.at("collector").get<std::string>();
    return record;
}

void KeptRunStore::Claim(const fs::path& path) {
    std::lock_guard lock(replayLock_);
    replaying_.insert(path);
}

void KeptRunStore::Claim(const std::vector<fs::path>& paths) {
    std::lock_guard lock(replayLock_);
    for (const auto& path : paths) {
        if (!path.empty()) replaying_.insert(path);
    }
}

bool KeptRunStore::Claimed(const fs::path& path) const {
    std::lock_guard lock(replayLock_);
    return replaying_.contains(path);
}

void KeptRunStore::Release(const fs::path& path) {
    std::lock_guard lock(replayLock_);
    replaying_.erase(path);
}

void KeptRunStore::Finish(const fs::path& path) {
    if (path.empty()) return;
    Remove(path);
    Release(path);
}

void KeptRunStore::Leave(const fs::path& path) {
    if (path.empty()) return;
    SayStays(path);
    Release(path);
}


}  // namespace zelko::plenar::agent
