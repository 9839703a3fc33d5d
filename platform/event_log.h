#pragma once

// Writing to the system event log under a named source (on Linux: syslog), and subscriptions to
// entries of its channels (on Linux: the simulated source below).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelko::platform {

constexpr uint16_t kEventLogErrorType = 0x0001;
constexpr uint16_t kEventLogWarningType = 0x0002;
constexpr uint16_t kEventLogInformationType = 0x0004;

struct EventSourceTag;
using EventSourceHandle = EventSourceTag*;

// Null (last error set) for a remote server, which is not supported.
EventSourceHandle RegisterEventSource(const char* server, const std::string& source);
// Writes one record: the source, the event id and the strings joined by ": ".
bool ReportEvent(EventSourceHandle source, uint16_t type, uint16_t category, uint32_t event_id,
                 const std::vector<std::string>& strings);
bool DeregisterEventSource(EventSourceHandle source);

// ---- Subscriptions ---------------------------------------------------------------------------------
//
// Linux has no system event log. The simulated one keeps each channel as a log of records in its own
// folder, <system root>/EventLog/<channel>/ (a channel such as "A/Operational" is a nested folder):
// segment files named by the number of their first record (twenty digits, ".log"), one record a line,
// each line a JSON entry {"event_id": 0..65535, "level": 0..255 (default 4), "xml": the entry's XML
// (default: made from the other values)}, appended whole with one write. A record's number is its
// place in the channel, from 1; it never moves and is never reused. The folder's "log-id" names its
// log: a folder removed, renamed away or made again (another folder renamed to its name included) is a
// new log.
// The project's writers (WriteEventLogEntry, AppendEventLogEntry, the "append" command) take the
// channel's lock ("lock") shared to append, end a line cut short (a killed writer's) before their own,
// and the one whose line passes a segment's size begins the next one alone; whole segments are removed
// oldest first past the channel's retention in bytes. Any other process may append a line to the newest
// segment without the lock. The subscriptions' reader then begins the next segment once it has read a
// full one (and retention holds), and a line such a writer appends after the next segment began (late:
// past where that segment's seal, "<first number>.end", says its own lines end) is copied, under the
// lock, to the end of the newest segment, where it is numbered and handed on, and the seal's mark then
// moves past it (a kill in between hands it on twice); no segment is ever cut or rewritten. One that
// cannot be copied is counted and said with its segment. The reader looks at a segment behind the
// newest when it is written to, and at every one behind the newest when it begins to follow a channel.
// The lock is never waited for without a bound: a writer of this process waits at most a second for it
// and fails (kErrorLockViolation); the reader does not wait at all, and reads a channel whose lock is
// held alone elsewhere again every 20 ms, said once when that has lasted a second and again when it is
// let go. A lock file is made 0600, owned by the process that made it: flock needs only a descriptor,
// so a lock any user may open is one any user may hold alone; those who may append to the segments
// (their owner) are those who need it. One made more open by hand still costs the agent nothing but
// that delay of its reading.
// A line that is not a whole entry (not JSON, another shape, anything after its entry, a NUL byte, a
// line cut short) keeps its number and reaches the channel's subscriptions as an error notification,
// once a pass per kind: EvtGetExtendedStatus on the callback's thread then names the segment file, the
// first such line and what is wrong with it, and how many more lines of that pass are the same, up to
// which. A line cut short that the next writer's line joined is said as such: that entry is lost.
// Bookmarks and subscriptions are positions in these logs. A subscription costs, per channel it
// follows, one watch of the folder and one open segment, shared with the other subscriptions of that
// channel; in a channel nobody follows no file is read or made. A subscription that retention passes
// says how many records it missed; records gone otherwise (a segment removed by hand) are said as
// removed, not as the retention's. One thread hands records on while a subscription is open.

// Errors of the event-log calls, numbered as the system numbers them.
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorLockViolation = 33;
constexpr uint32_t kErrorEvtInvalidQuery = 15001;
constexpr uint32_t kErrorEvtChannelNotFound = 15007;

struct EvtObject;
// A subscription, an entry handed to a subscription callback, or a render context.
using EvtHandle = EvtObject*;

enum EvtSubscribeNotifyAction : uint32_t {
    EvtSubscribeActionError = 0,    // the event argument is an error number, not a handle
    EvtSubscribeActionDeliver = 1,  // the event argument is an entry, valid during the callback
};
constexpr uint32_t kEvtSubscribeToFutureEvents = 1;
constexpr uint32_t kEvtSubscribeStartAfterBookmark = 3;
constexpr uint32_t kEvtRenderContextValues = 0;
constexpr uint32_t kEvtRenderEventValues = 0;
constexpr uint32_t kEvtRenderEventXml = 1;
constexpr uint32_t kEvtRenderBookmark = 2;

