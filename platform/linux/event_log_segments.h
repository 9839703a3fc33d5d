#pragma once

// A channel of the simulated event log on disk: its identity, its segments, positions in it and reading.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/event_log_text.h"

namespace zelko::platform {

namespace event_log {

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

}  // namespace event_log
}  // namespace zelko::platform
