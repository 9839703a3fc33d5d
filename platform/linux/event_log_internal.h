#pragma once

// What the files of the simulated event log share. Everything reached from the hub (the log, its
// journals, bookmarks' positions, subscriptions' places) is guarded by the hub's mutex; the handle
// table by its own (event_log_handles.cpp). Where each part lives:
//   event_log_text.cpp        text conversion, entry files' text, rendering, writing entries
//   event_log_query.cpp       query parsing
//   event_log_folders.cpp     the watch: folders, their journals and how they are walked and lost
//   event_log_journal.cpp     what is taken: the watch's events made into records
//   event_log_rescan.cpp      the rescan after the kernel dropped events
//   event_log_remembered.cpp  what is remembered across starts: what the agent accepted (Accept), and
//                             what the starts did not hand on (RestoreScan)
//   event_log_memory_file.cpp the memory's file on disk, under its own mutex
//   event_log_subscriptions.cpp  what is handed on: subscriptions and their threads
//   event_log_bookmarks.cpp   bookmarks and their texts
//   event_log_handles.cpp     the handle table

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/event_log.h"
#include "platform/linux/event_log_memory_file.h"
#include "platform/linux/taken_files.h"

namespace zelko::platform {

struct EvtObject {
    virtual ~EvtObject() = default;
};

namespace event_log {

namespace fs = std::filesystem;

// Larger entry files are refused: an entry is one record, not a log.
constexpr uintmax_t kMaxEntryFileBytes = 1 << 20;

// The failure EvtGetExtendedStatus reports on this thread.
inline thread_local std::string t_extended_status;
// The callback running on this thread declined the entry it was handed.
inline thread_local bool t_declined = false;

// ---- Handles (event_log_handles.cpp) ---------------------------------------------------------------

EvtHandle RegisterHandle(std::shared_ptr<EvtObject> object);
std::shared_ptr<EvtObject> UnregisterHandle(EvtHandle handle);
std::shared_ptr<EvtObject> FindObject(EvtHandle handle);
template <typename T>
std::shared_ptr<T> Find(EvtHandle handle) {
    return std::dynamic_pointer_cast<T>(FindObject(handle));
}
bool Fail(uint32_t error);

// ---- Text (event_log_text.cpp) ---------------------------------------------------------------------

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
fs::path EventLogFolder();
// The channel's folder, or nothing for a name that cannot be one (empty, absolute, a "." or ".."
// part, a NUL, a part longer than a file name may be).
std::optional<fs::path> ChannelFolder(const std::u16string& channel);
std::u16string ChannelOf(const fs::path& folder);

struct Entry {
    std::u16string channel;
    uint16_t event_id = 0;
    uint8_t level = 4;
    uint64_t record_id = 0;
    std::u16string xml;
};

bool IsEntryName(const std::string& name);
int64_t NowNs(clockid_t clock);

// The entry an entry file's text holds; on failure the reason.
std::optional<Entry> ParseEntry(const std::string& text, const std::u16string& channel, uint64_t record_id,
                                int64_t created_ns, std::string& reason);

struct EventObject : EvtObject {
    Entry entry;
};

// ---- Query (event_log_query.cpp) -------------------------------------------------------------------

// One Select or Suppress of a query.
struct QueryPart {
    std::u16string channel;
    std::set<uint32_t> ids;  // empty: any id
    bool suppress = false;

