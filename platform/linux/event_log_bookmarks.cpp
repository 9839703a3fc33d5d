// Bookmarks: a position per channel, its text, and reading a text back. Positions are guarded by the
// hub's mutex.

#include <cstdio>
#include <random>

#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

// Reads a text of BookmarkText into the bookmark; false when it is not one of this process. A text
// of a log that has ended since is the end of every channel now: nothing watched the time between.
bool ReadBookmarkText(const nlohmann::json& text, Log& log, Bookmark& bookmark) {
    if (!text.is_object() || text.size() != 3) return false;
    const auto name = text.find("log");
    const auto next = text.find("next");
    const auto bound = text.find("bound");
    if (name == text.end() || !name->is_string() || next == text.end() || !next->is_object() ||
        bound == text.end() || !bound->is_boolean()) {
        return false;
    }
    const std::string& log_name = name->get_ref<const std::string&>();
    if (log_name.rfind(ProcessToken() + "/", 0) != 0) return false;
    std::map<std::u16string, uint64_t> positions;
    for (const auto& [channel, number] : next->items()) {
        if (channel.empty() || !number.is_number_unsigned() || number.get<uint64_t>() == 0 ||
            number.get<uint64_t>() > kLargestRecordNumber) {
            return false;
        }
        positions[Utf8ToUtf16(channel)] = number.get<uint64_t>();
    }
    if (log_name != log.Name()) return true;
    bookmark.next = std::move(positions);
    bookmark.bound = bound->get<bool>();
    // No position lies past the end of its channel.
    for (auto& [channel, number] : bookmark.next) {
        const auto folder = ChannelFolder(channel);
        const auto journal = folder ? log.journals.find(*folder) : log.journals.end();
        if (journal != log.journals.end()) number = std::min(number, journal->second.next);
    }
    return true;
}

}  // namespace

const std::string& ProcessToken() {
    static const std::string token = [] {
        std::random_device random;
        char text[24];
        std::snprintf(text, sizeof(text), "%08x%08x", random(), random());
        return std::string(text);
    }();
    return token;
}

// A bookmark's text: the log it belongs to, and its positions.
nlohmann::json BookmarkText(const Bookmark& bookmark) {
    nlohmann::json next = nlohmann::json::object();
    for (const auto& [channel, number] : bookmark.next) next[Utf16ToUtf8(channel)] = number;
    return {{"log", bookmark.log->Name()}, {"next", next}, {"bound", bookmark.bound}};
}

}  // namespace event_log

using namespace event_log;

EvtHandle EvtCreateBookmark(const char16_t* bookmark_text) {
    t_extended_status.clear();
    nlohmann::json text;
    if (bookmark_text != nullptr) {
        text = nlohmann::json::parse(Utf16ToUtf8(bookmark_text), nullptr, false);
        if (text.is_discarded()) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
    }
    auto bookmark = std::make_shared<Bookmark>();
    {
        auto& hub = TheHub();
        std::lock_guard lock(hub.mutex);
        const bool starting = hub.log.expired();
        auto log = StartLog(hub);
        if (!log) return nullptr;
        // At the end of every channel now: every channel folder is journaled from here on, so what is
        // written into any of them is kept for the bookmark. One that starts the log stands where the
        // log starts: what its walk of the folders took came after that, and is kept for it.
        bookmark->log = log;
        log->bookmarks.push_back(bookmark);
        WalkRoot(*log);
        Drain(*log);
        for (const auto& [folder, journal] : log->journals) {
            if (!journal.channel.empty() && !starting) bookmark->next[journal.channel] = journal.next;
        }
        if (bookmark_text != nullptr && !ReadBookmarkText(text, *log, *bookmark)) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
    }
    return RegisterHandle(bookmark);
}

}  // namespace zelko::platform