enum EvtVariantType : uint32_t {
    EvtVarTypeNull = 0,
    EvtVarTypeString = 1,
    EvtVarTypeByte = 4,
    EvtVarTypeUInt16 = 6,
    EvtVarTypeUInt64 = 10,
};
// One rendered value. A values buffer holds one variant per path of the render context, followed
// by the texts the string values point at.
struct EvtVariant {
    union {
        const char16_t* StringVal;
        uint8_t ByteVal;
        uint16_t UInt16Val;
        uint64_t UInt64Val;
    };
    uint32_t Count;
    uint32_t Type;
};

// Runs on a thread of the event log; its return value is not looked at.
using EvtSubscribeCallback = uint32_t (*)(EvtSubscribeNotifyAction action, void* context, EvtHandle event);

// Only the local computer (null session) and push subscriptions (callback, no signal event) are
// supported, to future events (from each channel's end when it opens) or after a bookmark
// (kEvtSubscribeStartAfterBookmark): such a subscription hands on, oldest first, the records after the
// bookmark's position, then the new ones, and moves the bookmark past each record it hands to its
// callback, so that the next subscription after the same bookmark goes on where this one stopped. A
// channel the bookmark took no place in (see EvtCreateBookmark) is handed on from its end as the
// subscription opens, as with no bookmark, and the bookmark goes on from there. In a channel it took a
// place in, a log it does not know (made anew since) is handed on from its start; a log it
// knows under another name (a folder renamed) goes on from where it knew it, and so does a log whose
// folder comes back to the channel's path while the subscription runs (moved away, and back after
// another log was there), for a subscription to future events as well. Opening costs what lies
// after the position, not a read of the log. A structured XML query (<QueryList>...) names its
// channels in the Path attributes of its Select and Suppress elements and the channel path is not
// used; any other query needs the channel path. An entry matches a Select when its channel is the
// Select's Path and its id is one of the Select's "EventID=n" tests (any id when it has none), and no
// Suppress of its channel matches it. Null with the last error set (kErrorEvtInvalidQuery,
// kErrorEvtChannelNotFound, kErrorInvalidParameter, kErrorNotSupported) when the subscription cannot
// be made; when a channel's folder cannot be watched (a limit on watches, instances or descriptors)
// the last error is the file system's and EvtGetExtendedStatus names the cause. A channel with no
// folder yet is followed all the same: its log is read from its start once it is made.
EvtHandle EvtSubscribe(EvtHandle session, void* signal_event, const char16_t* channel_path,
                       const char16_t* query, EvtHandle bookmark, void* context,
                       EvtSubscribeCallback callback, uint32_t flags);

// Values paths supported: "Event/System/Channel" (string), "Event/System/EventID" (UInt16),
// "Event/System/Level" (Byte), "Event/System/EventRecordID" (UInt64); any other path renders as a
// null value. Only kEvtRenderContextValues is supported.
EvtHandle EvtCreateRenderContext(uint32_t value_paths_count, const char16_t* const* value_paths,
                                 uint32_t flags);

// Renders an entry: kEvtRenderEventXml writes its XML with a NUL (context null); kEvtRenderEventValues
// writes the values of the render context. kEvtRenderBookmark writes a bookmark's text with a NUL
// (context null), for EvtCreateBookmark. Sizes are in bytes. When the buffer is too small: false,
// last error kErrorInsufficientBuffer and *buffer_used the size needed.
bool EvtRender(EvtHandle context, EvtHandle fragment, uint32_t flags, uint32_t buffer_size, void* buffer,
               uint32_t* buffer_used, uint32_t* property_count);

// A bookmark: per channel, a position in its log. Null text: at the end now of each channel the log
// knows - those followed since the start (SetEventLogTakenFile; with none, since the process began),
// those told by EventLogWillFollow and those the start's memory names - and of no other: nothing of
// another channel is listed, read or made, so channels nobody follows cost it nothing. Making it takes
// a glimpse of each known channel's folder (its identity and its newest segment's size: one listing,
// no file read or made, no descriptor or watch kept); where that end falls in records is read when a
// subscription after the bookmark (or after a copy of its text) first follows the channel, in the log
// the glimpse saw, so such a channel first followed later still gets what was appended after the
// bookmark. A channel the log did not know when the bookmark was made is read, when a subscription
// after the bookmark first follows it, from its end (what came between is not handed on) unless its
// folder was made after the bookmark (its birth time: one look at the followed folder; where the file
// system keeps none, from its end): then from its start. The first bookmark made with no text after
// the start stands, in each channel the memory names, where the start does instead. Otherwise a text
// that kEvtRenderBookmark wrote in this process, which behaves as the bookmark it was written from;
// null, kErrorInvalidParameter, for any other text.
EvtHandle EvtCreateBookmark(const char16_t* bookmark_text);

