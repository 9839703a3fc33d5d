// The simulated event-log source: channel folders under the system root, journaled through one
// inotify instance and handed on by one thread for all the subscriptions of the process (the "event
// log thread" their callbacks run on), so that many subscriptions cost no more threads or descriptors
// than one, and opening one costs the entries written since its position, not a read of its folder.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/diagnostics.h"
#include "platform/event_log.h"
#include "platform/file_replace.h"
#include "platform/linux/taken_files.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/thread_name.h"

namespace zelko::platform {

namespace fs = std::filesystem;

// Larger entry files are refused: an entry is one record, not a log.
constexpr uintmax_t kMaxEntryFileBytes = 1 << 20;

struct EvtObject {
    virtual ~EvtObject() = default;
};

namespace {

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
        for (; got < need && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++got) {
            code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (got < need || code < kLeast[need] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
        }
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

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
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

thread_local std::string t_extended_status;

fs::path EventLogFolder() { return SystemRoot() / "EventLog"; }

// The channel's folder, or nothing for a name that cannot be one (empty, absolute, a "." or ".."
// part, a NUL, a part longer than a file name may be).
std::optional<fs::path> ChannelFolder(const std::u16string& channel) {
    if (channel.empty() || channel.find(u'\0') != std::u16string::npos) return std::nullopt;
    const std::string name = Utf16ToUtf8(channel);
    if (name.front() == '/' || name.back() == '/') return std::nullopt;
    fs::path folder = EventLogFolder();
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > 255) return std::nullopt;
        folder /= part;
        start = end + 1;
    }
    return folder;
}

struct Entry {
    std::u16string channel;
    uint16_t event_id = 0;
    uint8_t level = 4;
    uint64_t record_id = 0;
    std::u16string xml;
};

bool IsEntryName(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

int64_t NowNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string MakeEntryXml(const std::u16string& channel, uint16_t event_id, uint8_t level, uint64_t record_id,
                         int64_t created_ns) {
    const std::time_t seconds = static_cast<std::time_t>(created_ns / 1'000'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &utc);
    char when[48];
    std::snprintf(when, sizeof(when), "%s.%07lldZ", date,
                  static_cast<long long>(created_ns % 1'000'000'000 / 100));
    char host[256] = "localhost";
    ::gethostname(host, sizeof(host) - 1);
    return "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System>"
           "<Provider Name=\"zelko-simulated-event-log\"/><EventID>" +
           std::to_string(event_id) + "</EventID><Level>" + std::to_string(level) +
           "</Level><TimeCreated SystemTime=\"" + when + "\"/><EventRecordID>" + std::to_string(record_id) +
           "</EventRecordID><Channel>" + XmlEscape(Utf16ToUtf8(channel)) + "</Channel><Computer>" +
           XmlEscape(host) + "</Computer></System></Event>";
}

// The entry an entry file's text holds; on failure the reason.
std::optional<Entry> ParseEntry(const std::string& text, const std::u16string& channel, uint64_t record_id,
                                int64_t created_ns, std::string& reason) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        reason = "is not JSON";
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
    if (id == document.end() || !id->is_number_integer() || id->get<int64_t>() < 0 ||
        id->get<int64_t>() > 0xFFFF) {
        reason = "has no \"event_id\" from 0 to 65535";
        return std::nullopt;
    }
    entry.event_id = static_cast<uint16_t>(id->get<int64_t>());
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
        entry.xml = Utf8ToUtf16(xml->get<std::string>());
    } else {
        entry.xml = Utf8ToUtf16(MakeEntryXml(channel, entry.event_id, entry.level, record_id, created_ns));
    }
    return entry;
}

struct EventObject : EvtObject {
    Entry entry;
};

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

int64_t NsOf(const statx_timestamp& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// An entry file as it is now: which file, when its inode last changed and what it holds.
struct FileNow {
    FileKey key;
    int64_t changed_ns = 0;
    Content content;
    std::string text;  // at most one byte past the limit
};

FileKey KeyOf(const struct statx& status) {
    return {makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
            (status.stx_mask & STATX_BTIME) ? NsOf(status.stx_btime) : 0};
}

// An open watched folder: it follows the folder wherever it is renamed, so that what was seen or
// taken in it is read from it and not from the name it had then.
struct Folder {
    int fd = -1;
    explicit Folder(int fd) : fd(fd) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() { ::close(fd); }
};
using FolderRef = std::shared_ptr<const Folder>;

// Reads the entry file `name` of a folder whole; false when it is not there or not a regular file,
// with the reason set when it is there but cannot be read.
bool ReadEntryFile(const Folder& folder, const std::string& name, FileNow& now, std::string& reason) {
    const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status) != 0 ||
        !S_ISREG(status.stx_mode)) {
        ::close(fd);
        return false;
    }
    now.key = KeyOf(status);
    now.changed_ns = NsOf(status.stx_ctime);
    // One byte more than the limit: a larger file is told by its size alone.
    now.text.assign(static_cast<size_t>(std::min<uint64_t>(status.stx_size, kMaxEntryFileBytes)) + 1, '\0');
    size_t got = 0;
    ssize_t count = 0;
    while (got < now.text.size() && ((count = ::read(fd, now.text.data() + got, now.text.size() - got)) > 0 ||
                                     (count < 0 && errno == EINTR))) {
        if (count > 0) got += static_cast<size_t>(count);
    }
    if (count < 0) reason = std::string("cannot be read: ") + std::strerror(errno);
    ::close(fd);
    now.text.resize(got);
    now.content = {std::max<uint64_t>(got, status.stx_size), std::hash<std::string_view>()(now.text)};
    return true;
}

// One completed entry file the log took, numbered as the system's log numbers its records. Only this
// is kept: the entry's bytes are read from its file when it is handed on.
struct Record {
    uint64_t number = 0;  // within its channel, from 1
    uint64_t order = 0;   // among the records of every channel
    FolderRef folder;     // the folder it was taken in, wherever that is now
    std::string name;
    FileKey key;
    Content content;
    int64_t taken_ns = 0;  // when the log took it: the entry's creation time
};

enum class Read { kEntry, kFailure, kGone, kMissing };

// Reads the entry of a record from the file it names in the folder it was taken in, as long as that
// file still holds what the record took: another file there now, or other content, is kGone, since
// what was written since has a record of its own once it is complete; no file there is kMissing.
// `folder` is the path the record's folder had, for the failure's text.
Read ReadRecord(const fs::path& folder, const std::u16string& channel, const Record& record,
                std::optional<Entry>& entry, std::string& failure) {
    const fs::path file = folder / record.name;
    FileNow now;
    std::string reason;
    if (!ReadEntryFile(*record.folder, record.name, now, reason)) return Read::kMissing;
    if (reason.empty() && (now.key != record.key || now.content != record.content)) return Read::kGone;
    if (reason.empty() && now.content.size > kMaxEntryFileBytes)
        reason = "is larger than " + std::to_string(kMaxEntryFileBytes) + " bytes";
    if (reason.empty()) {
        entry = ParseEntry(now.text, channel, record.number, record.taken_ns, reason);
        if (entry) return Read::kEntry;
    }
    failure = "event-log entry " + file.string() + " " + reason;
    return Read::kFailure;
}

// What the journal remembers of a file is a 64-bit digest of its identity and one of its content.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
uint64_t DigestOf(const FileKey& key) {
    return Mix(Mix(Mix(key.inode) ^ static_cast<uint64_t>(key.born_ns)) ^ key.device);
}
uint64_t DigestOf(const Content& content) { return Mix(content.hash ^ Mix(content.size)); }

// Entry files whose content is remembered per folder; past it the oldest are forgotten.
constexpr size_t kMaxRemembered = 1 << 17;
std::atomic<size_t> g_remembered{kMaxRemembered};

// The log of one folder in this process: every entry file completed in it since it was first
// watched, in the order the watch saw them, each under its record number. Records are kept only while
// a bookmark or an open subscription may still hand them on.
struct Journal {
    std::u16string channel;  // empty for the log's root, which only holds channel folders
    fs::path folder;
    int wd = -1;
    FolderRef dir;  // the watched folder, while it is watched: its events name files in it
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
    int64_t watched_ns = 0;                   // wall-clock time when the watch began
    int64_t offset_ns = 0;                    // the wall clock less the boot clock then
    int64_t lowest_offset_ns = 0;             // ... and the lowest since
    std::pair<uint64_t, uint64_t> folder_id;  // the watched folder's device and inode
    uint64_t forced_floor = 0;  // records below it were dropped before every position passed them
    uint64_t missing = 0;       // records whose file was gone when handed on, not yet reported
    uint64_t reported_dropped = 0;  // the drops below it were reported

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
std::atomic<size_t> g_lagging{kMaxJournalRecords};

// ---- What was taken, across starts of the process ----------------------------------------------------

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out.push_back(kDigits[group >> 18]);
        out.push_back(kDigits[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[group & 63] : '=');
    }
    return out;
}

// The bytes of a Base64 text; nothing when it is not one.
std::optional<std::string> FromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int value = -1;
            if (c >= 'A' && c <= 'Z') value = c - 'A';
            if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
            if (c >= '0' && c <= '9') value = c - '0' + 52;
            if (c == '+') value = 62;
            if (c == '/') value = 63;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                value = 0;
                ++padding;
            } else if (value < 0 || padding > 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<uint32_t>(value);
        }
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

