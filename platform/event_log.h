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
// Linux has no system event log. The simulated source keeps one folder per channel,
// <system root>/EventLog/<channel>/ (a channel such as "A/Operational" is a nested folder), and one
// entry per file ending in ".json" there: {"event_id": 0..65535, "level": 0..255 (default 4),
// "xml": the entry's XML (default: made from the other values)}. An entry is a file completed in the
// folder (closed after writing, or renamed in) while the process watches it; the process numbers
// them per channel in that order, as the system numbers its records, and knows each by its file's
// identity on disk (device, inode, change time), never by its name or its file times. A subscription
// sees the entries completed after it opened, or, started after a bookmark, every entry completed
// since the bookmark's position as well. An entry file that cannot be read as such an entry reaches
// the subscriptions of its channel as an error notification; EvtGetExtendedStatus on the callback's
// thread then names the file and what is wrong with it. All the subscriptions and bookmarks of the
// process share one watch (one inotify instance and one watch per channel folder, which holds no
// descriptor of the folder), kept while any of them lives, and one thread while a subscription is
// open. A folder is known by its identity: one renamed within the log is the same folder under its
// new name, and the entries taken in it are handed on from there (such a folder is held open while
// its entries wait); one that leaves the log, directly or with a folder above it, is let go,
// and a new folder at a watched path is watched anew. An entry deleted, or gone with its folder,
// before it could be handed on is counted, in a report for its channel.

// Errors of the event-log calls, numbered as the system numbers them.
constexpr uint32_t kErrorInvalidData = 13;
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
// supported, to future events (no bookmark) or after a bookmark (kEvtSubscribeStartAfterBookmark):
// such a subscription first hands on the entries completed since the bookmark's position, oldest
// first, then the new ones, and moves the bookmark past each entry it hands to its callback, so that
// the next subscription after the same bookmark goes on where this one stopped; one subscription at
// a time follows a bookmark. Opening costs the entries since the position, not a read of the folder.
// A structured XML query (<QueryList>...) names its channels in the
// Path attributes of its Select and Suppress elements and the channel path is not used; any other
// query needs the channel path. An entry matches a Select when its channel is the Select's Path and
// its id is one of the Select's "EventID=n" tests (any id when it has none), and no Suppress of its
// channel matches it. Null with the last error set (kErrorEvtInvalidQuery, kErrorEvtChannelNotFound,
// kErrorInvalidParameter, kErrorNotSupported) when the subscription cannot be made; when the
// channel cannot be watched (its folder, or a limit on watches, instances or descriptors) the last
// error is the file system's and EvtGetExtendedStatus names the cause.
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

// A bookmark: per channel, the record number of the next entry to hand on. Null text: at the end of
// every channel now; from then on every channel folder is watched, so that what is completed in any
// of them is kept for the bookmark. It follows every channel until a subscription opens after it, and
// then only that subscription's. Otherwise a text that kEvtRenderBookmark wrote in this process: read
// as it was, or, when every bookmark and subscription of the process was closed since (so nothing
// watched the time between), at the end of every channel now; null, kErrorInvalidParameter, for any
// other text. The entries a bookmark still needs are kept while a bookmark object lives, not for a
// text alone.
EvtHandle EvtCreateBookmark(const char16_t* bookmark_text);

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

// Writes one entry into the channel's folder (made when missing), as another process would.
// Returns the entry file's path, or nothing with the last error set (kErrorEvtChannelNotFound for a
// channel name that cannot be a folder, or the file system's error).
std::optional<std::filesystem::path> WriteEventLogEntry(const std::u16string& channel, uint16_t event_id,
                                                        uint8_t level = 4,
                                                        const std::optional<std::string>& xml = {});

// A one-line command for raising an entry from outside the process:
//   raise <channel> <event id> [<level>]
// Returns the entry file's path, or nothing with the reason in *error.
std::optional<std::filesystem::path> RaiseEventLogCommand(const std::vector<std::string>& words,
                                                          std::string* error = nullptr);

// Where the log keeps, across starts of the process, which entry files the agent accepted (its
// callbacks returned, the entry not declined) and when the log ran, so that an entry handed on by an
// earlier start is not taken again when its file is touched, renamed within its folder, opened and
// closed, or its folder is moved away and back, and an entry that an earlier start's log took, or was
// to take, but did not hand on is handed on by the next start, once. Read when the log starts (a
// damaged file is reported with its name and read as none); written as entries are accepted,
// and when the last subscription closes: an append-only record of at most
// 16 MiB, whose oldest entries are forgotten past half of that. A write that fails is tried again
// every second, and one that fails at the stop is said with its count. Empty (the default): nothing
// is kept.
void SetEventLogTakenFile(const std::filesystem::path& file);

// The run the agent made of a handed-on record has left its memory: sent, kept on disk, or dropped
// with its count said. A record a callback accepted counts as taken across starts only once this is
// said of it (at once for a record that makes no run), so that a kill hands it on again rather than
// losing it.
void EventLogRecordSafe(const std::u16string& channel, uint64_t record_id);

// Tests: while `dropping`, the events the log's watch reads are dropped as a full kernel queue drops
// them; once it is cleared, the next read finds the queue's overflow mark.
void DropEventLogWatchEvents(bool dropping);

// Tests: how many entry files each channel folder's journal remembers, for the journals made from
// now on, how many records a subscription may lag behind before they are dropped, and the bound in
// bytes of the file of accepted entries, for the logs started from now on (0: as built, 131 072,
// 65 536 and 16 MiB).
void SetEventLogBounds(size_t remembered, size_t lagging, uint64_t remembered_bytes = 0);

// Tests: `step` runs once in each rescan for lost events, while it reads the channel folders (none
// when empty).
void SetEventLogRescanStep(std::function<void()> step);

// Subscriptions of this process that are open now (tests).
size_t OpenEventLogSubscriptions();

}  // namespace zelko::platform
