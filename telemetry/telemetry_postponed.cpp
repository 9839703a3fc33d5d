// The store of postponed collector runs: one plain JSON file per run, replayed by the module's own
// event 216. Under spreading, stale files are aged out by the age their names carry and one run
// is replayed per pass, alternating between schedule and system runs.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <compare>
#include <cstring>
#include <exception>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "telemetry/stored_bytes.h"
#include "telemetry/telemetry_module.h"
#include "telemetry/write_probes.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kStampFormat[] = "%Y-%m-%d-%H-%M-%S";
constexpr char kOldestStampFormat[] = "%Y-%m-%d_%H-%M-%S-%L";
constexpr char kEntryKey[] = "collector_entry";
// The digits of a digest a record keeps for each entry of its plug-in.
constexpr size_t kShortDigest = 16;

std::string Quoted(const fs::path& path) {
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}

// Multiplier of the forget interval for a schedule origin ("sched-<type>...").
int64_t ScheduleMultiplier(const std::string& origin) {
    const auto dash = origin.find('-');
    if (dash == std::string::npos) return 1;
    const auto next = origin.find('-', dash + 1);
    const std::string type = origin.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
    if (type == "10") return 6;
    if (type == "20") return 48;
    if (type == "30") return 336;
    if (type == "40") return 10080;
    if (type == "50") return 48;
    return 1;
}

void RemoveCorrupted(const fs::path& path, const std::string& why) {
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

void RemoveUsed(const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
        LOG_WARNING << "Failed to remove postponed file " << path.string();
    }
}

// The clash number a name carries after its time stamp; 0 when none.
int ClashOf(const std::vector<std::string>& fields) {
    if (fields.size() < 4 || fields[3].empty() || fields[3].size() > 9) return 0;
    if (!std::all_of(fields[3].begin(), fields[3].end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    return std::stoi(fields[3]);
}

}  // namespace

// The order runs were saved in: oldest last-write time first; runs whose times the file system
// cannot tell apart go by the clock tick their names carry, then by their clash number, which
// counts the saves of one tick across origins.
struct TelemetryModule::SaveOrder {
    fs::file_time_type written;
    int64_t ticks = 0;
    int clash = 0;
    std::string name;
    auto operator<=>(const SaveOrder&) const = default;
};

// The order of the runs kept in the queue's stead (at a stop, a suspend or past its bound), which
// the next start replays as their events came: by the tick their names carry, then their number.
// A save of runs in memory names them before the spill that waits on disk, which came after them
// though it was written first; the file times only tell apart what the names do not.
struct TelemetryModule::KeptOrder {
    int64_t ticks = 0;
    int clash = 0;
    fs::file_time_type written;
    std::string name;
    auto operator<=>(const KeptOrder&) const = default;
};

namespace {

using SaveOrder = TelemetryModule::SaveOrder;
using KeptOrder = TelemetryModule::KeptOrder;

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
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // Days since 1970 of the civil date (proleptic Gregorian).
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = era * 146097 + dayOfEra - 719468;
    return (days * 86400 + hour * 3600 + minute * 60 + second) * platform::kTicksPerSecond + fraction;
}

SaveOrder SaveOrderOf(const fs::path& path, fs::file_time_type written) {
    SaveOrder order;
    order.written = written;
    order.name = path.filename().string();
    const auto fields = Utils::Split(path.stem().string(), "_");
    order.clash = ClashOf(fields);
    if (fields.size() < 3) return order;
    if (const auto ticks = StampTicks(fields[2])) {
        order.ticks = *ticks;
        return order;
    }
    try {
        order.ticks = Utils::ToTimePoint(fields[2], kStampFormat, "-");
    } catch (const std::exception&) {
        order.ticks = 0;
    }
    return order;
}

// Whether a batch of runs read from disk holds the queue's bound of bytes: it ends there, as the
// queue in memory does. Counts the runs added since it was last asked.
class BatchBytes {
  public:
    bool Full(const TelemetryModule::RunList& runs) {
        for (; counted_ < runs.size(); ++counted_) bytes_ += TelemetryModule::EventBytes(*runs[counted_].second);
        return bytes_ >= kQueuedBytesBound;
    }

  private:
    size_t bytes_ = 0;
    size_t counted_ = 0;
};

KeptOrder KeptOrderOf(const SaveOrder& saved) {
    return {saved.ticks, saved.clash, saved.written, saved.name};
}

// The first records in their order, of those offered one at a time: a listing of a large folder
// holds no more than a batch of them, by name.
template <typename Order>
class FirstRecords {
  public:
    explicit FirstRecords(size_t limit) : limit_(limit) {}

    void Offer(Order order) {
        if (limit_ == 0 || (found_.size() == limit_ && !(order < found_.front()))) {
            more_ = true;
            return;
        }
        found_.push_back(std::move(order));
        std::push_heap(found_.begin(), found_.end());
        if (found_.size() > limit_) {
            std::pop_heap(found_.begin(), found_.end());
            found_.pop_back();
            more_ = true;
        }
    }
    // Oldest first.
    std::vector<Order> Take() {
        std::sort_heap(found_.begin(), found_.end());
        return std::move(found_);
    }
    bool More() const { return more_; }

  private:
    size_t limit_;
    std::vector<Order> found_;  // a heap, the latest on top
    bool more_ = false;
};

// The record of one postponed run. "collector_entry" names the entry the collector was built
// from, so that the replay finds this collector among others of the same plug-in: its place among
// all entries, the digest of its own settings and, among the entries of its plug-in, its place and
// their digests.
json PostponedRecord(const TelemetryModule::CollectorPtr& collector, const TelemetryEvent& item,
                     const std::string& reason) {
    json record = {{"version", "1"},
                   {"reason", reason},
                   {"collector", collector ? collector->name : std::string()},
                   {"ver", collector ? collector->FoundVersion() : std::string()},
                   {"event", TelemetryEventToJson(item)}};
    if (collector && collector->entryPlace >= 0) {
        json& entry =
            record[kEntryKey] = {{"place", collector->entryPlace}, {"digest", collector->entryDigest}};
        if (collector->pluginPlace >= 0) {
            entry["plugin_place"] = collector->pluginPlace;
            // Each record names every entry of its plug-in: by the digest's start only, or a flood of
            // runs of a plug-in of many entries outgrows the folder's cap.
            json& digests = entry["plugin_digests"] = json::array();
            for (const auto& digest : collector->pluginDigests) digests.push_back(digest.substr(0, kShortDigest));
        }
    }
    return record;
}

}  // namespace