// A file of what was taken larger than this is not read: it holds at most the bound's worth of files
// for each channel folder.
constexpr uintmax_t kMaxTakenFileBytes = uintmax_t{64} << 20;
// Each file remembered is kept as its identity's digest, its content's and its change time.
constexpr size_t kTakenBytes = 24;

using TakenByChannel = std::map<std::u16string, std::vector<TakenFiles::Known>>;

// What earlier starts of the process took, per channel, from `file`: none when there is no file, and
// none, said with the file's name, when it is damaged.
TakenByChannel ReadTakenFile(const fs::path& file) {
    if (file.empty()) return {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return {};
    const auto damaged = [&](const std::string& why) {
        ReportDiagnostic("Event log: " + file.string() + " " + why +
                         "; which entries earlier starts took is not known");
        return TakenByChannel();
    };
    if (fd < 0) return damaged(std::string("cannot be read: ") + std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) == 0 && static_cast<uintmax_t>(status.st_size) > kMaxTakenFileBytes) {
        ::close(fd);
        return damaged("is larger than " + std::to_string(kMaxTakenFileBytes) + " bytes");
    }
    // One byte more than the size: a file that grew meanwhile is told by that.
    std::string text(static_cast<size_t>(std::max<off_t>(status.st_size, 0)) + 1, '\0');
    size_t got = 0;
    ssize_t count = 0;
    while (got < text.size() &&
           ((count = ::read(fd, text.data() + got, text.size() - got)) > 0 || (count < 0 && errno == EINTR))) {
        if (count > 0) got += static_cast<size_t>(count);
    }
    const int error = errno;
    ::close(fd);
    if (count < 0) return damaged(std::string("cannot be read: ") + std::strerror(error));
    if (got == text.size()) return damaged("grew while it was read");
    text.resize(got);
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) return damaged("is not JSON");
    const auto channels = document.is_object() ? document.find("taken") : document.end();
    if (!document.is_object() || channels == document.end() || !channels->is_object())
        return damaged("has no \"taken\" object");
    TakenByChannel taken;
    for (const auto& [name, value] : channels->items()) {
        const std::u16string channel = Utf8ToUtf16(name);
        const auto bytes = value.is_string() ? FromBase64(value.get_ref<const std::string&>()) : std::nullopt;
        if (!ChannelFolder(channel) || !bytes || bytes->size() % kTakenBytes != 0)
            return damaged("has a channel \"" + name + "\" that is not a name and a list of files");
        auto& files = taken[channel];
        for (size_t at = 0; at < bytes->size(); at += kTakenBytes) {
            TakenFiles::Known known;
            std::memcpy(&known.key, bytes->data() + at, 8);
            std::memcpy(&known.content, bytes->data() + at + 8, 8);
            std::memcpy(&known.changed_ns, bytes->data() + at + 16, 8);
            if (known.key != 0) files.push_back(known);
        }
    }
    return taken;
}

// What the journals took, to be written outside the hub's mutex.
struct TakenSnapshot {
    fs::path file;
    uint64_t sequence = 0;  // later snapshots have larger ones
    std::vector<std::pair<std::string, std::string>> channels;
};

void WriteTakenFile(const TakenSnapshot& snapshot) {
    if (snapshot.file.empty()) return;
    static std::mutex mutex;
    static uint64_t written = 0;
    std::lock_guard lock(mutex);
    // A snapshot older than the one written last is not written over it.
    if (snapshot.sequence <= written) return;
    written = snapshot.sequence;
    nlohmann::json channels = nlohmann::json::object();
    for (const auto& [channel, bytes] : snapshot.channels) channels[channel] = Base64(bytes);
    std::error_code ec;
    fs::create_directories(snapshot.file.parent_path(), ec);
    if (ReplaceFileContent(snapshot.file, nlohmann::json{{"taken", channels}}.dump()) != FileReplace::Ok)
        ReportDiagnostic("Event log: cannot write " + snapshot.file.string() + ": " + std::strerror(errno));
}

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
const std::string& ProcessToken() {
    static const std::string token = [] {
        std::random_device random;
        char text[24];
        std::snprintf(text, sizeof(text), "%08x%08x", random(), random());
        return std::string(text);
    }();
    return token;
}

// No record number goes past this: positions stay exact in any JSON reader.
constexpr uint64_t kLargestRecordNumber = uint64_t{1} << 53;

struct RenderContext : EvtObject {
    std::vector<std::u16string> paths;
};

// One Select or Suppress of a query.
struct QueryPart {
    std::u16string channel;
    std::set<uint32_t> ids;  // empty: any id
    bool suppress = false;

    bool Matches(const Entry& entry) const {
        return entry.channel == channel && (ids.empty() || ids.count(entry.event_id) > 0);
    }
};

std::set<uint32_t> EventIdsOf(const std::string& xpath) {
    static const std::regex kEventId(R"(EventID\s*=\s*(\d{1,5})(?!\d))");
    std::set<uint32_t> ids;
    for (auto it = std::sregex_iterator(xpath.begin(), xpath.end(), kEventId); it != std::sregex_iterator();
         ++it) {
        ids.insert(static_cast<uint32_t>(std::stoul((*it)[1].str())));
    }
    return ids;
}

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

