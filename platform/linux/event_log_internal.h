#pragma once

// What the files of the simulated event log share. Where each part lives:
//   event_log_text.cpp          text conversion, an entry's JSON, rendering, the raise command
//   event_log_query.cpp         query parsing
//   event_log_segments.cpp      a channel on disk: its identity, its segments, appending and reading
//   event_log_subscriptions.cpp bookmarks, subscriptions and the thread that hands records on
//   event_log_memory.cpp        what is remembered across starts, and what the agent made safe
//   event_log_handles.cpp       the handle table
// Bookmarks' positions, subscriptions and the memory are guarded by the hub's mutex; the handle table
// by its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event_log.h"

namespace zelko::platform {

struct EvtObject {
    virtual ~EvtObject() = default;
};

namespace event_log {

namespace fs = std::filesystem;

// A longer line is damaged: a record is one entry, not a log.
constexpr size_t kMaxLineBytes = 1 << 20;
// No record number goes past this: positions stay exact in any JSON reader.
constexpr uint64_t kLargestRecordNumber = uint64_t{1} << 53;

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
int64_t NowNs(clockid_t clock);

struct Entry {
    std::u16string channel;
    uint16_t event_id = 0;
    uint8_t level = 4;
    uint64_t record_id = 0;
    std::u16string xml;
    std::string log;  // the identity of the log it was read from
};

// The entry a record's line holds; on failure the reason.
std::optional<Entry> ParseEntry(const std::string& text, const std::u16string& channel, uint64_t record_id,
                                int64_t created_ns, std::string& reason);

struct EventObject : EvtObject {
    Entry entry;
};

struct RenderContext : EvtObject {
    std::vector<std::u16string> paths;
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

// ---- A channel on disk (event_log_segments.cpp) ------------------------------------------------------

// A place in a channel's log: the record `record` begins at `offset` in the segment whose first record
// is `segment`. `log` names the log it is a place in; empty: no log yet, so the start of whichever
// comes. When `skip_at` is set, the records from it on up to `skip_to` are passed over: they were
// appended while no agent ran.
struct Position {
    std::string log;
    uint64_t segment = 1;
    uint64_t offset = 0;
    uint64_t record = 1;
    uint64_t skip_at = 0;
    uint64_t skip_segment = 0;
    uint64_t skip_offset = 0;
    uint64_t skip_to = 0;
};
nlohmann::json PositionJson(const Position& position);
// Nothing for a text that is not a position.
std::optional<Position> PositionOf(const nlohmann::json& json);
// The start of a log.
inline Position StartOf(const std::string& log) { return Position{log}; }

// The first record number a segment's file name gives; nothing for another file's name.
std::optional<uint64_t> SegmentFirst(std::string_view name);

// The identity of the log the folder holds, made when it has none; empty when the folder is not there
// or the identity can be neither read nor made.
std::string LogIdOf(const fs::path& folder);
// The channel's end now: where its next record will begin.
Position EndOf(const fs::path& folder, const std::string& log);

// The records read after a position, at most a batch of them.
struct Line {
    uint64_t record = 0;
    uint64_t line = 0;  // within its segment, from 1
    fs::path segment;
    Position at;     // where it begins
    std::string text;
    std::string damage;  // why it is not an entry, when it is known before parsing
};
struct Batch {
    std::vector<Line> lines;
    Position end;          // after the last line read
    uint64_t missed = 0;   // records retention removed before they were read
    uint64_t removed = 0;  // records gone before they were read that retention did not remove
    std::set<uint64_t> late_segments;  // segments (first numbers) with lines past the next one's first number
    uint64_t newest_size = 0;          // how far the newest segment was read, when it was
    bool busy = false;  // the channel's lock is held alone elsewhere: nothing was read
    uint64_t newest = 0;  // the newest segment's first number
};
// An open segment of a followed channel: one descriptor at a time.
struct OpenSegment {
    int fd = -1;
    uint64_t first = 0;
    OpenSegment() = default;
    OpenSegment(const OpenSegment&) = delete;
    OpenSegment& operator=(const OpenSegment&) = delete;
    ~OpenSegment() { Close(); }
    void Close();
};
// Reads what follows `from` in the channel's folder, whose log is `from.log`, through `open`.
Batch ReadAfter(const fs::path& folder, OpenSegment& open, const Position& from);

// A channel's folder as a bookmark made with no text saw it: what tells its log again and where it
// ended, looked at with no file read or made (one listing of the folder).
struct Glimpse {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t born_ns = -1;    // -1 where the file system keeps no birth time
    uint64_t id_inode = 0;   // its "log-id", 0 when it had none
    uint64_t segment = 0;    // its newest segment, 0 when it had none
    uint64_t size = 0;       // that segment's size then

