#pragma once

// An entry of the simulated event log, its text and the queries that select entries.

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/event_log_handles.h"

namespace zelko::platform {

namespace event_log {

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

}  // namespace event_log
}  // namespace zelko::platform