// The parts of a query; nothing for a query that selects nothing.
std::optional<std::vector<QueryPart>> ParseQuery(const char16_t* channel_path, const char16_t* query) {
    const std::string text = query ? Utf16ToUtf8(query) : std::string();
    const std::u16string channel = channel_path ? std::u16string(channel_path) : std::u16string();
    std::vector<QueryPart> parts;
    if (text.find("<QueryList") != std::string::npos) {
        static const std::regex kElement(
            R"re(<(Select|Suppress)\s+Path\s*=\s*("([^"]*)"|'([^']*)')\s*>([\s\S]*?)</\1\s*>)re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kElement); it != std::sregex_iterator();
             ++it) {
            const auto& match = *it;
            QueryPart part;
            part.suppress = match[1].str() == "Suppress";
            part.channel = Utf8ToUtf16(XmlUnescape(match[3].matched ? match[3].str() : match[4].str()));
            part.ids = EventIdsOf(match[5].str());
            parts.push_back(std::move(part));
        }
    } else if (!text.empty() && !channel.empty()) {
        parts.push_back({channel, EventIdsOf(text), false});
    }
    if (std::none_of(parts.begin(), parts.end(), [](const QueryPart& p) { return !p.suppress; })) {
        return std::nullopt;
    }
    return parts;
}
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
    bool rescanning = false;   // a rescan reads the folders without the hub's mutex
    bool rescan_due = false;   // one was cut short as its reader stopped
    bool stop_rescan = false;  // the one under way is to stop, as its reader does
    // What earlier starts took, read when the log starts, for the channels not journaled yet.
    fs::path taken_file;
    TakenByChannel restored;
    uint64_t taken_changes = 0;  // counts what the journals took or forgot ...
    uint64_t saved_changes = 0;  // ... and how far of it was written
    std::chrono::steady_clock::time_point saved_at = std::chrono::steady_clock::now();

    ~Log() {
        if (inotify_fd >= 0) ::close(inotify_fd);
    }
    std::string Name() const { return ProcessToken() + "/" + std::to_string(generation); }
};

// Everything above is guarded by the hub's mutex.
struct Hub {
    std::mutex mutex;
    std::condition_variable delivered;
    std::condition_variable rescanned;  // a rescan that let the mutex go is done
    std::weak_ptr<Log> log;
    uint64_t generations = 0;
    fs::path taken_file;        // where what was taken is kept across starts; none when empty
    uint64_t taken_snapshots = 0;
};
Hub& TheHub() {
    static auto* hub = new Hub;  // outlives every loop thread
    return *hub;
}

// Sets the last error and the extended status for a failed inotify call.
void FailWatch(int error, const std::string& what) {
    std::string cause;
    if (error == EMFILE) {
        cause =
            "the user's limit of inotify instances (fs.inotify.max_user_instances) or the process's "
            "limit of open files is reached";
    } else if (error == ENOSPC) {
        cause = "the user's limit of inotify watches is reached (fs.inotify.max_user_watches)";
    } else if (error == ENFILE) {
        cause = "the system's limit of open files is reached";
    } else {
        cause = std::strerror(error);
    }
    t_extended_status = "cannot watch the event log: " + what + ": " + cause;
    SetLastError(error == ENOSPC ? kErrorTooManyOpenFiles : ErrorFromErrno(error));
}

// The log, started when none runs; null with the last error set when it cannot be.
std::shared_ptr<Log> StartLog(Hub& hub) {
    if (auto log = hub.log.lock()) return log;
    auto log = std::make_shared<Log>();
    log->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (log->inotify_fd < 0) {
        FailWatch(errno, "no inotify instance");
        return nullptr;
    }
    log->generation = ++hub.generations;
    log->taken_file = hub.taken_file;
    log->restored = ReadTakenFile(log->taken_file);
    hub.log = log;
    return log;
}

// A deleted folder's own events come only once nothing holds it open, and its journal does: its
// parent's IN_DELETE tells it is gone.
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// Channel folders nest ("A/Operational"); deeper than this is not a channel.
constexpr int kDeepestChannel = 16;

// The wall clock that file times are taken from less the boot clock: it moves only when the wall
// clock is stepped (or slewed).
int64_t ClockOffsetNs() { return NowNs(CLOCK_REALTIME) - NowNs(CLOCK_BOOTTIME); }

void LoseFolder(Log& log, Journal& journal);

// The folder's journal, watched from now on; null with errno's value in `error` when it cannot be.
Journal* WatchFolder(Log& log, const fs::path& folder, const std::u16string& channel, int& error) {
    auto& journal = log.journals[folder];
    if (journal.wd >= 0) return &journal;
    // The watch is put on the folder opened, so that the two are one folder whatever is renamed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FolderRef dir = fd >= 0 ? std::make_shared<const Folder>(fd) : nullptr;
    // The same folder gives the same descriptor: one watch however many subscriptions share it.
    const int wd =
        dir ? ::inotify_add_watch(log.inotify_fd, ("/proc/self/fd/" + std::to_string(fd)).c_str(), kWatchMask)
            : -1;
    if (wd < 0) {
        error = errno;
        if (journal.folder.empty()) log.journals.erase(folder);
        return nullptr;
    }
    if (journal.folder.empty()) {
        journal.folder = folder;
        journal.channel = channel;
        if (const auto restored = log.restored.find(channel); restored != log.restored.end()) {
            for (const auto& known : restored->second)
                journal.taken.Remember(known.key, known.content, known.changed_ns, 0);
            log.restored.erase(restored);
        }
        journal.watched_ns = NowNs(CLOCK_REALTIME_COARSE);  // the clock file times are taken from
        journal.offset_ns = journal.lowest_offset_ns = ClockOffsetNs();
    }
    if (journal.lost) {
        journal.lost = false;
        if (!journal.channel.empty())
            ReportDiagnostic("Event log channel folder " + folder.string() + " is watched again");
    }
    // A folder renamed here from another journal's name has its watch still: that one lost its folder
    // (and journals it again if one is back there by now).
    Journal* moved = nullptr;
    if (const auto other = log.by_watch.find(wd); other != log.by_watch.end() && other->second != &journal) {
        moved = other->second;
        moved->wd = -1;
    }
    struct stat status {};
    if (::fstat(dir->fd, &status) == 0) journal.folder_id = {status.st_dev, status.st_ino};
    journal.dir = std::move(dir);
    journal.wd = wd;
    log.by_watch[wd] = &journal;
    if (moved) LoseFolder(log, *moved);
    return &journal;
}

// Remembers what the journal took of a file, forgetting the oldest past the bound.
void Remember(Log& log, Journal& journal, const FileNow& now, uint64_t number) {
    ++log.taken_changes;
    journal.taken.Remember(DigestOf(now.key), DigestOf(now.content), now.changed_ns, number);
}