fs::path PostponedFolder() {
    return platform::ProgramDataFolder() / "Zelko" / "Zelko Plenar Agent" / "Postponed";
}

namespace {

constexpr char kQueuedRunPrefix[] = "queued_";

std::string RecordFileName(const char* prefix, const EventKey& key, int64_t ticks, int clash) {
    const std::string origin = key.dwControl == 230 ? "sched-" + std::to_string(key.dwEventType) : "system";
    std::string name = prefix + origin + "_" + Utils::FormatTimePoint(ticks, kStampFormat, "-");
    if (clash > 0) name += "_" + std::to_string(clash);
    return name + ".ppnd";
}

// What the log knows of the plug-in's version: the one its last run found, else the range it asks for.
std::string VersionText(const TelemetryModule::CollectorPtr& collector) {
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

namespace {

// A full disk fails every run's save: each kind of failure is said as it starts, ends and once an
// interval between (foundation/repeated_failures.h), a line for each outcome of the runs it fails.
std::string OverflowKey(const fs::path& folder, const std::string& outcome) {
    return "SavePostponed overflow " + folder.string() + ": " + outcome;
}
std::string StaysKey(const fs::path& folder) { return "SavePostponed stays " + folder.string(); }

// Every record a pass takes on a full disk stays: said as the save's failure is.
void SayStays(const fs::path& file) {
    SayFailure(StaysKey(file.parent_path()), logging::warning,
               "The postponed file " + file.string() + " stays for a later pass");
}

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

namespace {

// Never destroyed: a save on a thread that outlives main still finds it.
ClashBook& Clashes() {
    static auto* book = new ClashBook;
    return *book;
}

bool CreateWithoutSync(const fs::path& path, const std::string& text, bool& failed, bool* synced = nullptr);

}  // namespace

bool TelemetryModule::SavePostponed(const CollectorPtr& collector, const TelemetryEvent& item,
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
            return false;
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
            if (!synced && !unsyncedRecords->Add(path)) SyncKeptFiles({path});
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
        return false;
    }
    if (EnsureSendPostponedTask()) {
        LOG_DEBUG << "SendPostponed Task created.";
    }
    return written;
}

namespace {

// The clash number the next run saved in the tick of that stamp gets.
int NextClash(const fs::path& folder, const std::string& stamp) {
    int clash = -1;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto fields = Utils::Split(entry.path().stem().string(), "_");
        if (fields.size() >= 3 && fields[2] == stamp) clash = std::max(clash, ClashOf(fields));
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

namespace {

// Writes the queue's runs as SavePostponedRuns does, without making the SendPostponed task: what a
// worker the stop took its rest from writes once the module may be gone. The files in `unsynced`,
// written before without a sync, are synced with them, or all left in `leftToSync` when given.
size_t WriteQueuedRuns(const TelemetryModule::RunList& runs, const std::string& reason, int64_t now,
                       std::vector<fs::path>* paths, std::vector<fs::path> unsynced = {},
                       std::vector<fs::path>* leftToSync = nullptr) {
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
    std::lock_guard batch(batches);
    const fs::path folder = PostponedFolder();
    size_t saved = 0;
    try {
        std::error_code ec;
        fs::create_directories(folder, ec);
        // All in one tick, numbered in the order of the list, after what the tick holds already.
        ClashBook& clashes = Clashes();
        std::lock_guard saving(clashes.Saving());
        int clash = std::max(NextClash(folder, Utils::FormatTimePoint(now, kStampFormat, "-")),
                             clashes.Next(folder, now));
        StoredBytes& stored = QueuedRunsStoredBytes();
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

}  // namespace

size_t TelemetryModule::SavePostponedRuns(const RunList& runs, const std::string& reason,
                                          std::vector<fs::path>* paths, std::vector<fs::path>* unsynced) {
    // The records written since the last sync of their group share this batch's.
    const size_t saved =
        WriteQueuedRuns(runs, reason, MemoryRunsTicks(), paths, unsyncedRecords->Take(), unsynced);
    if (saved > 0) EnsureSendPostponedTask();
    return saved;
}

bool TelemetryModule::SaveSpilledRun(const CollectorPtr& collector, const TelemetryEvent& item) {
    const fs::path folder = PostponedFolder();
    StoredBytes& stored = QueuedRunsStoredBytes();
    const std::string name = collector ? collector->name : std::string();
    try {
        if (stored.Above(folder, kQueuedRunsFolderCap)) {
            SayOverflow(folder, kSpilledRunOutcome,
                        "Collector SaveJsonFile failed with storage overflow for plugin " + name +
                            ": a run beyond the queue's bound not saved in " + Quoted(folder));
            return false;
        }
        const std::string text = PostponedRecord(collector, item, "queue").dump();
        // Without a sync: what a killed process wrote is on disk all the same, and the stop syncs once.
        fs::path path;
        for (bool failed = false;;) {
            path =
                folder / QueuedRunFileName(item.Type, spill.ticks, static_cast<int>(spill.written++));
            if (CreateWithoutSync(path, text, failed)) break;
            if (failed) {
                SaySaveFailure(folder, kSpilledRunOutcome,
                               "SavePostponed failed for plugin " + name + " saving the file " +
                                   Quoted(path) + ": " + std::strerror(errno));
                PlanWriteProbe();
                return false;
            }
        }
        stored.Add(folder, text.size());
        // Off the intake, with its group; what a stop takes first is synced there.
        if (!unsyncedRecords->Add(path)) SyncKeptFiles({path});
        SaySaved(folder);
        return true;
    } catch (...) {
        SaySaveFailure(folder, kSpilledRunOutcome,
                       "SavePostponed failed with exception for plugin " + name + " in " + Quoted(folder) +
                           " " +
                           error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
    }
    return false;
}

TelemetryModule::RunList TelemetryModule::TakeSpilled() {
    std::string stamp;
    uint64_t from = 0;
    uint64_t upTo = 0;
    {
        std::lock_guard lock(intakeLock);
        stamp = spill.stamp;
        from = spill.taken;
        upTo = spill.written;
    }
    RunList runs;
    if (from >= upTo) return runs;
    // The lowest numbers from `from` on: one listing per batch, whatever the folder holds.
    const fs::path folder = PostponedFolder();
    FirstRecords<std::pair<uint64_t, std::string>> first(kSpilledRunsBatch);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.find(stamp) == std::string::npos) continue;
        const auto fields = Utils::Split(entry.path().stem().string(), "_");
        if (fields.size() != 4 || fields[2] != stamp) continue;
        const auto number = static_cast<uint64_t>(ClashOf(fields));
        if (number < from || number >= upTo) continue;
        first.Offer({number, std::move(name)});
    }
    const auto found = first.Take();
    // Every number below upTo was written before it was read: what is not found is gone.
    uint64_t next = found.size() < kSpilledRunsBatch ? upTo : found.back().first + 1;
    BatchBytes batch;
    for (const auto& [number, name] : found) {
        if (batch.Full(runs)) {
            next = number;
            break;
        }
        const fs::path path = folder / name;
        try {
            if (IsReplaying(path)) continue;
            TakePostponedRecord(path, ReadPostponedRecord(path), runs);
        } catch (const std::exception& e) {
            RemoveCorrupted(path, e.what());
        } catch (...) {
            RemoveCorrupted(path, "");
        }
    }
    std::lock_guard lock(intakeLock);
    spill.taken = next;
    return runs;
}

bool TelemetryModule::IsAnyPostponedCollectors() const {
    try {
        const fs::path folder = PostponedFolder();
        if (!fs::exists(folder)) return false;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (fs::is_regular_file(entry.status())) return true;
        }
    } catch (const std::exception& e) {
        LOG_WARNING << "IsAnyPostponedCollectors failed with exception " << e.what();
    }
    return false;
}

void TelemetryModule::CancelSendPostponedTask() {
    std::lock_guard lock(sendPostponedLock);
    sendPostponedTask.reset();
}

bool TelemetryModule::HasSendPostponedTask() {
    std::lock_guard lock(sendPostponedLock);
    return static_cast<bool>(sendPostponedTask);
}

namespace {

// Whether a postponed file of the spread mode stays for sending: one too old, or whose name the
// ageing cannot read, is removed.
bool KeepSpreadFile(const fs::path& path, int64_t now, int64_t spreadIntervalSeconds) {
    try {
        const auto fields = Utils::Split(path.filename().string(), "_");
        // A name the ageing cannot read would stay for good and keep the task alive.
        if (fields.size() < 3) {
            RemoveCorrupted(path, "the name has no origin and time stamp");
            return false;
        }
        const std::string& origin = fields[1];
        int64_t stamp = 0;
        int64_t multiplier = 72;
        try {
            if (origin.find("sched") != std::string::npos) {
                stamp = Utils::ToTimePoint(fields[2], kStampFormat, "-");
                multiplier = ScheduleMultiplier(origin);
            } else if (origin.find("system") != std::string::npos) {
                stamp = Utils::ToTimePoint(fields[2], kStampFormat, "-");
                multiplier = 48;
            } else {
                stamp = Utils::ToTimePoint(origin, kOldestStampFormat, "-");
            }
        } catch (const std::exception& e) {
            RemoveCorrupted(path, e.what());
            return false;
        }
        if (origin.find("sched") != std::string::npos && origin.find('-') == std::string::npos) {
            LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors cleaning old stale file "
                     << path.string();
            try {
                fs::remove(path);
            } catch (const std::exception& e) {
                LOG_WARNING << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning "
                               "old stale file "
                            << e.what();
            }
            return false;
        }
        // 64-bit: count x interval x 12 overflows 32 bits for long intervals.
        const int64_t forgetSeconds = multiplier * spreadIntervalSeconds * 12;
        const int64_t age = now - stamp;
        LOG_VERBOSE << path.string() << " from last run diff " << Utils::FormatDuration(age)
                    << " forget interval "
                    << Utils::FormatDuration(forgetSeconds * platform::kTicksPerSecond);
        if (age >= forgetSeconds * platform::kTicksPerSecond) {
            LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors cleaning stale file "
                     << path.string();
            try {
                fs::remove(path);
            } catch (const std::exception& e) {
                LOG_WARNING
                    << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning stale file "
                    << e.what();
            }
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning stale files "
                    << e.what();
    }
    return false;
}

// The entry of "collectors" a record names, as far as it can be read: its place, the digest of its
// own settings and, in records of this build, its place among the entries of its plug-in and their
// digests then.
struct EntryIdentity {
    std::optional<int64_t> place;
    std::optional<std::string> digest;
    std::optional<int64_t> pluginPlace;
    std::vector<std::string> pluginDigests;
    bool damaged = false;
};

// A place in the configuration's array, or none.
std::optional<int64_t> ReadPlace(const json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number_integer()) return std::nullopt;
    const bool inRange = found->is_number_unsigned()
                             ? found->get<uint64_t>() <= INT32_MAX
                             : found->get<int64_t>() >= 0 && found->get<int64_t>() <= INT32_MAX;
    return inRange ? std::optional<int64_t>(found->get<int64_t>()) : std::nullopt;
}

// A digest is 64 digits long.
bool IsDigest(const json& value) {
    return value.is_string() && value.get_ref<const std::string&>().size() == 64;
}

// An entry of the plug-in in a record: its digest's start (earlier builds: the whole digest).
bool IsPluginDigest(const json& value) {
    return IsDigest(value) || (value.is_string() && value.get_ref<const std::string&>().size() == kShortDigest);
}

// Whether a record's entry of the plug-in, a digest's start or whole, is this digest.
bool IsNamedBy(const std::string& digest, const std::string& named) { return digest.starts_with(named); }

// The record's "collector_entry"; none for a record written before it was kept. What cannot be read
// of it is left out, with a warning naming the file: a readable digest still finds its entry.
std::optional<EntryIdentity> ReadEntryIdentity(const fs::path& path, const json& record) {
    const auto found = record.find(kEntryKey);
    if (found == record.end()) return std::nullopt;
    const json& value = *found;
    EntryIdentity identity;
    if (value.is_object()) {
        identity.place = ReadPlace(value, "place");
        if (const auto digest = value.find("digest"); digest != value.end() && IsDigest(*digest)) {
            identity.digest = digest->get<std::string>();
        }
        const auto digests = value.find("plugin_digests");
        if (value.contains("plugin_place") || digests != value.end()) {
            const auto place = ReadPlace(value, "plugin_place");
            const bool readable = place && digests != value.end() && digests->is_array() &&
                                  *place < static_cast<int64_t>(digests->size()) &&
                                  std::all_of(digests->begin(), digests->end(), IsPluginDigest);
            if (readable) {
                identity.pluginPlace = place;
                identity.pluginDigests = digests->get<std::vector<std::string>>();
            }
            identity.damaged = !readable;
        }
    }
    identity.damaged = identity.damaged || !identity.place || !identity.digest;
    if (identity.damaged) {
        LOG_WARNING << "TelemetryModule postponed file " << path.string()
                    << " names its collector entry in an "
                    << "unreadable \"" << kEntryKey << "\"; matched by "
                    << (identity.digest  ? "its digest"
                        : identity.place ? "its place"
                                         : "the collector's name");
    }
    if (!identity.place && !identity.digest) return std::nullopt;
    return identity;
}

// The collectors listed for an event, by its exact key and then by its code.
template <class KeyMap, class CodeMap>
std::vector<TelemetryModule::CollectorPtr> Listed(const KeyMap& byKey, const CodeMap& byCode,
                                                  const EventKey& key) {
    std::vector<TelemetryModule::CollectorPtr> listed;
    if (const auto found = byKey.find(key); found != byKey.end()) listed = found->second;
    if (const auto found = byCode.find(key.dwControl); found != byCode.end())
        listed.insert(listed.end(), found->second.begin(), found->second.end());
    return listed;
}

// How many entries before `place` of the list have the digest at `place`: which one of identical
// entries it is.
size_t Occurrence(const std::vector<std::string>& digests, int64_t place) {
    return static_cast<size_t>(std::count(digests.begin(), digests.begin() + place, digests[place]));
}

// The collector whose entry took the run. Its own settings' digest finds it wherever it is now, among
// identical entries the one of the same rank (or place); else the entry at the run's place, edited in
// place: of its plug-in, among as many entries of it as then, and none of the entries of then moved
// there. Without any of that, the entry is gone: the run is never given to another entry. A record
// written before entries were kept goes by the collector's name.
TelemetryModule::CollectorPtr TakingCollector(const std::vector<TelemetryModule::CollectorPtr>& listed,
                                              const std::string& name,
                                              const std::optional<EntryIdentity>& identity) {
    std::vector<TelemetryModule::CollectorPtr> named;
    for (const auto& collector : listed) {
        // A collector listed both by its key and by its code is still one collector.
        if (collector->name == name && std::find(named.begin(), named.end(), collector) == named.end()) {
            named.push_back(collector);
        }
    }
    if (named.empty()) return nullptr;
    if (!identity) return named.front();
    const bool ranked = identity->pluginPlace.has_value();
    if (identity->digest) {
        TelemetryModule::CollectorPtr same;
        for (const auto& collector : named) {
            if (collector->entryDigest != *identity->digest) continue;
            const bool samePlace = ranked
                                       ? collector->pluginPlace >= 0 &&
                                             Occurrence(collector->pluginDigests, collector->pluginPlace) ==
                                                 Occurrence(identity->pluginDigests, *identity->pluginPlace)
                                       : identity->place == collector->entryPlace;
            if (samePlace) return collector;
            if (!same) same = collector;
        }
        if (same) return same;
        // An entry of that digest that this event does not select still holds the identity.
        for (const auto& digest : named.front()->pluginDigests) {
            if (digest == *identity->digest) return nullptr;
        }
    }
    for (const auto& collector : named) {
        if (!ranked) {
            if (identity->place == collector->entryPlace) return collector;
            continue;
        }
        const auto& then = identity->pluginDigests;
        if (collector->pluginPlace == *identity->pluginPlace &&
            collector->pluginDigests.size() == then.size() &&
            std::none_of(then.begin(), then.end(),
                         [&](const std::string& entry) { return IsNamedBy(collector->entryDigest, entry); })) {
            return collector;
        }
    }
    return nullptr;
}

}  // namespace

bool TelemetryModule::DeserializedAllPostponedCollectors(const TelemetryEvent&, RunList& runList,
                                                         std::optional<SaveOrder>* after) {
    const fs::path folder = PostponedFolder();
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        LOG_INFO << "TelemetryModule SendPostponed nothing to send, exiting...";
        return false;
    }

    FirstRecords<SaveOrder> first(spreadCollectors ? 0 : kQueuedRunsBound);
    bool anything = false;
    // The runs of a spill under way are the queue's, taken up in their place.
    const std::string spilling = SpillStamp();
    const auto spilled = [&spilling](const fs::path& path) {
        return !spilling.empty() && path.filename().string().find("_" + spilling) != std::string::npos;
    };
    // Spreading sends one run a pass: the oldest of the preferred origin, else of the other, else any.
    const char* preferred = postponedPreferSystem == 0 ? "sched" : "system";
    const char* other = postponedPreferSystem == 0 ? "system" : "sched";
    std::optional<SaveOrder> spreadPick[3];
    const int64_t now = platform::NowTicks();
    try {
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::error_code entryError;
            if (!entry.is_regular_file(entryError) || spilled(entry.path())) continue;
            if (spreadCollectors && !KeepSpreadFile(entry.path(), now, spreadIntervalSeconds)) continue;
            anything = true;
            SaveOrder order = SaveOrderOf(entry.path(), entry.last_write_time(entryError));
            if (spreadCollectors) {
                const size_t which = order.name.find(preferred) != std::string::npos ? 0
                                     : order.name.find(other) != std::string::npos ? 1
                                                                                  : 2;
                for (size_t pick = which; pick < 3; ++pick) {
                    if (!spreadPick[pick] || order < *spreadPick[pick]) spreadPick[pick] = order;
                }
            } else if ((after == nullptr || !*after || **after < order) && !IsReplaying(entry.path())) {
                first.Offer(std::move(order));
            }
        }
    } catch (const std::exception& e) {
        LOG_WARNING << "TelemetryModule DeserializedAllPostponedCollectors failed on cleaning stale files "
                    << e.what();
    }
    if (spreadCollectors) postponedPreferSystem = postponedPreferSystem == 0 ? 1 : 0;

    if (!anything) {
        LOG_INFO << "TelemetryModule SendPostponed nothing to send, exiting...";
        CancelSendPostponedTask();
        LOG_DEBUG << "SendPostponed Task canceled.";
        return false;
    }

    std::vector<SaveOrder> candidates = first.Take();
    for (auto& pick : spreadPick) {
        if (!pick) continue;
        candidates.push_back(std::move(*pick));
        break;
    }
    BatchBytes batch;
    bool more = first.More();
    for (const auto& order : candidates) {
        if (batch.Full(runList)) {
            more = true;
            break;
        }
        if (after != nullptr) *after = order;
        const fs::path path = folder / order.name;
        try {
            if (IsReplaying(path)) continue;
            TakePostponedRecord(path, ReadPostponedRecord(path), runList);
        } catch (const std::exception& e) {
            RemoveCorrupted(path, e.what());
        } catch (...) {
            RemoveCorrupted(path, "");
        }
    }
    return more;
}

void TelemetryModule::SendPostponedRuns(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                        WorkerShare& share) {
    // A batch at a time, as the queue holds them: a large folder never sits in memory whole.
    std::optional<SaveOrder> after;
    bool ran = false;
    WalkWindow walk(share, runStop);
    for (bool more = true; more && !Halting(share);) {
        RunList runList;
        more = DeserializedAllPostponedCollectors(*item, runList, &after);
        ran = ran || !runList.empty();
        if (!runList.empty()) RunPairs(runList, item, leave, share);
        // Taken by a halt: the module may be gone.
        if (leave || share.Taken()) return;
    }
    if (Halting(share)) return;
    // Then the runs that could not be written meet their gates again; spreading sends one run a pass.
    RunList unwrittenRuns = TakeUnwritten(spreadCollectors ? (ran ? 0 : 1) : SIZE_MAX);
    if (!unwrittenRuns.empty()) RunPairs(unwrittenRuns, item, leave, share);
    if (leave || share.Taken()) return;
    // A pass that found nothing on disk ended the task: those left wait for the next.
    bool waiting = false;
    {
        std::lock_guard lock(unwrittenLock);
        waiting = !unwritten.empty();
    }
    if (waiting) EnsureSendPostponedTask();
}

void TelemetryModule::ReplayKeptRuns(const std::shared_ptr<TelemetryEvent>& item, bool& leave,
                                     WorkerShare& share) {
    // A batch at a time, as the queue holds them: a large backlog never sits in memory whole.
    std::optional<KeptOrder> after;
    WalkWindow walk(share, runStop);
    while (!Halting(share)) {
        RunList runList;
        const bool more = TakeRunsKeptAtStop(runList, kQueuedRunsBound, after);
        if (!runList.empty()) RunPairs(runList, item, leave, share);
        if (leave || !more) return;
    }
}

json TelemetryModule::ReadPostponedRecord(const fs::path& path) const {
    json record;
    try {
        record = Utils::LoadJsonFile(path);
        LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors loaded " << path.string();
    } catch (const std::exception&) {
        if (!cryptography) throw;
        record = Utils::LoadEncryptedJsonFile(path, *cryptography);
        LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors loaded old " << path.string();
    }
    (void)record.at("version").get<std::string>();
    (void)record.at("reason").get<std::string>();
    (void)record.at("collector").get<std::string>();
    return record;
}

void TelemetryModule::TakePostponedRecord(const fs::path& path, const json& record, RunList& runList) {
    const std::string name = record.at("collector").get<std::string>();
    auto item = std::make_shared<TelemetryEvent>(TelemetryEventFromJson(record.at("event")));
    const CollectorPtr taken =
        TakingCollector(Listed(byKey, byCode, item->Type), name, ReadEntryIdentity(path, record));
    if (!taken) {
        LOG_INFO << "Removing postponed file generated by old collector." << path.string();
        RemoveUsed(path);
        return;
    }
    LOG_INFO << "TelemetryModule DeserializedAllPostponedCollectors adding to run " << taken->name;
    LOG_VERBOSE << "Postponed For Event " << json(item->Type).dump(4);
    // The record stays until its run is done: a crash before then replays it again.
    item->KeptFile = path;
    {
        std::lock_guard lock(replayLock);
        replaying.insert(path);
    }
    runList.emplace_back(taken, item);
}

void TelemetryModule::FinishReplay(const TelemetryEvent& item) {
    if (item.KeptFile.empty()) return;
    RemoveUsed(item.KeptFile);
    std::lock_guard lock(replayLock);
    replaying.erase(item.KeptFile);
}

void TelemetryModule::SettleLeftRun(const CollectorPtr& collector, const TelemetryEvent& item, bool unsaved) {
    if (!unsaved) {
        if (!item.KeptFile.empty()) RemoveUsed(item.KeptFile);
        return;
    }
    if (!item.KeptFile.empty()) {
        LOG_WARNING << "The postponed file " << item.KeptFile.string() << " stays for a later pass";
        return;
    }
    if (!KeepsAtStop(item)) return;
    // The stop has kept its queue already: this run is kept as it would have been.
    const std::string name = collector ? collector->name : std::string();
    const TelemetryModule::RunList run{{collector, std::make_shared<TelemetryEvent>(item)}};
    if (WriteQueuedRuns(run, "stop", platform::NowTicks(), nullptr) == 1) {
        LOG_INFO << "TelemetryModule::Stop kept the run of collector " << name
                 << ", neither sent nor kept for resend, for the next start";
    } else {
        LOG_WARNING << "TelemetryModule::Stop dropped the run of collector " << name
                    << ": neither sent nor kept for resend, and not saved";
    }
}

void TelemetryModule::SettleAbandonedRun(const TelemetryEvent& item, const PublishWindow::RunOutcome& outcome) {
    if (item.KeptFile.empty()) {
        if (outcome.unkept) LOG_WARNING << "A collector run whose publish failed at the stop could not be kept";
        return;
    }
    // Sent, or what failed kept for resend: its record goes. Otherwise it stays for the next start,
    // said as on the worker's own way when a failed publish could not be kept either.
    if (!outcome.unsent && !outcome.unkept) {
        RemoveUsed(item.KeptFile);
    } else if (outcome.unkept) {
        SayStays(item.KeptFile);
    }
}

void TelemetryModule::LeaveReplay(const TelemetryEvent& item) {
    if (item.KeptFile.empty()) return;
    SayStays(item.KeptFile);
    {
        std::lock_guard lock(replayLock);
        replaying.erase(item.KeptFile);
    }
    EnsureSendPostponedTask();
}

bool TelemetryModule::IsReplaying(const fs::path& path) const {
    std::lock_guard lock(replayLock);
    return replaying.contains(path);
}

bool TelemetryModule::TakeRunsKeptAtStop(RunList& runList, size_t limit, std::optional<KeptOrder>& after) {
    const fs::path folder = PostponedFolder();
    FirstRecords<KeptOrder> first(limit);
    std::error_code ec;
    const std::string spilling = SpillStamp();
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError) || IsReplaying(entry.path())) continue;
        if (!spilling.empty() && entry.path().filename().string().find("_" + spilling) != std::string::npos) continue;
        KeptOrder order = KeptOrderOf(SaveOrderOf(entry.path(), entry.last_write_time(entryError)));
        if (!after || *after < order) first.Offer(std::move(order));
    }
    const size_t before = runList.size();
    BatchBytes batch;
    bool more = first.More();
    for (const auto& order : first.Take()) {
        if (batch.Full(runList)) {
            more = true;
            break;
        }
        after = order;
        const fs::path path = folder / order.name;
        try {
            const json record = ReadPostponedRecord(path);
            const std::string reason = record.at("reason").get<std::string>();
            // Runs that waited beyond the queue's bound when the agent ended go with them.
            if (reason != "stop" && reason != "suspend" && reason != "queue") continue;
            TakePostponedRecord(path, record, runList);
        } catch (...) {
            // Left for the SendPostponed pass, which removes what cannot be read.
        }
    }
    if (runList.size() > before) {
        LOG_INFO << "TelemetryModule replays " << runList.size() - before
                 << " collector runs kept at the last stop";
    }
    return more;
}

std::vector<std::pair<std::string, std::string>> TelemetryModule::PostponedRuns() {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PostponedFolder(), ec)) {
        std::error_code entryError;
        if (entry.is_regular_file(entryError)) files.emplace_back(entry.last_write_time(entryError), entry.path());
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return SaveOrderOf(a.second, a.first) < SaveOrderOf(b.second, b.first);
    });
    std::vector<std::pair<std::string, std::string>> runs;
    for (const auto& [time, path] : files) {
        try {
            const json record = Utils::LoadJsonFile(path);
            runs.emplace_back(record.value("collector", ""), record.value("reason", ""));
        } catch (const std::exception&) {
            runs.emplace_back("", "");
        }
    }
    return runs;
}

}  // namespace zelko::plenar::agent
