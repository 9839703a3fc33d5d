// Text of the simulated event log: UTF-8 and UTF-16, channel names and their folders, a record's JSON
// made into an entry with its XML, an entry rendered for a caller, and the raise command. No state of
// its own, so no lock; rendering a bookmark takes the hub's mutex.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"
#include "platform/paths.h"

namespace zelko::platform {
namespace event_log {

namespace {

// Replaces &, <, > and the double quote with entities, so a channel or host name cannot close the
// element or attribute it sits in; every other byte, including each byte of a multi-byte UTF-8
// sequence, is copied unchanged.
std::string XmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Builds the System block for a record whose JSON has no "xml"; ParseEntry calls it only after
// reading the level, so the block shows the level that was parsed.
std::string MakeEntryXml(const std::u16string& channel, uint16_t event_id, uint8_t level, uint64_t record_id,
                         int64_t created_ns) {
    const std::time_t seconds = static_cast<std::time_t>(created_ns / 1'000'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &utc);
    char when[48];
    // The fraction is in 100 ns units, padded to seven digits: a created_ns ending in 123'456'789
    // gives 123'456'789 / 100 = 1'234'567, written as ".1234567Z".
    std::snprintf(when, sizeof(when), "%s.%07lldZ", date,
                  static_cast<long long>(created_ns % 1'000'000'000 / 100));
    // If gethostname fails, "localhost" stays. Passing one byte less than the array leaves its
    // last byte at the initializer's zero, so a name cut short still ends in a NUL.
    char host[256] = "localhost";
    ::gethostname(host, sizeof(host) - 1);
    // Only the channel and the host are escaped: the numbers and the timestamp can hold no markup
    // characters.
    return "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System>"
           "<Provider Name=\"zelko-simulated-event-log\"/><EventID>" +
           std::to_string(event_id) + "</EventID><Level>" + std::to_string(level) +
           "</Level><TimeCreated SystemTime=\"" + when + "\"/><EventRecordID>" + std::to_string(record_id) +
           "</EventRecordID><Channel>" + XmlEscape(Utf16ToUtf8(channel)) + "</Channel><Computer>" +
           XmlEscape(host) + "</Computer></System></Event>";
}
// The value of one path for an entry.
EvtVariant ValueOf(const std::u16string& path, const Entry& entry, const char16_t* text_at) {
    // An unknown path gives a Null variant rather than a failure, so a render context may name
    // paths this code does not answer.
    EvtVariant value{};
    value.Type = EvtVarTypeNull;
    if (path == u"Event/System/Channel") {
        // The variant points into the caller's buffer at the spot where EvtRender copies the
        // channel after this returns; only the pointer is stored here.
        value.StringVal = text_at;
        value.Type = EvtVarTypeString;
    } else if (path == u"Event/System/EventID") {
        value.UInt16Val = entry.event_id;
        value.Type = EvtVarTypeUInt16;
    } else if (path == u"Event/System/Level") {
        value.ByteVal = entry.level;
        value.Type = EvtVarTypeByte;
    } else if (path == u"Event/System/EventRecordID") {
        value.UInt64Val = entry.record_id;
        value.Type = EvtVarTypeUInt64;
    }
    return value;
}

// A line cut short (a killed writer's) joined by the next writer's whole line, which did not end it
// first: the line ends in an entry, opened at one of its last few braces.
bool SwallowedEntry(const std::string& text) {
    // Looks back over at most 8 opening braces, parsing from each one to the end of the line; the
    // first tail that parses decides. For example, in {"event_id":1,"lev{"event_id":2} the last
    // brace gives an object with "event_id", so the answer is true.
    size_t at = text.size();
    for (int tries = 0; tries < 8 && at > 0; ++tries) {
        at = text.rfind('{', at - 1);
        // A brace at 0 would parse the whole line, which ParseEntry has already found not to be
        // JSON.
        if (at == std::string::npos || at == 0) return false;
        const auto tail = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), nullptr, false);
        // A tail that parses but is no object with "event_id" ends the search with false; earlier
        // braces are not tried.
        if (!tail.is_discarded()) return tail.is_object() && tail.contains("event_id");
    }
    return false;
}

}  // namespace

// Decodes UTF-8, turning each ill-formed sequence into U+FFFD. A stray continuation byte, or a
// lead byte of C0, C1 or F5 to FF, becomes one U+FFFD for that single byte.
std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i++]);
        size_t need = 0;
        char32_t code = lead;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3, code = lead & 0x07;
        } else if (lead >= 0x80) {
            code = 0xFFFD;
        }
        size_t got = 0;
        // Continuation bytes are taken only while they match 10xxxxxx, so a sequence cut short
        // gives U+FFFD and the byte that stopped it starts the next character.
        for (; got < need && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++got) {
            code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
        }
        // kLeast holds the smallest code point each length may encode, which rejects overlong
        // forms: E0 80 80 decodes to 0, below 0x800, so it becomes U+FFFD. Surrogates and values
        // above 0x10FFFF (F4 90 80 80 gives 0x110000) are refused the same way.
        static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (got < need || code < kLeast[need] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
        }
        // A code point above the BMP is split into a surrogate pair. For U+1F600: 0xF600 >> 10 =
        // 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// Encodes UTF-16 as UTF-8. A high surrogate followed by a low one is joined into one code point;