// Takes an entry file completed under `name`, read as `now`, unless its content is what the journal
// took of it already (a touch, a change of mode, a rename within the folder, an open and close with
// nothing written). One found by a scan rather than by its completion is taken only once it reads
// whole: its writer's close completes it.
void TakeRead(Log& log, Journal& journal, const std::string& name, const FileNow& now, const std::string& reason,
              bool scanned) {
    TakenFiles::Known* known = journal.taken.Find(DigestOf(now.key));
    if (reason.empty() && known != nullptr && known->content == DigestOf(now.content)) {
        // Renamed within the folder: a record not yet handed on reads it under its new name.
        if (Record* record = journal.At(known->number); record && record->key == now.key)
            record->name = name;
        // Remembered anew when its inode changed (a touch, a rename): the bound forgets files in
        // the order of their change times, by which a rescan tells the forgotten ones.
        if (known->changed_ns != now.changed_ns) Remember(log, journal, now, known->number);
        return;
    }
    if (scanned && (!reason.empty() || !nlohmann::json::accept(now.text))) return;
    // One that could not be read is handed on as a failure, and taken again once it can be.
    if (reason.empty()) Remember(log, journal, now, journal.next);
    journal.records.push_back(
        {journal.next++, ++log.order, journal.dir, name, now.key, now.content, NowNs(CLOCK_REALTIME)});
}

void TakeFile(Log& log, Journal& journal, const std::string& name, bool scanned) {
    if (!journal.dir) return;
    FileNow now;
    std::string reason;
    if (ReadEntryFile(*journal.dir, name, now, reason)) TakeRead(log, journal, name, now, reason, scanned);
}

// An entry file a listing found: when its inode last changed, its name and which file it is.
struct Listed {
    int64_t changed_ns = 0;
    std::string name;
    uint64_t key = 0;
    bool operator<(const Listed& other) const {
        return std::tie(changed_ns, name) < std::tie(other.changed_ns, other.name);
    }
};

// The entry files in a folder changed from `since` on, oldest first.
std::vector<Listed> ListEntryFiles(const Folder& folder, int64_t since) {
    std::vector<Listed> found;
    const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) ::close(fd);
        return found;
    }
    while (const dirent* item = ::readdir(listing)) {
        const std::string name = item->d_name;
        struct statx status {};
        if (!IsEntryName(name) ||
            ::statx(::dirfd(listing), name.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &status) != 0 ||
            !S_ISREG(status.stx_mode))
            continue;
        const int64_t changed = NsOf(status.stx_ctime);
        if (changed >= since) found.push_back({changed, name, DigestOf(KeyOf(status))});
    }
    ::closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
}

// Drops what was taken and has not changed since: it is not read again.
void DropUnchanged(const Journal& journal, std::vector<Listed>& found) {
    std::erase_if(found, [&](const Listed& listed) {
        const TakenFiles::Known* known = journal.taken.Find(listed.key);
        return known != nullptr ? known->changed_ns == listed.changed_ns
                                : journal.Forgot(listed.key, listed.changed_ns);
    });
}

std::vector<Listed> EntryFilesIn(const Journal& journal, int64_t since) {
    if (!journal.dir) return {};
    std::vector<Listed> found = ListEntryFiles(*journal.dir, since);
    DropUnchanged(journal, found);
    return found;
}

std::u16string ChannelOf(const fs::path& folder) {
    return Utf8ToUtf16(folder.lexically_relative(EventLogFolder()).generic_string());
}

// Journals a folder and the folders under it. A folder made since the log watched its parent is
// new: the entries already in it are taken. An old one's entries are not, and it is listed only when
// it has subfolders (its link count says so where the file system counts them).
void Walk(Log& log, const fs::path& folder, bool fresh) {
    const fs::path relative = folder.lexically_relative(EventLogFolder());
    if (std::distance(relative.begin(), relative.end()) > kDeepestChannel) return;
    const bool root = relative == ".";
    int error = 0;
    Journal* journal = WatchFolder(log, folder, root ? std::u16string() : ChannelOf(folder), error);
    if (journal == nullptr) return;  // a channel whose watch fails says so when it is subscribed
    journal->tree = true;
    if (fresh && !root) {
        journal->fresh = true;
        for (const Listed& listed : EntryFilesIn(*journal, INT64_MIN)) TakeFile(log, *journal, listed.name, true);
    }
    struct stat status {};
    if (!fresh && ::stat(folder.c_str(), &status) == 0 && status.st_nlink == 2) return;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        if (item.is_directory(ec) && !item.is_symlink(ec)) Walk(log, item.path(), fresh);
    }
}

// A folder's watch ended: it was deleted, or renamed away (the watch would follow it). Journaled
// again at once when a folder is back under its name, else when one is made there.
void LoseFolder(Log& log, Journal& journal) {
    if (journal.wd >= 0) {
        ::inotify_rm_watch(log.inotify_fd, journal.wd);
        log.by_watch.erase(journal.wd);
    }
    journal.wd = -1;
    journal.dir.reset();
    journal.lost = true;
    if (!journal.channel.empty())
        ReportDiagnostic("Event log channel folder " + journal.folder.string() +
                         " is gone; it is watched again when it is back");
    std::error_code ec;
    if (fs::is_directory(journal.folder, ec)) Walk(log, journal.folder, true);
}

// Tests: events read while set are dropped, as a full kernel queue drops them; the next read after
// it is cleared finds the overflow mark.
std::atomic<bool> g_dropping{false};
std::atomic<bool> g_dropped{false};

// Tests: run once by each rescan while it reads the channel folders.
std::function<void()> g_rescan_step;

// Files a rescan reads at a time between the takings, which hold the hub's mutex.
constexpr size_t kRescanBatch = 256;

// The kernel dropped events: every channel folder is listed, and what completed in it and was not
// taken is, each once, known by its identity and not by its time. With `lock` (the hub's mutex, held)
// the folders are listed and their files read without it, so that delivery goes on meanwhile; no
// other reader of the watch takes events until the rescan is done, as they came after its gap.
void Rescan(Log& log, std::unique_lock<std::mutex>* lock) {
    log.rescan_due = false;
    size_t taken = 0, folders = 0;
    std::vector<fs::path> unwatched;
    struct Target {
        Journal* journal;
        FolderRef dir;
        int64_t from;
    };
    std::vector<Target> targets;
    for (auto& [folder, journal] : log.journals) {
        if (journal.wd < 0) continue;
        if (journal.tree) {
            // Subfolders made while the events were lost.
            std::error_code ec;
            for (const auto& item : fs::directory_iterator(folder, ec)) {
                const auto known = log.journals.find(item.path());
                if (item.is_directory(ec) && !item.is_symlink(ec) &&
                    (known == log.journals.end() || known->second.wd < 0))
                    unwatched.push_back(item.path());
            }
        }
        if (journal.channel.empty() || !journal.dir) continue;
        ++folders;
        targets.push_back({&journal, journal.dir, journal.ScanFrom()});
    }
    // Runs `step` without the hub's mutex when the rescan may let it go.
    const auto unlocked = [&](const auto& step) {
        if (lock) lock->unlock();
        step();
        if (lock) lock->lock();
    };
    log.rescanning = lock != nullptr;
    if (g_rescan_step) unlocked([step = g_rescan_step] { step(); });
    for (const Target& target : targets) {
        std::vector<Listed> found;
        unlocked([&] { found = ListEntryFiles(*target.dir, target.from); });
        // A journal whose folder went meanwhile: what is in the folder now is walked anew.
        if (target.journal->dir != target.dir || (lock && log.stop_rescan)) continue;
        DropUnchanged(*target.journal, found);
        for (size_t first = 0; first < found.size() && !(lock && log.stop_rescan); first += kRescanBatch) {
            const size_t end = std::min(found.size(), first + kRescanBatch);
            std::vector<std::tuple<bool, FileNow, std::string>> read(end - first);
            unlocked([&] {
                for (size_t i = first; i < end; ++i) {
                    auto& [there, now, reason] = read[i - first];
                    there = ReadEntryFile(*target.dir, found[i].name, now, reason);
                }
            });
            if (target.journal->dir != target.dir) break;
            const uint64_t before = target.journal->next;
            for (size_t i = first; i < end; ++i) {
                const auto& [there, now, reason] = read[i - first];
                if (there) TakeRead(log, *target.journal, found[i].name, now, reason, true);
            }
            taken += target.journal->next - before;
            // Handed on while the rescan goes on.
            if (target.journal->next != before && log.loop) log.loop->Wake();
        }
    }
    log.rescanning = false;
    TheHub().rescanned.notify_all();
    if (std::exchange(log.stop_rescan, false) && lock) {
        // Its reader stopped: the next reader of the watch rescans.
        log.rescan_due = true;
        return;
    }
    for (const auto& folder : unwatched) {
        const uint64_t order = log.order;
        Walk(log, folder, true);
        taken += log.order - order;
    }
    ReportDiagnostic("Event log: the kernel's queue of file events overflowed; a rescan of " +
                     std::to_string(folders) + " channel folders took " + std::to_string(taken) + " entries");
}

