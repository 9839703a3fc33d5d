// A channel on disk: a folder of segment files, each named by the number of its first record and
// holding one record a line. Appends take the channel's lock shared; the writer whose line passes the
// segment's size takes it alone to begin the next segment, so the number it counts is every line
// written by then. A reader reads under the shared lock too, so a line it reads in the newest segment
// was there when a later count was made: a line can only be late (past the next segment's first number)
// when its writer did not lock, and such a line is counted and said, never handed on with a number the
// next segment holds.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

constexpr uint64_t kSegmentBytes = uint64_t{1} << 20;
constexpr uint64_t kRetentionBytes = uint64_t{64} << 20;
std::atomic<uint64_t> g_segment_bytes{kSegmentBytes};
std::atomic<uint64_t> g_retention_bytes{kRetentionBytes};

// A batch is what one pass hands on before it looks at the other channels again.
constexpr size_t kBatchLines = 512;
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

constexpr char kIdFile[] = "log-id";
constexpr char kLockFile[] = "lock";

std::string SegmentName(uint64_t first) {
    char name[32];
    std::snprintf(name, sizeof(name), "%020llu.log", static_cast<unsigned long long>(first));
    return name;
}

std::optional<uint64_t> SegmentFirst(std::string_view name) {
    if (name.size() != 24 || name.substr(20) != ".log") return std::nullopt;
    uint64_t first = 0;
    for (char c : name.substr(0, 20)) {
        if (c < '0' || c > '9') return std::nullopt;
        first = first * 10 + static_cast<uint64_t>(c - '0');
    }
    if (first == 0 || first > kLargestRecordNumber) return std::nullopt;
    return first;
}

// The first numbers of the folder's segments, oldest first.
std::vector<uint64_t> ListSegments(const fs::path& folder) {
    std::vector<uint64_t> firsts;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return firsts;
    while (const dirent* item = ::readdir(dir)) {
        if (const auto first = SegmentFirst(item->d_name)) firsts.push_back(*first);
    }
    ::closedir(dir);
    std::sort(firsts.begin(), firsts.end());
    return firsts;
}

// The channel's lock, held while the object lives; none when its file cannot be made (a read-only
// folder), and then reading goes on without it.
class ChannelLock {
  public:
    ChannelLock(const fs::path& folder, int operation) {
        fd_ = ::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) Take(operation);
    }
    ~ChannelLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;
    bool held() const { return fd_ >= 0; }
    // Shared to alone is not atomic: whoever holds it alone next must look again.
    void Alone() {
        if (fd_ >= 0 && !alone_) Take(LOCK_EX);
    }

  private:
    void Take(int operation) {
        while (::flock(fd_, operation) != 0 && errno == EINTR) {
        }
        alone_ = operation == LOCK_EX;
    }
    int fd_ = -1;
    bool alone_ = false;
};

struct Counted {
    uint64_t lines = 0;
    uint64_t end = 0;  // after the last whole line
    uint64_t size = 0;
};
Counted CountLines(int fd, uint64_t limit = UINT64_MAX) {
    Counted counted;
    char buffer[1 << 16];
    for (;;) {
        const uint64_t want = std::min<uint64_t>(sizeof(buffer), limit - counted.size);
        const ssize_t got = want == 0 ? 0 : ::pread(fd, buffer, want, static_cast<off_t>(counted.size));
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') continue;
            ++counted.lines;
            counted.end = counted.size + static_cast<uint64_t>(i) + 1;
        }
        counted.size += static_cast<uint64_t>(got);
    }
    return counted;
}