    bool Matches(const Entry& entry) const {
        return entry.channel == channel && (ids.empty() || ids.count(entry.event_id) > 0);
    }
};

// The parts of a query; nothing for a query that selects nothing.
std::optional<std::vector<QueryPart>> ParseQuery(const char16_t* channel_path, const char16_t* query);

// ---- Entry files, records and journals (event_log_folders.cpp, event_log_journal.cpp) ---------------

// Which file an entry is: an inode of a device, told from a later file that reuses the number by its
// birth time. Its name, times and mode may change; it is the same entry while its content does.
struct FileKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t born_ns = 0;
    bool operator==(const FileKey&) const = default;
};
// What an entry file held when it was taken.
struct Content {
    uint64_t size = 0;
    uint64_t hash = 0;
    bool operator==(const Content&) const = default;
};

// An entry file as it is now: which file, when its inode last changed and what it holds.
struct FileNow {
    FileKey key;
    int64_t changed_ns = 0;
    Content content;
    std::string text;  // at most one byte past the limit
};

// A folder opened while it is read, or while entries taken in it wait to be handed on: it follows
// the folder wherever it is renamed. A watched folder is known by its identity and its path, and
// costs a watch, not a descriptor.
struct Folder {
    int fd = -1;
    explicit Folder(int fd) : fd(fd) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() { ::close(fd); }
};
using FolderRef = std::shared_ptr<const Folder>;
// A folder's device and inode: which folder it is, wherever it was renamed.
using FolderId = std::pair<uint64_t, uint64_t>;

int64_t NsOf(const statx_timestamp& t);
FileKey KeyOf(const struct statx& status);

// Reads the entry file `name` of a folder whole; false when it is not there or not a regular file,
// with the reason set when it is there but cannot be read.
bool ReadEntryFile(const Folder& folder, const std::string& name, FileNow& now, std::string& reason);

// One completed entry file the log took, numbered as the system's log numbers its records. Only this
// is kept: the entry's bytes are read from its file when it is handed on.
struct Record {
    uint64_t number = 0;  // within its channel, from 1
    uint64_t order = 0;   // among the records of every channel
    FolderId folder;      // the folder it was taken in, wherever that is now
    std::string name;
    FileKey key;
    Content content;
    int64_t taken_ns = 0;  // when the log took it: the entry's creation time
    // Whether the agent accepted it, told as it leaves its journal: passed by a subscription's
    // delivery, and declined by none of their callbacks.
    bool passed = false;
    bool declined = false;
};

enum class Read { kEntry, kFailure, kGone, kMissing };

// Reads the entry of a record from the file it names in the folder it was taken in, as long as that
// file still holds what the record took: another file there now, or other content, is kGone, since
// what was written since has a record of its own once it is complete; no file there is kMissing.
// `folder` is the path the record's folder had, for the failure's text.
Read ReadRecord(const fs::path& folder, const Folder& dir, const std::u16string& channel,
                const Record& record, std::optional<Entry>& entry, std::string& failure);

// What the journal remembers of a file is a 64-bit digest of its identity and one of its content.
uint64_t DigestOf(const FileKey& key);
uint64_t DigestOf(const Content& content);

// Entry files whose content is remembered per folder; past it the oldest are forgotten.
constexpr size_t kMaxRemembered = 1 << 17;
inline std::atomic<size_t> g_remembered{kMaxRemembered};

// The log of one folder in this process: every entry file completed in it since it was first
// watched, in the order the watch saw them, each under its record number. Records are kept only while
// a bookmark or an open subscription may still hand them on.
struct Journal {
    std::u16string channel;  // empty for the log's root, which only holds channel folders
    fs::path folder;
    int wd = -1;
    bool tree = false;  // its new subfolders are journaled too
    bool lost = false;  // its folder went away and is not watched
    uint64_t next = 1;  // the number of the next record
    std::deque<Record> records;
    // What it knows of the files it took: kept longer than the records, so that a file touched,
    // renamed within its folder or opened and closed is not taken again.
    TakenFiles taken{g_remembered.load()};
    // Where a scan for lost events starts: every file changed since the watch began, whatever steps
    // the wall clock took since (the file times follow it). None for a folder made while watched.
    bool fresh = false;
    // The channel folder whose own folder it watches: its own, or the one it was renamed from within
    // the log.
    fs::path home;
    int64_t watched_ns = 0;         // wall-clock time when the watch began
    int64_t offset_ns = 0;          // the wall clock less the boot clock then
    int64_t lowest_offset_ns = 0;   // ... and the lowest since
    FolderId folder_id;             // the watched folder's, while it is watched: its events name files in it
    uint64_t forced_floor = 0;      // records below it were dropped before every position passed them
    uint64_t missing = 0;           // records whose file was gone when handed on, not yet reported
    uint64_t reported_dropped = 0;  // the drops below it were reported
    bool restore = false;           // what changed while a start ran is to be taken once followed