// Drops the records nothing can hand on any more; caller holds the hub's mutex.
void Prune(Log& log);

// What the journals took now, oldest first in each; caller holds the hub's mutex.
TakenSnapshot SnapshotTaken(Hub& hub, Log& log) {
    TakenSnapshot snapshot{log.taken_file, ++hub.taken_snapshots, {}};
    log.saved_changes = log.taken_changes;
    log.saved_at = std::chrono::steady_clock::now();
    if (snapshot.file.empty()) return snapshot;
    for (const auto& [folder, journal] : log.journals) {
        if (journal.channel.empty() || journal.taken.size() == 0) continue;
        std::string bytes;
        bytes.reserve(journal.taken.size() * kTakenBytes);
        journal.taken.ForEach([&](const TakenFiles::Known& known) {
            char item[kTakenBytes];
            std::memcpy(item, &known.key, 8);
            std::memcpy(item + 8, &known.content, 8);
            std::memcpy(item + 16, &known.changed_ns, 8);
            bytes.append(item, kTakenBytes);
        });
        snapshot.channels.emplace_back(Utf16ToUtf8(journal.channel), std::move(bytes));
    }
    return snapshot;
}

// What is taken is written at most this often while entries come.
constexpr auto kTakenWriteEvery = std::chrono::seconds(10);

// Takes one event the watch saw.
void TakeEvent(Log& log, const inotify_event& event) {
    const auto watched = log.by_watch.find(event.wd);
    if (watched == log.by_watch.end()) return;
    Journal& journal = *watched->second;
    if (event.mask & IN_IGNORED) {
        log.by_watch.erase(watched);
        journal.wd = -1;
        LoseFolder(log, journal);
        return;
    }
    if (event.mask & IN_MOVE_SELF) {
        // Moved to where a journal of the new name watches it already, or away.
        struct stat status {};
        if (::stat(journal.folder.c_str(), &status) != 0 ||
            std::pair<uint64_t, uint64_t>(status.st_dev, status.st_ino) != journal.folder_id)
            LoseFolder(log, journal);
        return;
    }
    if (event.len == 0) return;
    const std::string name = event.name;
    if (event.mask & IN_ISDIR) {
        if (journal.tree && (event.mask & (IN_CREATE | IN_MOVED_TO))) Walk(log, journal.folder / name, true);
        if (event.mask & IN_DELETE) {
            const auto child = log.journals.find(journal.folder / name);
            struct stat status {};
            if (child != log.journals.end() && child->second.wd >= 0 &&
                (::stat(child->second.folder.c_str(), &status) != 0 ||
                 std::pair<uint64_t, uint64_t>(status.st_dev, status.st_ino) != child->second.folder_id))
                LoseFolder(log, child->second);
        }
        return;
    }
    if (journal.channel.empty() || !(event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) || !IsEntryName(name))
        return;
    TakeFile(log, journal, name, false);
}

