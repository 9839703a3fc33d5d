#pragma once

// The store of collector runs kept on disk, one small JSON file per run in the Postponed folder:
// runs postponed by a gate ("postponed_..."), and the queue's runs kept in its stead ("queued_...":
// past its bound, at a stop, at a suspend); a stop of many runs writes them as one batch file,
// unpacked into a file a run by the next start (kept_run_batch.cpp). It owns their naming, the clash book that numbers the
// records of one tick, the cap accounting of each kind, the sync group their writes join and the
// set of records whose runs are under way (replayed, not to be taken again until settled).
//
// Locks: the replay set has its own (replayLock_); the clash book's saving lock orders the names
// of one tick; the sync group and the cap counters lock themselves. None is held while another part
// of the telemetry room is called. What a halted worker settles once the module may be gone goes
// through the static members, which touch no store object.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/cryptography.h"
#include "telemetry/sync_group.h"
#include "telemetry/telemetry_records.h"

namespace zelko::plenar::agent {

class Collector;

// "C:\ProgramData\Zelko\Zelko Plenar Agent\Postponed" of the machine.
std::filesystem::path PostponedFolder();
// The key of the repeated failure to write runs into the folder, one for each outcome of the runs it
// fails: a run written there ends them all.
std::string SaveFailureKey(const std::filesystem::path& folder, const std::string& outcome);
// The outcome of a run beyond the queue's bound that could not be written to wait on disk.
inline constexpr char kSpilledRunOutcome[] = "a run beyond the queue's bound, dropped";
// A save is refused while the files of the Postponed folder hold more than this many bytes.
inline constexpr uintmax_t kPostponedFolderCap = 100'000'000;
// The queue's runs that wait there (beyond its bound in memory, or kept at a stop or a suspend) have a
// bound of their own: they are runs already taken, and a flood of 100 000 entries outgrows the cap
// above several times over.
inline constexpr uintmax_t kQueuedRunsFolderCap = 1'000'000'000;
// "postponed_" + origin ("sched-<type>" for a schedule event, else "system") + "_" + the UTC time
// "%Y-%m-%d-%H-%M-%S-<7-digit fraction>" + ".ppnd"; the n-th further run saved in the same tick,
// of any origin, gets "_<n>" before the ending.
std::string PostponedFileName(const EventKey& key, int64_t ticks, int clash = 0);
// The queue's runs on disk (reasons "queue", "stop" and "suspend") are named the same way after
// "queued_" instead, so that each cap counts its own records by their names alone. Earlier builds
// named them all "postponed_": such records count as the gate's, and are read as before.
std::string QueuedRunFileName(const EventKey& key, int64_t ticks, int clash = 0);
bool IsQueuedRunFile(const std::filesystem::path& path);
// The runs a stop keeps go into one batch file, written with one write: a file each cost the stop
// a creation each, which a busy disk or a loaded machine makes too slow for the stop's bound. Named
// "queued_batch_" + the tick's stamp + "_" + its last run's number + ".ppnb", it holds each run's
// record under the name the run would have had on its own:
//   {"version": "1", "runs": [{"name": "queued_..._<n>.ppnd", "record": {...}}, ...]}
// The next start's first walk of the folder unpacks it (UnpackBatches) before it takes any record.
inline constexpr char kRunBatchExtension[] = ".ppnb";
// Fewer runs than this are kept a record each all the same.
inline constexpr size_t kRunsInABatchAtLeast = 16;
bool IsRunBatchFile(const std::filesystem::path& path);
// A batch file is read up to this size; a larger one is damaged.
inline constexpr uintmax_t kRunBatchMostBytes = kQueuedRunsFolderCap;
// How many records written without a sync are synced at once, without waiting for their group's
// interval, so that the stop's sync finds few left to take.
inline constexpr size_t kSpilledRunsPerSync = 1000;

// The time stamp in a record's name, and in the oldest builds' names.
inline constexpr char kKeptRunStampFormat[] = "%Y-%m-%d-%H-%M-%S";
// The key of a record naming the collector entry that took the run, and the digits of a digest it
// keeps for each entry of its plug-in.
inline constexpr char kKeptRunEntryKey[] = "collector_entry";
inline constexpr size_t kShortDigest = 16;
// The clash number a name's fields carry after its time stamp; 0 when none.
int KeptRunClash(const std::vector<std::string>& fields);

// The order runs were saved in: oldest last-write time first; runs whose times the file system
// cannot tell apart go by the clock tick their names carry, then by their clash number, which
// counts the saves of one tick across origins.
struct SaveOrder {
    std::filesystem::file_time_type written;
    int64_t ticks = 0;
    int clash = 0;
    std::string name;
    auto operator<=>(const SaveOrder&) const = default;
};

// The order of the runs kept in the queue's stead (at a stop, a suspend or past its bound), which
// the next start replays as their events came: by the tick their names carry, then their number.
// A save of runs in memory names them before the spill that waits on disk, which came after them
// though it was written first; the file times only tell apart what the names do not.
struct KeptOrder {
    int64_t ticks = 0;
    int clash = 0;
    std::filesystem::file_time_type written;
    std::string name;
    auto operator<=>(const KeptOrder&) const = default;
};

SaveOrder SaveOrderOf(const std::filesystem::path& path, std::filesystem::file_time_type written);
KeptOrder KeptOrderOf(const SaveOrder& saved);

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

class KeptRunStore {
  public:
    using CollectorPtr = std::shared_ptr<Collector>;
    using RunList = std::vector<std::pair<CollectorPtr, std::shared_ptr<TelemetryEvent>>>;