// any lone surrogate becomes U+FFFD, written as three bytes.
std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // ++i consumes the low half, so the loop does not visit it again.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// Every channel folder lies under this folder, and ChannelOf takes names relative to it.
fs::path EventLogFolder() { return SystemRoot() / "EventLog"; }

// The channel's folder, or nothing for a name that cannot be one (empty, absolute, a "." or ".."
// part, a NUL, a part longer than a file name may be).
std::optional<fs::path> ChannelFolder(const std::u16string& channel) {
    // The empty test also keeps name.front() below from running on an empty string. A NUL is
    // refused because it would cut the path short at the system call.
    if (channel.empty() || channel.find(u'\0') != std::u16string::npos) return std::nullopt;
    const std::string name = Utf16ToUtf8(channel);
    // A leading slash would make an absolute part that replaces the folder on /=. Both cases would
    // also fail the empty-part test below; here they are refused at once.
    if (name.front() == '/' || name.back() == '/') return std::nullopt;
    fs::path folder = EventLogFolder();
    size_t start = 0;
    // The test is <= so the part after the last slash is visited; then start becomes size + 1 and
    // the loop ends. "App/Ops" gives EventLogFolder()/App/Ops, while "a//b" has an empty part and
    // is refused.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        // The length is counted in UTF-8 bytes, not in characters, against the usual 255-byte
        // limit on a file name.
        if (part.empty() || part == "." || part == ".." || part.size() > 255) return std::nullopt;
        folder /= part;
        start = end + 1;
    }
    return folder;
}

std::u16string ChannelOf(const fs::path& folder) {
    // Reverses ChannelFolder. generic_string joins the parts with '/', matching the separator that
    // ChannelFolder splits on.
    return Utf8ToUtf16(folder.lexically_relative(EventLogFolder()).generic_string());
}