    uint64_t Floor() const { return records.empty() ? next : records.front().number; }
    Record* At(uint64_t number) {
        const uint64_t floor = Floor();
        return number >= floor && number < next ? &records[number - floor] : nullptr;
    }
    const Record* At(uint64_t number) const { return const_cast<Journal*>(this)->At(number); }
    // What was written before the watch began is not the watch's to take, whatever was done to it
    // since.
    int64_t ScanFrom() const {
        if (fresh) return INT64_MIN;
        return watched_ns - std::max<int64_t>(0, offset_ns - lowest_offset_ns);
    }
    // Without a step back of the clock, what the bound forgot is told from what the watch never saw
    // by its change time.
    bool Forgot(uint64_t key, int64_t changed_ns) const {
        return lowest_offset_ns >= offset_ns - 1'000'000'000 && taken.MayBeForgotten(key, changed_ns);
    }
};

// Records a bookmark or subscription lags behind by more than this are dropped all the same: a
// position nothing takes up again must not keep a channel's log in memory.
constexpr size_t kMaxJournalRecords = 1 << 16;
inline std::atomic<size_t> g_lagging{kMaxJournalRecords};

// ---- What was taken, across starts (event_log_remembered.cpp) --------------------------------------

// The memory of accepted files on disk is bounded by this many bytes, read and written alike.
constexpr uint64_t kMemoryBoundBytes = uint64_t{16} << 20;
inline std::atomic<uint64_t> g_memory_bound{kMemoryBoundBytes};

// ---- Bookmarks (event_log_bookmarks.cpp) -----------------------------------------------------------

struct Log;

// A position in the log: per channel, the number of the next record to hand on. Made at the end of
// every channel, it follows all of them until a subscription opens after it, and from then on only
// the channels of that subscription.
struct Bookmark : EvtObject {
    std::shared_ptr<Log> log;                 // the records it still needs are kept while it lives
    std::map<std::u16string, uint64_t> next;  // under the hub's mutex, as the rest
    bool bound = false;

    uint64_t Position(const Journal& journal) const {
        const auto named = next.find(journal.channel);
        if (named != next.end()) return named->second;
        // A channel first watched after the bookmark was made: all of it, unless the bookmark follows
        // other channels only.
        return bound ? journal.next : 1;
    }
};

// A text of this process is told from another's by this: a position means nothing to another log.
const std::string& ProcessToken();

// No record number goes past this: positions stay exact in any JSON reader.
constexpr uint64_t kLargestRecordNumber = uint64_t{1} << 53;

// A bookmark's text: the log it belongs to, and its positions.
nlohmann::json BookmarkText(const Bookmark& bookmark);

// ---- The log and its hub -----------------------------------------------------------------------------

struct RenderContext : EvtObject {
    std::vector<std::u16string> paths;
};

class Subscription;

// While any subscription is open: a thread that hands the records on, and one that does nothing but
// read the watch into the journals, so that a burst the delivery cannot keep up with waits in the
// journals and not in the kernel's queue, which drops what does not fit.
struct Loop {
    int wake_fd = -1;
    int stop_fd = -1;  // ends the reader
    bool stop = false;
    std::thread thread;
    std::thread reader;
    std::thread::id thread_id;
    const Subscription* delivering = nullptr;  // whose callback runs now