// Tells the log the channels a subscription of this query (as EvtSubscribe reads it) will follow, before
// the bookmark it will start after is made: a bookmark made with no text from here on takes a place in
// each, at its end then (or, with no folder there, at the start of the log made there), and the memory
// names each at once from there, so what is written from now on reaches the first subscription after
// such a bookmark, or the next start, however late either opens. One look at each named channel's
// folder; nothing for any other. False with the last error set for a query EvtSubscribe refuses.
bool EventLogWillFollow(const char16_t* channel_path, const char16_t* query);

// Called from a subscription's callback while it hands on an entry: the entry is not taken. The
// subscription stays before it and hands nothing more on until it is closed; its bookmark stays
// before it too, so a subscription after that bookmark, or the next start, hands it on.
void EvtDeclineDelivery();

// Closes any handle. Once a subscription's close returns, its callback is not running and will
// not run again (unless the close is called from inside that callback). False (kErrorInvalidHandle)
// for a handle that is not open.
bool EvtClose(EvtHandle object);

// The text of the last failure that the event log reported on this thread; empty when none.
std::string EvtGetExtendedStatus();

// Appends one record to the channel's log (its folder and first segment made when missing), as another
// process would. Returns the segment's path, or nothing with the last error set
// (kErrorEvtChannelNotFound for a channel name that cannot be a folder, kErrorLockViolation when the
// channel's lock stays held elsewhere, or the file system's error).
std::optional<std::filesystem::path> WriteEventLogEntry(const std::u16string& channel, uint16_t event_id,
                                                        uint8_t level = 4,
                                                        const std::optional<std::string>& xml = {});

// The same for an entry given as its JSON text, written as one line; nothing, with the reason in *error,
// for a text that is not an entry (kErrorInvalidData) or as WriteEventLogEntry.
std::optional<std::filesystem::path> AppendEventLogEntry(const std::u16string& channel, const std::string& json,
                                                         std::string* error = nullptr);

// A one-line command for writing an entry from outside the process:
//   raise <channel> <event id> [<level>]
//   append <channel> <JSON entry>          (the words after the channel joined by spaces)
// Returns the segment's path, or nothing with the reason in *error.
std::optional<std::filesystem::path> RaiseEventLogCommand(const std::vector<std::string>& words,
                                                          std::string* error = nullptr);

// Where the log keeps, across starts of the process, per channel a subscription followed: the first
// record not yet made safe (EventLogRecordSafe), which records after it were safe already (at most
// 4 096 ranges of those that were not) and the channel's end at the stop. This call is the start: it
// reads the memory (a damaged file, or an older agent's, is said with its name and read as none), takes
// the ends of the channels it names and writes it as running at once, so whatever is written from here
// on is handed on, however late the first bookmark comes. The stop is the close of the last
// subscription once no bookmark is open either, the process's exit, or the next call: until then
// (only bookmarks open, the agent holding its subscriptions, or none yet) the process still runs, and
// what is written meanwhile is handed on by the next subscription after them or, after a kill or a
// stop, by the next start. A subscription names a channel the memory does not name yet as it opens;
// while records are handed on it is written every
// half second, so a kill hands on again at most what was handed on in its last half second and what
// was not yet said safe; otherwise within half a second of a change, and at the stop. What is said
// safe after the stop, at most every 0.1 s (the last of a burst once that pause is over) and at the
// process's exit. A start hands on what lies between the two but the records safe already, then what
// comes; what was appended while no agent ran is passed over. After a kill there is no end at the
// stop: what follows the last record known is handed on, so a kill costs copies of what was not yet
// safe (and of what was appended until the next start), never a loss. Empty (the default): nothing is
// kept. A call forgets what this process handed on so far, and the channels it followed but those it
// follows now.
void SetEventLogTakenFile(const std::filesystem::path& file);

// The log an entry handed to a subscription's callback was read from (its channel's log then: a
// channel cleared or made anew is a new log), which EventLogRecordSafe names. Empty for any other
// handle.
std::string EventLogOf(EvtHandle event);

// The run the agent made of a handed-on record has left its memory: sent, kept on disk, or dropped
// with its count said; said once for each time a callback accepted the record (at once when it makes
// no run), in the log it was read from (EventLogOf): a record of a log the channel no longer holds
// marks nothing. The memory's mark stays before the first record not yet said safe; past 16 384 such
// records in a channel the mark stays where the first untracked one began until as many more were
// said safe: copies after a kill, never a loss.
void EventLogRecordSafe(const std::u16string& channel, const std::string& log, uint64_t record_id);

// Tests: the size past which a segment ends and the retention of a channel in bytes, for the writers
// of this process (0: as built, 1 MiB and 64 MiB).
void SetEventLogSegmentBounds(uint64_t segment_bytes, uint64_t retention_bytes);

// Tests: runs on the reader's thread once it has read the late lines of a segment (named), before its
// next step. Empty: none.
void SetEventLogLateLinesHook(std::function<void(const std::filesystem::path& segment)> hook);

// Subscriptions of this process that are open now (tests).
size_t OpenEventLogSubscriptions();

}  // namespace zelko::platform