int64_t NowNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // If clock_gettime fails, the zeroed timespec gives 0.
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The entry a record's line holds; on failure the reason.
std::optional<Entry> ParseEntry(const std::string& text, const std::u16string& channel, uint64_t record_id,
                                int64_t created_ns, std::string& reason) {
    // The JSON reader ends at a NUL: what follows it would pass unseen.
    if (text.find('\0') != std::string::npos) {
        reason = "holds a NUL byte";
        return std::nullopt;
    }
    // With exceptions off, bad input gives a discarded value instead of a throw.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        // The reason tells a torn line, whose following entry is lost with it, apart from text
        // that is plainly bad.
        reason = SwallowedEntry(text) ? "is a line cut short that the next line's entry joined: that entry is lost"
                                      : "is not JSON";
        return std::nullopt;
    }
    if (!document.is_object()) {
        reason = "is not a JSON object";
        return std::nullopt;
    }
    Entry entry;
    entry.channel = channel;
    entry.record_id = record_id;
    const auto id = document.find("event_id");
    // A float such as 5.0 fails is_number_integer. The range test comes before the narrowing cast,
    // so 65536 is refused instead of becoming 0.
    if (id == document.end() || !id->is_number_integer() || id->get<int64_t>() < 0 ||
        id->get<int64_t>() > 0xFFFF) {
        reason = "has no \"event_id\" from 0 to 65535";
        return std::nullopt;
    }
    entry.event_id = static_cast<uint16_t>(id->get<int64_t>());
    // The level is optional, and Entry's default of 4 stays when it is absent; a level that is
    // present must be valid.
    if (const auto level = document.find("level"); level != document.end()) {
        if (!level->is_number_integer() || level->get<int64_t>() < 0 || level->get<int64_t>() > 0xFF) {
            reason = "has a \"level\" that is not a number from 0 to 255";
            return std::nullopt;
        }
        entry.level = static_cast<uint8_t>(level->get<int64_t>());
    }
    if (const auto xml = document.find("xml"); xml != document.end()) {
        if (!xml->is_string()) {
            reason = "has an \"xml\" that is not a text";
            return std::nullopt;
        }
        // A given "xml" is taken as it stands. It is not checked against event_id, level or
        // channel.
        entry.xml = Utf8ToUtf16(xml->get<std::string>());
    } else {
        entry.xml = Utf8ToUtf16(MakeEntryXml(channel, entry.event_id, entry.level, record_id, created_ns));
    }
    return entry;
}

}  // namespace event_log

using namespace event_log;