    ~Loop() {
        if (wake_fd >= 0) ::close(wake_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }
    void Wake() const {
        uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof(one));
    }
    void Stop() {
        stop = true;
        Wake();
        uint64_t one = 1;
        (void)!::write(stop_fd, &one, sizeof(one));
    }
};

// The simulated log of this process: one inotify instance watching every folder it journals, alive
// while a bookmark or a subscription is. inotify queues what it sees while no thread reads it, so the
// entries completed while no subscription is open are taken, in order, when one opens.
struct Log {
    uint64_t generation = 0;
    int inotify_fd = -1;
    uint64_t order = 0;
    std::map<fs::path, Journal> journals;  // by folder
    std::map<int, Journal*> by_watch;
    std::vector<std::weak_ptr<Bookmark>> bookmarks;
    std::vector<std::shared_ptr<Subscription>> subscriptions;  // the open ones
    std::shared_ptr<Loop> loop;                                // while a subscription is open
    std::set<fs::path> walked;                                 // log roots whose every folder is journaled
    const Journal* handing = nullptr;  // the journal whose record the delivery reads now
    // Folders opened for reading, the latest first: kept while entries taken in them wait (a
    // count per folder), and of the idle ones at most kMaxOpenFolders.
    std::vector<std::pair<FolderId, FolderRef>> open_folders;
    std::map<FolderId, size_t> waiting;
    std::vector<fs::path> adrift;  // watched folders whose ancestor left: still where they were?
    bool rescanning = false;       // a rescan reads the folders without the hub's mutex
    bool rescan_due = false;       // one was cut short as its reader stopped
    bool stop_rescan = false;      // the one under way is to stop, as its reader does
    // What earlier starts accepted, read when the log starts, for the channels not journaled yet,
    // and when the starts ran, this one's included; what changed meanwhile in a followed channel and
    // was not handed on is taken by the delivery's thread.
    std::shared_ptr<MemoryFile> memory;
    std::map<std::u16string, RememberedChannel> restored;
    std::vector<LogRun> runs;
    bool restore_due = false;
    std::chrono::steady_clock::time_point written_at = std::chrono::steady_clock::now();