// Takes what the watch saw until now, or one buffer of it when `once` (the mutex is not held long
// while writers keep the queue full); caller holds the hub's mutex, in `lock` when a rescan may let
// it go. Nothing while a rescan is under way: what the watch saw since comes after it.
void Drain(Log& log, std::unique_lock<std::mutex>* lock = nullptr, bool once = false) {
    if (log.rescanning) return;
    if (log.rescan_due) Rescan(log, lock);
    alignas(inotify_event) char buffer[32 * 1024];
    const uint64_t order = log.order;
    const int64_t clock_offset = ClockOffsetNs();
    for (auto& [folder, journal] : log.journals)
        journal.lowest_offset_ns = std::min(journal.lowest_offset_ns, clock_offset);
    int queued = 0;
    if (::ioctl(log.inotify_fd, FIONREAD, &queued) != 0) queued = 0;
    for (ssize_t read = 0; read < queued || read == 0;) {
        if (!g_dropping && g_dropped.exchange(false)) Rescan(log, lock);
        const ssize_t length = ::read(log.inotify_fd, buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;
        read += length;
        if (once) queued = 0;
        if (g_dropping) {
            g_dropped = true;
            continue;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // What follows the mark came after the gap: the rescan goes first.
            if (event->mask & IN_Q_OVERFLOW) {
                Rescan(log, lock);
            } else {
                TakeEvent(log, *event);
            }
        }
    }
    Prune(log);
    // Taken here on another thread than the loop's, whose watch will not wake it for them.
    if (log.order != order && log.loop) log.loop->Wake();
}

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
        return std::any_of(follows_.begin(), follows_.end(), [&](const Follow& f) { return f.journal == &journal; });
    }

    // The first record of the journal it may still hand on; caller holds the hub's mutex.
    uint64_t Needs(const Journal& journal) const {
        for (const auto& follow : follows_) {
            if (follow.journal == &journal) return follow.next;
        }
        return journal.next;
    }

    // Hands one entry (or the failure to read it) to the callback when the query selects it.
    void Deliver(const std::optional<Entry>& entry, const std::string& failure) {
        if (!entry) {
            t_extended_status = failure;
            callback_(EvtSubscribeActionError, context_,
                      reinterpret_cast<EvtHandle>(static_cast<uintptr_t>(kErrorInvalidData)));
            return;
        }
        bool selected = false;
        for (const auto& part : parts_) {
            if (!part.Matches(*entry)) continue;
            if (part.suppress) return;
            selected = true;
        }
        if (!selected) return;
        auto event = std::make_shared<EventObject>();
        event->entry = *entry;
        EvtHandle handle = Register(event);
        callback_(EvtSubscribeActionDeliver, context_, handle);
        Unregister(handle);
    }

    static EvtHandle Register(std::shared_ptr<EvtObject> object);
    static std::shared_ptr<EvtObject> Unregister(EvtHandle handle);

    bool open = false;  // under the hub's mutex

  private:
    // Moves the subscription and its bookmark past a record; caller holds the hub's mutex.
    void Passed(const Journal& journal, uint64_t number) {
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

void Prune(Log& log) {
    std::erase_if(log.bookmarks, [](const auto& bookmark) { return bookmark.expired(); });
    std::vector<std::shared_ptr<Bookmark>> bookmarks;
    for (const auto& weak : log.bookmarks) {
        if (auto bookmark = weak.lock()) bookmarks.push_back(std::move(bookmark));
    }
    for (auto& [folder, journal] : log.journals) {
        if (journal.records.empty()) continue;
        uint64_t needed = journal.next;
        for (const auto& subscription : log.subscriptions)
            needed = std::min(needed, subscription->Needs(journal));
        for (const auto& bookmark : bookmarks) needed = std::min(needed, bookmark->Position(journal));
        while (!journal.records.empty() &&
               (journal.records.front().number < needed || journal.records.size() > g_lagging.load())) {
            if (journal.records.front().number >= needed)
                journal.forced_floor = journal.records.front().number + 1;
            journal.records.pop_front();
        }
    }
}

// Drops the journals of folders that are gone, with nothing left to hand on and no subscription or
// bookmark at their channel: a channel folder renamed and deleted again and again leaves none
// behind. Caller holds the hub's mutex.
void EraseGone(Log& log) {
    if (log.rescanning) return;
    std::vector<std::shared_ptr<Bookmark>> bookmarks;
    for (const auto& weak : log.bookmarks) {
        if (auto bookmark = weak.lock()) bookmarks.push_back(std::move(bookmark));
    }
    std::erase_if(log.journals, [&](const auto& item) {
        const Journal& journal = item.second;
        return journal.wd < 0 && !journal.channel.empty() && journal.records.empty() && journal.missing == 0 &&
               &journal != log.handing &&
               std::none_of(log.subscriptions.begin(), log.subscriptions.end(),
                            [&](const auto& subscription) { return subscription->Follows(journal); }) &&
               std::none_of(bookmarks.begin(), bookmarks.end(),
                            [&](const auto& bookmark) { return bookmark->next.count(journal.channel) != 0; });
    });
}

// Journals every channel folder of the log, once per log: a channel folder made, deleted or renamed
// away is seen by the watch on its parent.
void WalkRoot(Log& log) {
    const fs::path root = EventLogFolder();
    if (!log.walked.insert(root).second) return;
    std::error_code ec;
    fs::create_directories(root, ec);
    Walk(log, root, false);
}

// Whether the records from `position` on were dropped before it was taken up, as it lagged too far;
// said once for the channel, however many positions lagged there.
bool ReportDropped(Journal& journal, uint64_t position, const char* whose) {
    const uint64_t lost = std::min(journal.forced_floor, journal.Floor());
    if (position >= lost) return false;
    if (lost > journal.reported_dropped) {
        ReportDiagnostic("Event log channel " + Utf16ToUtf8(journal.channel) + ": " +
                         std::to_string(lost - std::max(position, journal.reported_dropped)) +
                         " entries were dropped before " + whose + " took them: it lagged more than " +
                         std::to_string(g_lagging.load()) + " entries behind");
        journal.reported_dropped = lost;
    }
    return true;
}

// Says how many entries of each channel were gone from their folder when they were to be handed
// on; caller holds the hub's mutex.
void ReportMissing(Log& log) {
    for (auto& [folder, journal] : log.journals) {
        if (journal.missing == 0) continue;
        ReportDiagnostic("Event log channel " + Utf16ToUtf8(journal.channel) + ": " +
                         std::to_string(journal.missing) + " entries of " + folder.string() +
                         " were lost: deleted or moved out of their folder before they were handed on");
        journal.missing = 0;
    }
}

bool Subscription::FollowChannels(Log& log, std::vector<Follow>& follows) const {
    WalkRoot(log);
    for (const auto& part : parts_) {
        if (part.suppress) continue;
        const auto folder = ChannelFolder(part.channel);
        if (!folder) {
            SetLastError(kErrorEvtChannelNotFound);
            t_extended_status = "not a channel name: " + Utf16ToUtf8(part.channel);
            return false;
        }
        std::error_code ec;
        fs::create_directories(*folder, ec);
        int error = ec ? ec.value() : ENOTDIR;
        Journal* journal =
            fs::is_directory(*folder) ? WatchFolder(log, *folder, part.channel, error) : nullptr;
        if (journal == nullptr) {
            FailWatch(error, folder->string());
            return false;
        }
        if (std::none_of(follows.begin(), follows.end(),
                         [&](const Follow& f) { return f.journal == journal; }))
            follows.push_back({journal, journal->next});
    }
    return true;
}

// Stops the reader of a loop whose delivery thread could not start; caller holds the hub's mutex.
// The reader is handed back to be joined once that mutex is released: it may be waiting for it.
std::thread StopUnstarted(Loop& loop, int error) {
    FailWatch(error, "no thread");
    loop.Stop();
    return std::move(loop.reader);
}

bool Subscription::Open(const std::shared_ptr<Subscription>& subscription) {
    auto& hub = TheHub();
    std::unique_lock lock(hub.mutex);
    const std::shared_ptr<Log> log = StartLog(hub);
    if (!log) return false;
    std::vector<Follow> follows;
    if (!subscription->FollowChannels(*log, follows)) return false;
    Drain(*log);
    if (!log->loop) {
        auto loop = std::make_shared<Loop>();
        loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        loop->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->wake_fd < 0 || loop->stop_fd < 0) {
            FailWatch(errno, "no eventfd");
            return false;
        }
        std::thread unstarted;
        try {
            loop->reader = std::thread([log, loop] { ReadWatch(log, loop); });
            loop->thread = std::thread([log, loop] { Run(log, loop); });
            loop->thread_id = loop->thread.get_id();
        } catch (const std::system_error& e) {
            unstarted = StopUnstarted(*loop, e.code().value());
        } catch (const std::bad_alloc&) {
            unstarted = StopUnstarted(*loop, ENOMEM);
        }
        if (!loop->thread.joinable()) {
            lock.unlock();
            if (unstarted.joinable()) unstarted.join();
            return false;
        }
        log->loop = loop;
    }
    const auto& bookmark = subscription->bookmark_;
    if (bookmark) {
        // Goes on where the bookmark stands, and from now on the bookmark follows these channels only.
        for (auto& follow : follows) {
            follow.next = std::min(bookmark->Position(*follow.journal), follow.journal->next);
            if (ReportDropped(*follow.journal, follow.next, "a bookmark"))
                follow.next = std::max(follow.next, follow.journal->Floor());
        }
        bookmark->bound = true;
        bookmark->next.clear();
        for (const auto& follow : follows) bookmark->next[follow.journal->channel] = follow.next;
    }
    subscription->follows_ = std::move(follows);
    subscription->log_ = log;
    subscription->open = true;
    log->subscriptions.push_back(subscription);
    log->loop->Wake();
    return true;
}