    // Whether this glimpse of a folder sees the log an earlier one saw.
    bool SameLog(const Glimpse& then) const;
};
// The folder now; all zero when it is not there.
Glimpse GlimpseOf(const fs::path& folder);
// Where that log ended when it was seen; `log` is its identity now.
Position EndSeen(const fs::path& folder, const std::string& log, const Glimpse& glimpse);

// The first numbers of the folder's segments, oldest first.
std::vector<uint64_t> SegmentsOf(const fs::path& folder);

// Copies the late lines of segment `first` (appended past its seal, after the next segment began, by a
// writer that does not lock) to the end of the newest, where they take the numbers they are read under;
// the segment is never cut or rewritten, its seal marks how far they were copied. The lock is taken
// alone, never waited for.
struct LateLines {
    fs::path segment;
    uint64_t found = 0;   // found past the copied mark (a last one cut short for good counts)
    uint64_t copied = 0;  // copied: handed on from the newest segment
    bool more = false;    // more follow: looked at again
    bool busy = false;    // the lock is held elsewhere: nothing looked at
    bool failed = false;  // they cannot be copied (a folder this process may not write, a full disk)
};
LateLines CopyLateLines(const fs::path& folder, uint64_t first);

// ---- The memory across starts (event_log_memory.cpp) -----------------------------------------------

// Which records after the memory's mark were already made safe: every one before `to` but those of
// the `unsafe` ranges (first and last record of each, in order). A start after a kill hands on again
// only the rest, not all that followed the first record not yet safe.
struct Safety {
    std::string log;
    uint64_t to = 0;
    std::vector<std::pair<uint64_t, uint64_t>> unsafe;
    bool Safe(const std::string& of_log, uint64_t record) const;
};

// What the log remembers of one channel: the first record not yet made safe, what was safe after it,
// and the end.
struct Remembered {
    std::string log;
    Position from;
    Position end;
    Safety safety;
};

// Where this start stands in a channel the memory named: the first bookmark made with no text starts
// there.
struct Started {
    Position from;
    Safety safety;
};

// Per channel: records handed on and not yet said safe, where each began.
struct Pending {
    struct Record {
        Position at;
        uint32_t accepted = 0;  // each acceptance is said safe once
    };
    std::string log;
    std::map<uint64_t, Record> records;
    Position passed;       // every follower is past the records before it
    bool passed_known = false;
    // Past the bound the records handed on are counted, not kept: the mark stays at the first of
    // them until as many were said safe.
    std::optional<Position> untracked_from;
    uint64_t untracked = 0;
    Safety restored;  // what the start's memory knew safe, until every follower passed it
};

// ---- Bookmarks, subscriptions and the hub (event_log_subscriptions.cpp) -----------------------------

// The ends, when a bookmark was made with no text, of the channels the log knew then (followed since
// the start, or named by its memory), shared by the copies of its text. Each is read when a
// subscription after it first follows the channel: until then only a glimpse.
struct Ends {
    uint64_t serial = 0;
    int64_t made_ns = 0;  // when, on the coarse clock file systems stamp folders' births with
    std::set<std::u16string> channels;  // those it took a place in, a folder there or not
    std::map<std::u16string, Position> at;
    std::map<std::u16string, Glimpse> seen;
    std::map<std::u16string, Safety> safe;  // records the memory knew safe past where `at` starts

    // Reads the end of the log the folder holds, when a glimpse saw it (under another name, too).
    void Learn(const std::u16string& channel, const fs::path& folder, const std::string& log);
};

// Where a reader was in logs its channel's folder no longer holds: one moved back goes on there.
struct LeftLogs {
    std::vector<Position> positions;  // the latest last
    void Leave(const Position& at);
    std::optional<Position> Find(const std::string& log) const;
};

struct Bookmark : EvtObject {
    std::shared_ptr<Ends> ends;
    std::map<std::u16string, Position> next;  // moved by the subscriptions after it
    LeftLogs left;