EvtHandle EvtCreateRenderContext(uint32_t value_paths_count, const char16_t* const* value_paths,
                                 uint32_t flags) {
    // Only values contexts are made; a count of zero or a missing array fails before anything is
    // allocated.
    if (flags != kEvtRenderContextValues || value_paths_count == 0 || value_paths == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    auto context = std::make_shared<RenderContext>();
    for (uint32_t i = 0; i < value_paths_count; ++i) {
        // A null path fails the whole call; the partly filled context is freed when its shared_ptr
        // goes out of scope and nothing is registered.
        if (value_paths[i] == nullptr) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
        // Each path is copied into the context, so the caller's strings need not outlive the call.
        context->paths.emplace_back(value_paths[i]);
    }
    return RegisterHandle(context);
}

// The flags choose one of three modes. Each mode sets *buffer_used before checking the size, so a
// call with size 0 reports the size needed and a second call fills the buffer.
bool EvtRender(EvtHandle context, EvtHandle fragment, uint32_t flags, uint32_t buffer_size, void* buffer,
               uint32_t* buffer_used, uint32_t* property_count) {
    // The buffer may be null only in such a sizing call.
    if (buffer_used == nullptr || property_count == nullptr || (buffer == nullptr && buffer_size > 0)) {
        return Fail(kErrorInvalidParameter);
    }
    if (flags == kEvtRenderBookmark) {
        const auto bookmark = Find<Bookmark>(fragment);
        if (!bookmark) return Fail(kErrorInvalidHandle);
        if (context != nullptr) return Fail(kErrorInvalidParameter);
        std::u16string text;
        {
            // BookmarkText reads the hub's state, so it runs under the hub's mutex; the text is
            // copied out and the mutex is released before any buffer work.
            std::lock_guard lock(TheHub().mutex);
            text = Utf8ToUtf16(BookmarkText(*bookmark).dump());
        }
        // The size counts the terminating NUL: 10 UTF-16 units need 22 bytes.
        const size_t needed = (text.size() + 1) * sizeof(char16_t);
        *buffer_used = static_cast<uint32_t>(needed);
        *property_count = 0;
        if (buffer_size < needed) return Fail(kErrorInsufficientBuffer);
        std::memcpy(buffer, text.c_str(), needed);
        return true;
    }
    const auto event = Find<EventObject>(fragment);
    if (!event) return Fail(kErrorInvalidHandle);
    const Entry& entry = event->entry;

    if (flags == kEvtRenderEventXml) {
        if (context != nullptr) return Fail(kErrorInvalidParameter);
        const size_t needed = (entry.xml.size() + 1) * sizeof(char16_t);
        *buffer_used = static_cast<uint32_t>(needed);
        *property_count = 0;
        if (buffer_size < needed) return Fail(kErrorInsufficientBuffer);
        std::memcpy(buffer, entry.xml.c_str(), needed);
        return true;
    }
    if (flags != kEvtRenderEventValues) return Fail(kErrorInvalidParameter);
    const auto render = Find<RenderContext>(context);
    if (!render) return Fail(kErrorInvalidHandle);

    // The buffer holds one EvtVariant per path, in path order, followed by the channel texts.
    // Paths {Channel, EventID} with channel "App" need 2 * sizeof(EvtVariant) + 4 * 2 bytes.
    const size_t variants = render->paths.size() * sizeof(EvtVariant);
    size_t needed = variants;
    for (const auto& path : render->paths) {
        // Each Channel path gets its own copy of the text, so a path listed twice is counted
        // twice.
        if (path == u"Event/System/Channel") needed += (entry.channel.size() + 1) * sizeof(char16_t);
    }
    *buffer_used = static_cast<uint32_t>(needed);
    *property_count = static_cast<uint32_t>(render->paths.size());
    if (buffer_size < needed) return Fail(kErrorInsufficientBuffer);

    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t text_offset = variants;
    // text_at is worked out for every path, but text_offset moves on only when a string was
    // stored, so the texts lie packed in path order.
    for (size_t i = 0; i < render->paths.size(); ++i) {
        auto* text_at = reinterpret_cast<char16_t*>(bytes + text_offset);
        const EvtVariant value = ValueOf(render->paths[i], entry, text_at);
        if (value.Type == EvtVarTypeString) {
            const size_t text_bytes = (entry.channel.size() + 1) * sizeof(char16_t);
            std::memcpy(bytes + text_offset, entry.channel.c_str(), text_bytes);
            text_offset += text_bytes;
        }
        std::memcpy(bytes + i * sizeof(EvtVariant), &value, sizeof(value));
    }
    return true;
}

std::optional<fs::path> RaiseEventLogCommand(const std::vector<std::string>& words, std::string* error) {
    // The lambda stores the reason only when the caller passed a place for it.
    auto refuse = [&](const std::string& reason) -> std::optional<fs::path> {
        if (error) *error = reason;
        return std::nullopt;
    };
    // "append" joins the words from the third on with single spaces, rebuilding a JSON entry that
    // the command line split apart: {"event_id": 7} comes back from two words. "append" with fewer
    // than 3 words falls through to the usage text.
    if (words.size() >= 3 && words[0] == "append") {
        std::string json;
        for (size_t i = 2; i < words.size(); ++i) json += (i > 2 ? " " : "") + words[i];
        return AppendEventLogEntry(Utf8ToUtf16(words[1]), json, error);
    }
    if (words.empty() || words[0] != "raise" || words.size() < 3 || words.size() > 4) {
        return refuse("usage: raise <channel> <event id> [<level>], or append <channel> <JSON entry>");
    }
    auto number = [](const std::string& text, unsigned long max) -> std::optional<unsigned long> {
        // Digits only, at most 5 of them, so stoul cannot overflow and there is no sign or space.
        // "70000" passes this test but fails the max check; "007" is taken as 7.
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        const unsigned long value = std::stoul(text);
        return value <= max ? std::optional(value) : std::nullopt;
    };
    const auto id = number(words[2], 0xFFFF);
    if (!id) return refuse("event id is not a number from 0 to 65535: " + words[2]);
    // The level defaults to 4, as in Entry; it is replaced only when a fourth word is given.
    std::optional<unsigned long> level = 4;
    if (words.size() == 4 && !(level = number(words[3], 0xFF))) {
        return refuse("level is not a number from 0 to 255: " + words[3]);
    }
    const auto file =
        WriteEventLogEntry(Utf8ToUtf16(words[1]), static_cast<uint16_t>(*id), static_cast<uint8_t>(*level));
    if (!file) {
        // The write's last error picks the message, so a bad channel name and a held lock each get
        // their own words.
        const uint32_t code = GetLastError();
        return refuse(code == kErrorEvtChannelNotFound ? "not a channel name: " + words[1]
                      : code == kErrorLockViolation ? "the channel's lock is held by another process"
                                                    : "cannot write the entry: " + std::to_string(code));
    }
    return file;
}

}  // namespace zelko::platform