bool Subscription::DeliverPending(Log& log, Loop& loop) {
    auto& hub = TheHub();
    for (;;) {
        std::vector<std::shared_ptr<Subscription>> group;
        Journal* journal = nullptr;
        Record record;
        fs::path folder;
        std::u16string channel;
        {
            std::lock_guard lock(hub.mutex);
            if (loop.stop) return false;
            const Record* first = nullptr;
            for (const auto& subscription : log.subscriptions) {
                for (auto& follow : subscription->follows_) {
                    if (ReportDropped(*follow.journal, follow.next, "a subscription"))
                        subscription->Passed(*follow.journal, follow.journal->Floor() - 1);
                    const Record* next = follow.journal->At(std::max(follow.next, follow.journal->Floor()));
                    if (next == nullptr || (first != nullptr && next->order > first->order)) continue;
                    if (next != first) group.clear();
                    first = next;
                    journal = follow.journal;
                    group.push_back(subscription);
                }
            }
            if (first == nullptr) {
                ReportMissing(log);
                return true;
            }
            record = *first;
            folder = journal->folder;
            channel = journal->channel;
            log.handing = journal;
        }
        // Not erased while it is handed on from, though its subscriptions close meanwhile.
        struct Handed {
            Log& log;
            ~Handed() {
                std::lock_guard lock(TheHub().mutex);
                log.handing = nullptr;
            }
        } handed{log};
        std::optional<Entry> entry;
        std::string failure;
        Read read = ReadRecord(folder, channel, record, entry, failure);
        while (read == Read::kMissing) {
            {
                std::lock_guard lock(hub.mutex);
                if (loop.stop) return false;
                // Renamed within its folder since: the watch has it under its new name.
                Drain(log);
                const Record* now = journal->At(record.number);
                if (now == nullptr) break;  // no subscription needs it any more
                if (now->name == record.name) {
                    // Deleted, or moved out of its folder, before it could be handed on.
                    ++journal->missing;
                    journal->taken.Forget(DigestOf(record.key));
                    ++log.taken_changes;
                    break;
                }
                record.name = now->name;
            }
            read = ReadRecord(folder, channel, record, entry, failure);
        }
        for (const auto& subscription : group) {
            {
                std::lock_guard lock(hub.mutex);
                if (loop.stop) return false;
                if (!subscription->open) continue;
                loop.delivering = subscription.get();
            }
            if (read == Read::kEntry || read == Read::kFailure) subscription->Deliver(entry, failure);
            std::lock_guard lock(hub.mutex);
            subscription->Passed(*journal, record.number);
            loop.delivering = nullptr;
            hub.delivered.notify_all();
        }
    }
}

void Subscription::ReadWatch(const std::shared_ptr<Log>& log, const std::shared_ptr<Loop>& loop) {
    SetCurrentThreadName("zelko-eventlog-w");
    auto& hub = TheHub();
    for (;;) {
        pollfd fds[2] = {{loop->stop_fd, POLLIN, 0}, {log->inotify_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) return;
        std::unique_lock lock(hub.mutex);
        if (loop->stop) return;
        // Another reader's rescan: the queue waits for it.
        hub.rescanned.wait(lock, [&] { return !log->rescanning || loop->stop; });
        if (loop->stop) return;
        Drain(*log, &lock, true);
        EraseGone(*log);
    }
}

void Subscription::Close() {
    auto& hub = TheHub();
    std::shared_ptr<Loop> stopped;
    std::shared_ptr<Log> log;
    TakenSnapshot snapshot;
    {
        std::unique_lock lock(hub.mutex);
        if (!open) return;
        open = false;
        log = std::move(log_);
        std::erase_if(log->subscriptions, [this](const auto& s) { return s.get() == this; });
        const std::shared_ptr<Loop> loop = log->loop;
        if (loop && std::this_thread::get_id() != loop->thread_id)
            hub.delivered.wait(lock, [&] { return loop->delivering != this; });
        Prune(*log);
        EraseGone(*log);
        if (log->subscriptions.empty() && log->loop) {
            log->loop->Stop();
            // Its reader may be in a rescan: that stops, and the next reader does it again.
            log->stop_rescan = log->rescanning;
            hub.rescanned.notify_all();
            stopped = std::move(log->loop);
            snapshot = SnapshotTaken(hub, *log);
        }
    }
    WriteTakenFile(snapshot);
    if (!stopped) return;
    if (stopped->reader.joinable()) stopped->reader.join();
    if (!stopped->thread.joinable()) return;
    if (stopped->thread_id == std::this_thread::get_id()) {
        stopped->thread.detach();  // it holds the loop and ends after this callback
    } else {
        stopped->thread.join();
    }
}

void Subscription::Run(const std::shared_ptr<Log>& log, const std::shared_ptr<Loop>& loop) {
    SetCurrentThreadName("zelko-eventlog");
    auto& hub = TheHub();
    for (;;) {
        if (!DeliverPending(*log, *loop)) return;
        // What was taken since it was last written is written once the burst has settled a while.
        int wait_ms = -1;
        TakenSnapshot snapshot;
        {
            std::lock_guard lock(hub.mutex);
            if (!log->taken_file.empty() && log->taken_changes != log->saved_changes) {
                const auto due = log->saved_at + kTakenWriteEvery - std::chrono::steady_clock::now();
                if (due <= std::chrono::steady_clock::duration::zero()) {
                    snapshot = SnapshotTaken(hub, *log);
                } else {
                    wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count());
                }
            }
        }
        WriteTakenFile(snapshot);
        pollfd fds[1] = {{loop->wake_fd, POLLIN, 0}};
        if (::poll(fds, 1, wait_ms) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(loop->wake_fd, &count, sizeof(count));
        }
    }
}

// A bookmark's text: the log it belongs to, and its positions.
nlohmann::json BookmarkText(const Bookmark& bookmark) {
    nlohmann::json next = nlohmann::json::object();
    for (const auto& [channel, number] : bookmark.next) next[Utf16ToUtf8(channel)] = number;
    return {{"log", bookmark.log->Name()}, {"next", next}, {"bound", bookmark.bound}};
}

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

// Every open handle, so that a stale or foreign handle is refused instead of followed.
struct Handles {
    std::mutex mutex;
    std::unordered_map<EvtObject*, std::shared_ptr<EvtObject>> objects;
    size_t subscriptions = 0;
};
Handles& AllHandles() {
    static auto* handles = new Handles;  // outlives every subscription thread
    return *handles;
}