    ~Log();
    std::string Name() const { return ProcessToken() + "/" + std::to_string(generation); }
};

// The log, its journals, the bookmarks' positions and the subscriptions' places are guarded by the
// hub's mutex.
struct Hub {
    // Taken before a memory file's own mutex, which is taken before the file's writer lock
    // (event_log_memory_file.cpp): never the other way round.
    std::mutex mutex;
    std::condition_variable delivered;
    std::condition_variable rescanned;  // a rescan that let the mutex go is done
    std::weak_ptr<Log> log;
    uint64_t generations = 0;
    fs::path taken_file;  // where what was taken is kept across starts; none when empty
    uint64_t taken_snapshots = 0;
};
inline Hub& TheHub() {
    static auto* hub = new Hub;  // outlives every loop thread
    return *hub;
}

// ---- The watch (event_log_folders.cpp) -------------------------------------------------------------

// Sets the last error and the extended status for a failed inotify call.
void FailWatch(int error, const std::string& what);
// The log, started when none runs; null with the last error set when it cannot be.
std::shared_ptr<Log> StartLog(Hub& hub);
// The folder's journal, watched from now on; null with errno's value in `error` when it cannot be.
// `known` says whether the log watched that folder already (under this path or another).
Journal* WatchFolder(Log& log, const fs::path& folder, const std::u16string& channel, int& error,
                     bool* known = nullptr);
// The folder `id`, opened: at `path`, or where it was renamed within the log; null when it left the
// log or is gone. Kept open while entries taken in it wait to be handed on.
FolderRef OpenFolder(Log& log, const FolderId& id, const fs::path& path);
// Closes the folders no entry waits in.
void CloseIdleFolders(Log& log);
// Lets go the watched folders that left the log with an ancestor.
void SettleAdrift(Log& log);
// Journals a folder and the folders under it (see there).
void Walk(Log& log, const fs::path& folder, bool fresh);
// Journals every channel folder of the log, once per log.
void WalkRoot(Log& log);
// A folder's watch ended: it was deleted, or renamed away.
void LoseFolder(Log& log, Journal& journal);
// The wall clock that file times are taken from less the boot clock.
int64_t ClockOffsetNs();

// ---- What is taken (event_log_journal.cpp) ---------------------------------------------------------

// Takes an entry file completed under `name`, read as `now` (see there).
void TakeRead(Log& log, Journal& journal, const std::string& name, const FileNow& now,
              const std::string& reason, bool scanned);
void TakeFile(Log& log, Journal& journal, const std::string& name, bool scanned);
// Forgets that a file was taken: it was gone before it was handed on.
void ForgetTaken(Log& log, Journal& journal, const FileKey& key);
// Takes what the watch saw until now, or one buffer of it when `once`; caller holds the hub's mutex,
// in `lock` when a rescan may let it go.
void Drain(Log& log, std::unique_lock<std::mutex>* lock = nullptr, bool once = false);

// ---- The rescan (event_log_rescan.cpp) -------------------------------------------------------------

// Tests: events read while set are dropped, as a full kernel queue drops them; the next read after
// it is cleared finds the overflow mark.
inline std::atomic<bool> g_dropping{false};
inline std::atomic<bool> g_dropped{false};

// An entry file a listing found: when its inode last changed, its name and which file it is.
struct Listed {
    int64_t changed_ns = 0;
    std::string name;
    uint64_t key = 0;
    bool operator<(const Listed& other) const {
        return std::tie(changed_ns, name) < std::tie(other.changed_ns, other.name);
    }
};

// Files a rescan reads at a time between the takings, which hold the hub's mutex.
constexpr size_t kRescanBatch = 256;
// The entry files in a folder changed from `since` on, oldest first.
std::vector<Listed> ListEntryFiles(const Folder& folder, int64_t since);
// Drops what was taken and has not changed since: it is not read again.
void DropUnchanged(const Journal& journal, std::vector<Listed>& found);
// Reads the files found in `folder` of `journal` a batch at a time, each batch through `unlocked`
// (which may let the hub's mutex go while it reads), and takes those still there. Ends at `stopped` or
// once `gone` says the journal's folder went. The entries taken.
size_t TakeFound(Log& log, Journal& journal, const Folder& folder, const std::vector<Listed>& found,
                 const std::function<void(const std::function<void()>&)>& unlocked,
                 const std::function<bool()>& stopped, const std::function<bool()>& gone);
// The entry files in a folder changed from `since` on, oldest first, less those taken and unchanged.
std::vector<Listed> EntryFilesIn(Log& log, const Journal& journal, int64_t since);
// The kernel dropped events: every channel folder is listed again (see there).
void Rescan(Log& log, std::unique_lock<std::mutex>* lock);

// ---- What is remembered across starts (event_log_remembered.cpp) -----------------------------------

// Reads what earlier starts remembered as the log starts; caller holds the hub's mutex.
void OpenMemory(Hub& hub, Log& log);
// Gives a journal first watched what earlier starts accepted in its channel, and marks it for the
// restore while the log keeps a memory.
void RestoreTaken(Log& log, Journal& journal);
// A record leaves its journal: remembered when the agent accepted it, or when it was dropped past
// the lag bound (`forced`: said so, and not taken up again); caller holds the hub's mutex.
void Accept(Log& log, Journal& journal, const Record& record, bool forced);
// Takes what changed while a start ran (this one's until its watch) and was not handed on, in the
// journals marked for it that a subscription follows; the mutex in `lock` is let go while the
// folders are read.
void RestoreScan(Log& log, std::unique_lock<std::mutex>& lock);
// How long until what was accepted is to be written (0: now; -1: nothing waits); caller holds the
// hub's mutex, and notes the write it then makes (after letting the hub's mutex go).
int MemoryWaitMs(Log& log);

// ---- What is handed on (event_log_subscriptions.cpp) -----------------------------------------------

class Subscription : public EvtObject {
  public:
    // One channel the subscription follows, and the number of the next record to look at.
    struct Follow {
        Journal* journal;
        uint64_t next;
    };