    // Where it knows `log`, the log `channel` holds now, under any name.
    std::optional<Position> Known(const std::u16string& channel, const std::string& log) const;
    // Whether it took a place in the channel: a log there it does not know was made since.
    bool Knows(const std::u16string& channel) const;
    // Where a subscription after it goes on in `channel`, whose log is `log` now: where it knew that
    // log, else (made since) all of it.
    Position Resolve(const std::u16string& channel, const std::string& log) const {
        return Known(channel, log).value_or(StartOf(log));
    }
};

class Subscription;
struct Followed;

// The subscriptions of the process, while any is open, and the thread that hands records on.
struct Log {
    int inotify_fd = -1;
    int wake_fd = -1;
    bool stop = false;
    std::thread thread;
    std::map<std::u16string, std::unique_ptr<Followed>> followed;
    std::map<int, Followed*> by_watch;
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    const Subscription* delivering = nullptr;
    std::chrono::steady_clock::time_point written = std::chrono::steady_clock::now();  // the memory
    ~Log();
    void Wake() const;
};

struct Hub {
    std::mutex mutex;
    // The channels followed since the start and those its memory names: a bookmark made with no text
    // takes a place in these, and in no other channel.
    std::set<std::u16string> known;
    std::condition_variable delivered;
    std::shared_ptr<Log> log;
    size_t bookmarks = 0;  // alive now
    uint64_t serials = 0;
    std::map<uint64_t, std::weak_ptr<Ends>> ends;
    // The memory: where it is kept, what it held when read, and what this run handed on.
    fs::path file;
    bool memory_read = false;
    std::map<std::u16string, Remembered> remembered;
    bool remembered_stopped = false;  // the memory read was written at a stop, not cut by a kill
    std::map<std::u16string, Started> started;  // until the first bookmark made with no text takes it
    std::map<std::u16string, Pending> pending;
    bool memory_dirty = false;
    bool stopped = false;  // the memory's last write was the stop's (no subscription nor bookmark open)
    std::map<std::u16string, Position> stop_ends;  // each channel's end at the stop
    // Runs said safe after the stop: written at most every kIdleWriteEvery, the last of a burst by a
    // trailing thread, and at the process's exit.
    std::chrono::steady_clock::time_point idle_written{};
    bool idle_trailing = false;
    bool ending = false;  // the process's exit has written it
    bool older_said = false;
};
Hub& TheHub();

// A handle was closed: a subscription leaves the log, a bookmark is counted out.
void Closed(EvtObject& object);
bool IsSubscription(const EvtObject& object);

// A bookmark's text; caller holds the hub's mutex.
nlohmann::json BookmarkText(const Bookmark& bookmark);

// How often the memory is written while it changes: a kill hands on again at most what was handed
// on in this while (and what was not yet said safe).
constexpr auto kMemoryWriteEvery = std::chrono::milliseconds(500);

// Reads the memory; caller holds the hub's mutex.
void ReadMemory(Hub& hub);
// Writes the memory, `stopped` at the stop; caller holds the hub's mutex.
void WriteMemory(Hub& hub, bool stopped);
// What was said safe since the stop's last write, written as the process ends (its exit, or
// EndProcessNow, which runs no exit handler).
void WriteMemoryBeforeExit();
// The start (SetEventLogTakenFile): each channel the memory read names starts where it says, what was
// appended while no agent ran passed over up to `now` (the channels' ends as the start read them), and
// the memory is written as running at once: whatever comes after is handed on at the next start, after
// a kill or a stop, however late the first bookmark comes. Caller holds the hub's mutex.
void BeginStart(Hub& hub, const std::map<std::u16string, Position>& now);
// The first bookmark made with no text after the start stands where the start does in those channels;
// one made after the stop writes the memory as running again. Caller holds the hub's mutex.
void RestoreInto(Hub& hub, Ends& ends);
// No subscription runs now: at the stop (no bookmark open either) the memory is written with each
// channel's end, in a hold (only bookmarks) as running. Caller holds the hub's mutex.
void StopIfIdle(Hub& hub);
// A record of `channel` was handed on and accepted, or every follower passed `passed`.
void NoteHandedOn(Hub& hub, const std::u16string& channel, const Position& at);
// Takes back a NoteHandedOn whose callback did not accept the record.
void ForgetHandedOn(Hub& hub, const std::u16string& channel, const Position& at);
void NotePassed(Hub& hub, const std::u16string& channel, const Position& passed);

}  // namespace event_log
}  // namespace zelko::platform