EvtHandle Subscription::Register(std::shared_ptr<EvtObject> object) {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    EvtHandle handle = object.get();
    if (dynamic_cast<Subscription*>(handle)) ++handles.subscriptions;
    handles.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<EvtObject> Subscription::Unregister(EvtHandle handle) {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    const auto it = handles.objects.find(handle);
    if (it == handles.objects.end()) return nullptr;
    auto object = std::move(it->second);
    handles.objects.erase(it);
    if (dynamic_cast<Subscription*>(object.get())) --handles.subscriptions;
    return object;
}

template <typename T>
std::shared_ptr<T> Find(EvtHandle handle) {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    const auto it = handles.objects.find(handle);
    return it == handles.objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// The value of one path for an entry.
EvtVariant ValueOf(const std::u16string& path, const Entry& entry, const char16_t* text_at) {
    EvtVariant value{};
    value.Type = EvtVarTypeNull;
    if (path == u"Event/System/Channel") {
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

}  // namespace

EvtHandle EvtSubscribe(EvtHandle session, void* signal_event, const char16_t* channel_path,
                       const char16_t* query, EvtHandle bookmark, void* context,
                       EvtSubscribeCallback callback, uint32_t flags) {
    t_extended_status.clear();
    std::shared_ptr<Bookmark> after;
    if (flags == kEvtSubscribeStartAfterBookmark) {
        after = Find<Bookmark>(bookmark);
        if (!after) {
            SetLastError(bookmark == nullptr ? kErrorInvalidParameter : kErrorInvalidHandle);
            return nullptr;
        }
    }
    if (session != nullptr || signal_event != nullptr || (!after && bookmark != nullptr) ||
        (flags != kEvtSubscribeToFutureEvents && flags != kEvtSubscribeStartAfterBookmark)) {
        SetLastError(kErrorNotSupported);
        return nullptr;
    }
    if (callback == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    auto parts = ParseQuery(channel_path, query);
    if (!parts) {
        SetLastError(kErrorEvtInvalidQuery);
        return nullptr;
    }
    auto subscription =
        std::make_shared<Subscription>(std::move(*parts), context, callback, std::move(after));
    if (!Subscription::Open(subscription)) return nullptr;
    return Subscription::Register(subscription);
}

EvtHandle EvtCreateRenderContext(uint32_t value_paths_count, const char16_t* const* value_paths,
                                 uint32_t flags) {
    if (flags != kEvtRenderContextValues || value_paths_count == 0 || value_paths == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    auto context = std::make_shared<RenderContext>();
    for (uint32_t i = 0; i < value_paths_count; ++i) {
        if (value_paths[i] == nullptr) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
        context->paths.emplace_back(value_paths[i]);
    }
    return Subscription::Register(context);
}

bool EvtRender(EvtHandle context, EvtHandle fragment, uint32_t flags, uint32_t buffer_size, void* buffer,
               uint32_t* buffer_used, uint32_t* property_count) {
    if (buffer_used == nullptr || property_count == nullptr || (buffer == nullptr && buffer_size > 0)) {
        return Fail(kErrorInvalidParameter);
    }
    if (flags == kEvtRenderBookmark) {
        const auto bookmark = Find<Bookmark>(fragment);
        if (!bookmark) return Fail(kErrorInvalidHandle);
        if (context != nullptr) return Fail(kErrorInvalidParameter);
        std::u16string text;
        {
            std::lock_guard lock(TheHub().mutex);
            text = Utf8ToUtf16(BookmarkText(*bookmark).dump());
        }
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

    const size_t variants = render->paths.size() * sizeof(EvtVariant);
    size_t needed = variants;
    for (const auto& path : render->paths) {
        if (path == u"Event/System/Channel") needed += (entry.channel.size() + 1) * sizeof(char16_t);
    }
    *buffer_used = static_cast<uint32_t>(needed);
    *property_count = static_cast<uint32_t>(render->paths.size());
    if (buffer_size < needed) return Fail(kErrorInsufficientBuffer);

    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t text_offset = variants;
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
        auto log = StartLog(hub);
        if (!log) return nullptr;
        // At the end of every channel now: every channel folder is journaled from here on, so what is
        // written into any of them is kept for the bookmark.
        WalkRoot(*log);
        Drain(*log);
        for (const auto& [folder, journal] : log->journals) {
            if (!journal.channel.empty()) bookmark->next[journal.channel] = journal.next;
        }
        bookmark->log = log;
        if (bookmark_text != nullptr && !ReadBookmarkText(text, *log, *bookmark)) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
        log->bookmarks.push_back(bookmark);
    }
    return Subscription::Register(bookmark);
}

bool EvtClose(EvtHandle object) {
    auto closed = Subscription::Unregister(object);
    if (!closed) return Fail(kErrorInvalidHandle);
    if (auto* subscription = dynamic_cast<Subscription*>(closed.get())) subscription->Close();
    return true;
}

std::string EvtGetExtendedStatus() { return t_extended_status; }

std::optional<fs::path> WriteEventLogEntry(const std::u16string& channel, uint16_t event_id, uint8_t level,
                                           const std::optional<std::string>& xml) {
    const auto folder = ChannelFolder(channel);
    if (!folder) {
        SetLastError(kErrorEvtChannelNotFound);
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) {
        SetLastError(ErrorFromErrno(ec.value()));
        return std::nullopt;
    }
    nlohmann::json document = {{"event_id", event_id}, {"level", level}};
    if (xml) document["xml"] = *xml;
    // Unique within the folder: time, process and a counter of this process.
    static std::atomic<uint64_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const fs::path file =
        *folder /
        ("entry-" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json");
    if (ReplaceFileContent(file, document.dump()) != FileReplace::Ok) {
        SetLastError(ErrorFromErrno(errno));
        return std::nullopt;
    }
    return file;
}

std::optional<fs::path> RaiseEventLogCommand(const std::vector<std::string>& words, std::string* error) {
    auto refuse = [&](const std::string& reason) -> std::optional<fs::path> {
        if (error) *error = reason;
        return std::nullopt;
    };
    if (words.empty() || words[0] != "raise" || words.size() < 3 || words.size() > 4) {
        return refuse("usage: raise <channel> <event id> [<level>]");
    }
    auto number = [](const std::string& text, unsigned long max) -> std::optional<unsigned long> {
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        const unsigned long value = std::stoul(text);
        return value <= max ? std::optional(value) : std::nullopt;
    };
    const auto id = number(words[2], 0xFFFF);
    if (!id) return refuse("event id is not a number from 0 to 65535: " + words[2]);
    std::optional<unsigned long> level = 4;
    if (words.size() == 4 && !(level = number(words[3], 0xFF))) {
        return refuse("level is not a number from 0 to 255: " + words[3]);
    }
    const auto file =
        WriteEventLogEntry(Utf8ToUtf16(words[1]), static_cast<uint16_t>(*id), static_cast<uint8_t>(*level));
    if (!file) {
        const uint32_t code = GetLastError();
        return refuse(code == kErrorEvtChannelNotFound ? "not a channel name: " + words[1]
                                                       : "cannot write the entry: " + std::to_string(code));
    }
    return file;
}

void DropEventLogWatchEvents(bool dropping) {
    auto& hub = TheHub();
    std::unique_lock lock(hub.mutex);
    if (dropping) {
        g_dropping = g_dropped = true;
        return;
    }
    // What is still queued is lost as well, and the mark is read at once.
    g_dropping = false;
    if (auto log = hub.log.lock()) {
        alignas(inotify_event) char buffer[32 * 1024];
        while (::read(log->inotify_fd, buffer, sizeof(buffer)) > 0) {
        }
        hub.rescanned.wait(lock, [&] { return !log->rescanning; });
        Drain(*log, &lock);
    }
}

void SetEventLogTakenFile(const fs::path& file) {
    auto& hub = TheHub();
    std::lock_guard lock(hub.mutex);
    hub.taken_file = file;
}

void SetEventLogBounds(size_t remembered, size_t lagging) {
    g_remembered = remembered > 0 ? remembered : kMaxRemembered;
    g_lagging = lagging > 0 ? lagging : kMaxJournalRecords;
}

void SetEventLogRescanStep(std::function<void()> step) {
    std::lock_guard lock(TheHub().mutex);
    g_rescan_step = std::move(step);
}

size_t OpenEventLogSubscriptions() {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    return handles.subscriptions;
}

}  // namespace zelko::platform
