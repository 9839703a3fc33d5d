// Query parsing: which channels and event ids a subscription's query selects or suppresses. No state,
// so no lock.

#include <algorithm>
#include <cstring>
#include <regex>

#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

// Collects each "EventID = n" of one to five digits; the lookahead rejects longer numbers, so
// "EventID=123456" adds nothing rather than 12345, and repeated ids collapse in the set.
std::set<uint32_t> EventIdsOf(const std::string& xpath) {
    static const std::regex kEventId(R"(EventID\s*=\s*(\d{1,5})(?!\d))");
    std::set<uint32_t> ids;
    for (auto it = std::sregex_iterator(xpath.begin(), xpath.end(), kEventId); it != std::sregex_iterator();
         ++it) {
        ids.insert(static_cast<uint32_t>(std::stoul((*it)[1].str())));
    }
    return ids;
}

// Decodes only the five predefined XML entities; anything else, numeric references included, is
// copied unchanged, and output is never rescanned, so "&amp;lt;" becomes "&lt;".
std::string XmlUnescape(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.compare(i, std::strlen(entity), entity) == 0) {
                out.push_back(c);
                i += std::strlen(entity);
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

}  // namespace

// The parts of a query; nothing for a query that selects nothing.
std::optional<std::vector<QueryPart>> ParseQuery(const char16_t* channel_path, const char16_t* query) {
    const std::string text = query ? Utf16ToUtf8(query) : std::string();
    const std::u16string channel = channel_path ? std::u16string(channel_path) : std::u16string();
    std::vector<QueryPart> parts;
    // Text holding "<QueryList" is read as XML, one part per Select or Suppress element; any other
    // non-empty text is taken as a filter on channel_path alone.
    if (text.find("<QueryList") != std::string::npos) {
        static const std::regex kElement(
            R"re(<(Select|Suppress)\s+Path\s*=\s*("([^"]*)"|'([^']*)')\s*>([\s\S]*?)</\1\s*>)re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kElement); it != std::sregex_iterator();
             ++it) {
            const auto& match = *it;
            QueryPart part;
            part.suppress = match[1].str() == "Suppress";
            // The Path was quoted either way: group 3 holds a double-quoted value, group 4 a
            // single-quoted one.
            part.channel = Utf8ToUtf16(XmlUnescape(match[3].matched ? match[3].str() : match[4].str()));
            part.ids = EventIdsOf(match[5].str());
            parts.push_back(std::move(part));
        }
    } else if (!text.empty() && !channel.empty()) {
        parts.push_back({channel, EventIdsOf(text), false});
    }
    // With no parts, or only Suppress parts, the query selects nothing and nullopt is returned.
    if (std::none_of(parts.begin(), parts.end(), [](const QueryPart& p) { return !p.suppress; })) {
        return std::nullopt;
    }
    return parts;
}

}  // namespace event_log

}  // namespace zelko::platform
