#pragma once

// What the process keeps of the simulated event log: the memory across starts, bookmarks,
// subscriptions and the hub that holds them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/event_log_segments.h"

namespace zelko::platform {

namespace event_log {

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
// Writes the memory, `stopped` at the stop; caller holds the hub's mutex. Never synced: a kill costs
// nothing of it. While subscriptions read, a write replaces the file by a rename over it, which ext4
// writes out before it commits the rename: a power cut leaves the last or an earlier memory whole
// (what was made safe since is handed on again). At the stop and after it (no subscription reads)
// the new file is swapped in without that flush, which would wait behind other writers of the disk;
// the memory it replaced stays beside it as "<file>.previous": a power cut within the minute after
// a stop may leave the new one empty, and the next start then reads the previous one (copies of what
// was made safe since, never a loss) until its own first write.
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