bool WriteAll(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool EndsCut(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0 || status.st_size == 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

uint64_t SizeOf(const fs::path& file) {
    struct stat status{};
    return ::stat(file.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Begins the segment after `first` when it still is the newest and has passed the size, and removes the
// oldest past the retention; the lock is taken alone.
void TurnSegment(const fs::path& folder, ChannelLock& lock, uint64_t first) {
    lock.Alone();
    const auto firsts = ListSegments(folder);
    if (firsts.empty() || firsts.back() != first) return;
    const int fd = ::open((folder / SegmentName(first)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    Counted counted = CountLines(fd);
    // A cut line ends here: it is a (damaged) record of this segment, not the start of the next.
    if (counted.size >= g_segment_bytes.load() && counted.end < counted.size && WriteAll(fd, "\n")) {
        ++counted.lines;
    }
    ::close(fd);
    if (counted.size < g_segment_bytes.load()) return;
    const int next = ::open((folder / SegmentName(first + counted.lines)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (next < 0) return;
    ::close(next);
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    uint64_t total = 0;
    for (const uint64_t one : firsts) {
        sizes.emplace_back(one, SizeOf(folder / SegmentName(one)));
        total += sizes.back().second;
    }
    // The new segment is empty and stays; the one just passed stays too, so a reader is never left
    // with nothing but a new segment's first number.
    for (size_t i = 0; i + 1 < sizes.size() && total > g_retention_bytes.load(); ++i) {
        if (::unlink((folder / SegmentName(sizes[i].first)).c_str()) == 0) total -= sizes[i].second;
    }
}

int64_t NanosOf(const statx_timestamp& time) { return time.tv_sec * 1'000'000'000 + time.tv_nsec; }

std::string RandomId() {
    std::random_device random;
    char text[24];
    std::snprintf(text, sizeof(text), "%08x%08x", random(), random());
    return text;
}

std::string ReadId(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[65];
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    std::string id(text, got > 0 ? static_cast<size_t>(got) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Lines of one segment after `p`, into the batch, up to `bound` (the next segment's first number, or
// none for the newest). False when the segment's end was reached.
bool ReadSegment(const fs::path& path, int fd, uint64_t bound, Position& p, Batch& batch, uint64_t& bytes) {
    char buffer[1 << 16];
    std::string line;
    bool too_long = false;
    uint64_t at = p.offset;
    auto take = [&](uint64_t after, std::string damage) {
        if (p.record < bound) {
            Line taken{p.record, p.record - p.segment + 1, path, p, std::move(line), std::move(damage)};
            if (too_long) taken.damage = "is longer than " + std::to_string(kMaxLineBytes) + " bytes";
            batch.lines.push_back(std::move(taken));
            ++p.record;
        } else {
            ++batch.late;
            batch.late_segment = path;
        }
        bytes += after - p.offset;
        p.offset = after;
        line.clear();
        too_long = false;
    };
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(at));
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() <= kMaxLineBytes) {
                    line.push_back(buffer[i]);
                } else {
                    too_long = true;
                }
                continue;
            }
            take(at + static_cast<uint64_t>(i) + 1, {});
            if (batch.lines.size() >= kBatchLines || bytes >= kBatchBytes) return true;
            if (p.skip_at != 0 && p.record >= p.skip_at) return true;
        }
        at += static_cast<uint64_t>(got);
    }
    // A segment that is no longer the newest gets no more lines from a writer that locks: what it
    // ends in is a line cut short.
    if (bound != UINT64_MAX && at > p.offset) take(at, "is cut short");
    return false;
}

// Retention removes the oldest segments, only while the folder holds more than it keeps: a segment
// gone with an older one left, or from a folder far below the retention, was removed otherwise.
bool RetentionMayHaveRemoved(const fs::path& folder, const std::vector<uint64_t>& firsts,
                             std::vector<uint64_t>::const_iterator next) {
    if (next != firsts.begin()) return false;
    uint64_t total = g_segment_bytes.load() + kMaxLineBytes;
    for (const uint64_t first : firsts) total += SizeOf(folder / SegmentName(first));
    return total > g_retention_bytes.load();
}

}  // namespace

void OpenSegment::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    first = 0;
}

nlohmann::json PositionJson(const Position& p) {
    nlohmann::json json = {{"log", p.log}, {"segment", p.segment}, {"offset", p.offset}, {"record", p.record}};
    if (p.skip_at != 0) {
        json["skip"] = {{"at", p.skip_at}, {"segment", p.skip_segment}, {"offset", p.skip_offset},
                        {"record", p.skip_to}};
    }
    return json;
}

std::optional<Position> PositionOf(const nlohmann::json& json) {
    auto number = [](const nlohmann::json& object, const char* key, uint64_t least) -> std::optional<uint64_t> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
        const uint64_t value = it->get<uint64_t>();
        if (value < least || value > kLargestRecordNumber) return std::nullopt;
        return value;
    };
    if (!json.is_object() || json.size() > 5) return std::nullopt;
    const auto log = json.find("log");
    const auto segment = number(json, "segment", 1), offset = number(json, "offset", 0),
               record = number(json, "record", 1);
    if (log == json.end() || !log->is_string() || log->get_ref<const std::string&>().size() > 64 || !segment ||
        !offset || !record || *record < *segment) {
        return std::nullopt;
    }
    Position p{log->get<std::string>(), *segment, *offset, *record};
    if (const auto skip = json.find("skip"); skip != json.end()) {
        if (!skip->is_object()) return std::nullopt;
        const auto at = number(*skip, "at", 1), to_segment = number(*skip, "segment", 1),
                   to_offset = number(*skip, "offset", 0), to = number(*skip, "record", 1);
        if (!at || !to_segment || !to_offset || !to || *to < *at) return std::nullopt;
        p.skip_at = *at, p.skip_segment = *to_segment, p.skip_offset = *to_offset, p.skip_to = *to;
    } else if (json.size() == 5) {
        return std::nullopt;
    }
    return p;
}

std::string LogIdOf(const fs::path& folder) {
    const fs::path file = folder / kIdFile;
    if (std::string id = ReadId(file); !id.empty()) return id;
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    // Written aside and linked in, so a reader never sees it half written and two makers agree.
    static std::atomic<uint64_t> counter{0};
    const fs::path aside =
        folder / (std::string(kIdFile) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    const bool written = WriteAll(fd, RandomId() + "\n");
    ::close(fd);
    if (written) (void)::link(aside.c_str(), file.c_str());
    ::unlink(aside.c_str());
    return ReadId(file);
}

Position EndOf(const fs::path& folder, const std::string& log) {
    const auto firsts = ListSegments(folder);
    Position end = StartOf(log);
    if (firsts.empty()) return end;
    const int fd = ::open((folder / SegmentName(firsts.back())).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return end;
    const Counted counted = CountLines(fd);
    ::close(fd);
    end.segment = firsts.back();
    end.offset = counted.end;
    end.record = end.segment + counted.lines;
    return end;
}

Batch ReadAfter(const fs::path& folder, OpenSegment& open, const Position& from) {
    Batch batch;
    batch.end = from;
    Position& p = batch.end;
    ChannelLock lock(folder, LOCK_SH);
    auto firsts = ListSegments(folder);
    uint64_t bytes = 0;
    for (int turn = 0; turn < 64 && batch.lines.size() < kBatchLines && bytes < kBatchBytes; ++turn) {
        if (p.skip_at != 0 && p.record >= p.skip_at) {
            p = Position{p.log, p.skip_segment, p.skip_offset, p.skip_to};
            continue;
        }
        const auto here = std::lower_bound(firsts.begin(), firsts.end(), p.segment);
        if (here == firsts.end() || *here != p.segment) {
            // Gone past the retention (the position's records with it), or not begun yet.
            if (here == firsts.end()) break;
            (RetentionMayHaveRemoved(folder, firsts, here) ? batch.missed : batch.removed) +=
                *here > p.record ? *here - p.record : 0;
            p = Position{p.log, *here, 0, std::max(p.record, *here), p.skip_at, p.skip_segment, p.skip_offset,
                         p.skip_to};
            continue;
        }
        const fs::path path = folder / SegmentName(p.segment);
        if (open.fd < 0 || open.first != p.segment) {
            open.Close();
            open.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (open.fd < 0) {
                firsts = ListSegments(folder);
                continue;
            }
            open.first = p.segment;
        }
        const uint64_t bound = here + 1 == firsts.end() ? UINT64_MAX : *(here + 1);
        if (ReadSegment(path, open.fd, bound, p, batch, bytes)) {
            if (p.skip_at != 0 && p.record >= p.skip_at) continue;
            break;
        }
        if (bound == UINT64_MAX) break;
        // Lines cut out of a segment: retention removes whole segments.
        batch.removed += bound > p.record ? bound - p.record : 0;
        p = Position{p.log, bound, 0, bound, p.skip_at, p.skip_segment, p.skip_offset, p.skip_to};
    }
    return batch;
}

std::map<std::u16string, Glimpse> GlimpseEveryChannel() {
    std::map<std::u16string, Glimpse> seen;
    // Each folder opened from its parent's descriptor: no path is looked up from the root again.
    struct Folder {
        int fd;
        std::string name;  // the channel's, from the log's folder
        int depth;
    };
    std::vector<Folder> folders;
    if (const int root = ::open(EventLogFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); root >= 0) {
        folders.push_back({root, {}, 0});
    }
    while (!folders.empty()) {
        Folder folder = std::move(folders.back());
        folders.pop_back();
        DIR* dir = ::fdopendir(folder.fd);
        if (dir == nullptr) {
            ::close(folder.fd);
            continue;
        }
        Glimpse glimpse;
        bool id = false;
        while (const dirent* item = ::readdir(dir)) {
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            if (item->d_type == DT_DIR && folder.depth < 8) {
                const int fd = ::openat(folder.fd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    folders.push_back({fd, folder.name.empty() ? std::string(name) : folder.name + "/" + item->d_name,
                                       folder.depth + 1});
                }
            }
            if (const auto first = SegmentFirst(name)) glimpse.segment = std::max(glimpse.segment, *first);
            id = id || name == kIdFile;
        }
        struct statx status{};
        if ((glimpse.segment != 0 || id) && !folder.name.empty() &&
            ::statx(folder.fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) == 0) {
            glimpse.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
            glimpse.inode = status.stx_ino;
            if (status.stx_mask & STATX_BTIME) glimpse.born_ns = NanosOf(status.stx_btime);
            struct stat file{};
            if (glimpse.segment != 0 &&
                ::fstatat(folder.fd, SegmentName(glimpse.segment).c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
                glimpse.size = static_cast<uint64_t>(file.st_size);
            }
            if (id && ::fstatat(folder.fd, kIdFile, &file, 0) == 0) glimpse.id_inode = file.st_ino;
            seen[Utf8ToUtf16(folder.name)] = glimpse;
        }
        ::closedir(dir);
    }
    return seen;
}

Glimpse GlimpseOf(const fs::path& folder) {
    Glimpse now;
    struct statx status{};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &status) != 0) return now;
    now.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
    now.inode = status.stx_ino;
    if (status.stx_mask & STATX_BTIME) now.born_ns = NanosOf(status.stx_btime);
    struct stat id{};
    if (::stat((folder / kIdFile).c_str(), &id) == 0) now.id_inode = id.st_ino;
    return now;
}

bool Glimpse::SameLog(const Glimpse& then) const {
    // A log-id replaced in the same folder: cleared, a new log.
    return inode != 0 && device == then.device && inode == then.inode &&
           (born_ns < 0 || then.born_ns < 0 || born_ns == then.born_ns) &&
           (then.id_inode == 0 || id_inode == then.id_inode);
}

Position EndSeen(const fs::path& folder, const std::string& log, const Glimpse& glimpse) {
    Position end = StartOf(log);
    if (glimpse.segment == 0) return end;
    end.segment = end.record = glimpse.segment;
    // Gone past the retention since: the reader says what it missed from there.
    const int fd = ::open((folder / SegmentName(glimpse.segment)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return end;
    const Counted counted = CountLines(fd, glimpse.size);
    ::close(fd);
    end.offset = counted.end;
    end.record = end.segment + counted.lines;
    return end;
}

}  // namespace event_log

using namespace event_log;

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
    const std::string line = document.dump() + "\n";
    auto fail = [](int error) -> std::optional<fs::path> {
        SetLastError(ErrorFromErrno(error));
        return std::nullopt;
    };
    ChannelLock lock(*folder, LOCK_SH);
    if (!lock.held()) return fail(errno);
    auto firsts = ListSegments(*folder);
    if (firsts.empty()) {
        lock.Alone();
        firsts = ListSegments(*folder);
        if (firsts.empty()) {
            if (LogIdOf(*folder).empty()) return fail(errno);
            const int made =
                ::open((*folder / SegmentName(1)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (made < 0) return fail(errno);
            ::close(made);
            firsts.push_back(1);
        }
    }
    const fs::path segment = *folder / SegmentName(firsts.back());
    const int fd = ::open(segment.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    // A line cut short (a killed writer's) is ended first, alone, or this one would join it.
    if (EndsCut(fd)) {
        lock.Alone();
        if (EndsCut(fd)) (void)WriteAll(fd, "\n");
    }
    const bool written = WriteAll(fd, line);
    const int error = errno;
    struct stat status{};
    const bool full = ::fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) >= g_segment_bytes.load();
    ::close(fd);
    if (!written) return fail(error);
    if (full) TurnSegment(*folder, lock, firsts.back());
    return segment;
}

void SetEventLogSegmentBounds(uint64_t segment_bytes, uint64_t retention_bytes) {
    g_segment_bytes = segment_bytes == 0 ? kSegmentBytes : segment_bytes;
    g_retention_bytes = retention_bytes == 0 ? kRetentionBytes : retention_bytes;
}

}  // namespace zelko::platform