    // What became of a save: written; not written (said as a failure that repeats); refused before
    // a write was tried (the cap, or a throw).
    enum class Saved { Written, NotWritten, Refused };

    // `plan` runs the sync group's steps (the module's scheduler).
    KeptRunStore(std::shared_ptr<crypto::Cryptography> cryptography, SyncGroup::Plan plan);

    // The records written without a sync of their own (postponed runs, the spill's runs, the
    // collectors' resend records): synced by group within a second of the first or at once when a
    // batch waits, and what waits at the stop with the stop's keep. Held by a planned sync and by
    // the collectors, which may outlive the module: the stop closes it.
    const std::shared_ptr<SyncGroup>& Unsynced() const { return unsynced_; }

    // One postponed run: whole, under a name of its own, without a sync of its own (its group's).
    // `outcome`, when given, says in the failure's line what becomes of the run.
    Saved SavePostponed(const CollectorPtr& collector, const TelemetryEvent& item, const std::string& reason,
                        const std::string& outcome);
    // How the queue's runs are written: a record each, or (the stop's keep of kRunsInABatchAtLeast
    // runs or more) one batch file for all.
    enum class Kept { Records, Batch };

    // Many runs of the queue in one tick, numbered in the list's order, synced with what the group
    // holds; see WriteQueuedRuns.
    size_t SaveQueuedRuns(const RunList& runs, const std::string& reason, int64_t ticks,
                          std::vector<std::filesystem::path>* paths,
                          std::vector<std::filesystem::path>* unsynced, Kept as = Kept::Records);
    // Writes the queue's runs without any store object (a worker the stop took its rest from writes
    // once the module may be gone): the files in `unsynced`, written before without a sync, are
    // synced with them, or all left in `leftToSync` when given. `paths` receives each run's file
    // (empty for one not saved); for a batch, the name its record gets once unpacked. The number
    // saved.
    static size_t WriteQueuedRuns(const RunList& runs, const std::string& reason, int64_t now,
                                  std::vector<std::filesystem::path>* paths,
                                  std::vector<std::filesystem::path> unsynced = {},
                                  std::vector<std::filesystem::path>* leftToSync = nullptr,
                                  Kept as = Kept::Records);
    // Each batch file in the folder becomes a record per run under the names it holds, synced, and
    // then goes: a kill -9 meanwhile leaves the batch, whose next unpack passes over the records made
    // already, and no walk takes a record of a batch still there, so none runs twice. Records it
    // cannot make (a full disk) are removed again and the batch stays for a later walk. A damaged
    // batch is removed and said with its name; a damaged run in it is said and passed over. Called
    // by a walk that found a batch in its listing, before it takes anything; true when one was
    // unpacked or removed (the walk lists the folder again).
    static bool UnpackBatches(const std::filesystem::path& folder);
    // One run beyond the queue's bound, under the spill's tick and its next number (`number`, moved
    // past the names tried).
    Saved SaveSpilled(const CollectorPtr& collector, const TelemetryEvent& item, int64_t ticks,
                      uint64_t& number);

    // A record, plain or encrypted by earlier builds; raises when it cannot be read.
    nlohmann::json Read(const std::filesystem::path& path) const;

    // The records whose runs are under way: not taken again until they are settled.
    void Claim(const std::filesystem::path& path);
    // Those of `paths` that are not empty, at once.
    void Claim(const std::vector<std::filesystem::path>& paths);
    bool Claimed(const std::filesystem::path& path) const;
    // The run is settled without its record going (the halt came before its publish).
    void Release(const std::filesystem::path& path);
    // The run is done (delivered, failed, or kept anew): its record goes.
    void Finish(const std::filesystem::path& path);
    // The run is neither done nor kept anew: its record stays on disk for a later pass.
    void Leave(const std::filesystem::path& path);

    static void Remove(const std::filesystem::path& path);
    static void RemoveCorrupted(const std::filesystem::path& path, const std::string& why);
    // A record a pass took on a full disk stays: said as the save's failure is.
    static void SayStays(const std::filesystem::path& file);
    // The records on disk as (collector, reason), oldest first; those of a batch not yet unpacked
    // under the names they will have.
    static std::vector<std::pair<std::string, std::string>> List();

  private:
    const std::shared_ptr<crypto::Cryptography> cryptography_;
    const std::shared_ptr<SyncGroup> unsynced_;
    mutable std::mutex replayLock_;
    std::set<std::filesystem::path> replaying_;
};

}  // namespace zelko::plenar::agent