    Subscription(std::vector<QueryPart> parts, void* context, EvtSubscribeCallback callback,
                 std::shared_ptr<Bookmark> bookmark)
        : parts_(std::move(parts)), context_(context), callback_(callback), bookmark_(std::move(bookmark)) {}

    // Joins the subscription to the log (its thread started when none runs); the last error on
    // failure.
    static bool Open(const std::shared_ptr<Subscription>& subscription);
    // Leaves the log. Once it returns the callback is not running and will not run again, unless it is
    // called from inside that callback. The last one out stops the thread.
    void Close();

    // Whether it follows the journal's channel; caller holds the hub's mutex.
    bool Follows(const Journal& journal) const {
        return std::any_of(follows_.begin(), follows_.end(),
                           [&](const Follow& f) { return f.journal == &journal; });
    }

    // The first record of the journal it may still hand on; caller holds the hub's mutex.
    uint64_t Needs(const Journal& journal) const {
        for (const auto& follow : follows_) {
            if (follow.journal == &journal) return follow.next;
        }
        return journal.next;
    }

    // Hands one entry (or the failure to read it) to the callback when the query selects it;
    // whether the callback declined it.
    bool Deliver(const std::optional<Entry>& entry, const std::string& failure) {
        t_declined = false;
        if (!entry) {
            t_extended_status = failure;
            callback_(EvtSubscribeActionError, context_,
                      reinterpret_cast<EvtHandle>(static_cast<uintptr_t>(kErrorInvalidData)));
            return std::exchange(t_declined, false);
        }
        bool selected = false;
        for (const auto& part : parts_) {
            if (!part.Matches(*entry)) continue;
            if (part.suppress) return false;
            selected = true;
        }
        if (!selected) return false;
        auto event = std::make_shared<EventObject>();
        event->entry = *entry;
        EvtHandle handle = RegisterHandle(event);
        callback_(EvtSubscribeActionDeliver, context_, handle);
        UnregisterHandle(handle);
        return std::exchange(t_declined, false);
    }

    bool open = false;  // under the hub's mutex
    // It declined an entry: it stays before it and is handed nothing more; under the hub's mutex.
    bool held = false;

  private:
    // Moves the subscription and its bookmark past a record; caller holds the hub's mutex.
    void Passed(Journal& journal, uint64_t number) {
        if (Record* record = journal.At(number)) {
            // Handed on after the bookmark of one that declined it: taken after all.
            record->passed = true;
            record->declined = false;
        }
        for (auto& follow : follows_) {
            if (follow.journal != &journal) continue;
            follow.next = std::max(follow.next, number + 1);
            if (bookmark_) bookmark_->next[journal.channel] = follow.next;
        }
    }
    // The journals of the query's channels, watched; false with the last error set.
    bool FollowChannels(Log& log, std::vector<Follow>& follows) const;

    static void Run(const std::shared_ptr<Log>& log, const std::shared_ptr<Loop>& loop);
    static void ReadWatch(const std::shared_ptr<Log>& log, const std::shared_ptr<Loop>& loop);
    // Hands on every record the open subscriptions have still to look at, the oldest first and each
    // read once for all the subscriptions at it; false once the loop stops.
    static bool DeliverPending(Log& log, Loop& loop);

    std::vector<QueryPart> parts_;
    void* context_;
    EvtSubscribeCallback callback_;
    const std::shared_ptr<Bookmark> bookmark_;
    std::vector<Follow> follows_;  // under the hub's mutex
    std::shared_ptr<Log> log_;     // under the hub's mutex
};

// Drops the records nothing can hand on any more; caller holds the hub's mutex.
void Prune(Log& log);
// Drops the journals of folders that are gone with nothing left to them; caller holds the hub's mutex.
void EraseGone(Log& log);

}  // namespace event_log
}  // namespace zelko::platform
