// A channel on disk: a folder of segment files, each named by the number of its first record and
// holding one record a line. Appends take the channel's lock shared; the writer whose line passes the
// segment's size takes it alone to begin the next segment, so the number it counts is every line
// written by then, and seals the segment first: its seal file says where its own lines end. A reader
// reads under the shared lock too, so a line it reads in the newest segment was there when a later count
// was made: a line can only be late (past the seal) when its writer did not lock. No segment is ever
// cut or rewritten, since such a writer may still append to it: the reader copies late lines, under the
// lock alone, to the end of the newest segment and then moves the seal's copied mark past them (a kill
// in between costs a copy, never a loss), and begins the next segment itself when writers that do not
// lock filled one. No one waits for the lock without a bound: it is a file any process that may open it
// can hold.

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
#include <thread>

#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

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

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_late_lines_hook;
void LateLinesHook(const fs::path& segment) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_late_lines_hook;
    }
    if (hook) hook(segment);
}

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

// The channel's lock, held while the object lives. It is never waited for without a bound: a process
// that holds it alone for long (any user that may open the file) delays a writer by at most its bound,
// and a reader not at all. Made 0600 and opened for reading, which flock needs: see the header. Only
// what changes the folder makes it (`make`): a reader that made it again in a folder being cleared,
// file by file, would leave that folder not empty for its removal.
class ChannelLock {
  public:
    explicit ChannelLock(const fs::path& folder, bool make = true) {
        fd_ = ::open((folder / kLockFile).c_str(), O_RDONLY | (make ? O_CREAT : 0) | O_CLOEXEC, 0600);
    }
    ~ChannelLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;
    bool opened() const { return fd_ >= 0; }
    // Takes it within `wait` (zero: only when it is free now); false, errno EWOULDBLOCK, when another
    // holds it that long. Shared to alone is not atomic, and a failed change leaves nothing held:
    // whoever holds it alone next must look again.
    bool Take(int operation, std::chrono::milliseconds wait) {
        if (fd_ < 0) return false;
        if (held_ == operation) return true;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto pause = std::chrono::microseconds(200);
        for (;;) {
            if (::flock(fd_, operation | LOCK_NB) == 0) {
                held_ = operation;
                return true;
            }
            if (errno == EINTR) continue;
            held_ = 0;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(pause);  // another process's lock: nothing to wait on
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
        }
    }
    void Release() {
        if (fd_ >= 0 && held_ != 0) ::flock(fd_, LOCK_UN);
        held_ = 0;
    }

  private:
    int fd_ = -1;
    int held_ = 0;
};

// A writer of this process waits this long for a channel's lock, then fails.
constexpr std::chrono::milliseconds kWriterLockWait{1000};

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

// Waits until a write another process has begun on the file is over. Such a write holds the file's
// own lock while it copies, page by page, and a read between two pages sees its line half written;
// reserving space past the end takes that lock, so it returns once the write is done.
void WaitOutWrites(int fd, uint64_t size) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size), 1) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no such call here: a pause instead
    }
}

// Whether the file ends in a line cut short for good (a killed writer's): not one still being written.
bool EndsCut(int fd) {
    uint64_t seen = UINT64_MAX;
    for (int look = 0; look < 8; ++look) {
        struct stat status{};
        if (::fstat(fd, &status) != 0 || status.st_size == 0) return false;
        const auto size = static_cast<uint64_t>(status.st_size);
        char last = '\n';
        if (::pread(fd, &last, 1, status.st_size - 1) != 1 || last == '\n') return false;
        if (size == seen) return true;  // no write ended it meanwhile
        seen = size;
        WaitOutWrites(fd, size);
    }
    return true;
}

// Counts the file's lines once no write is half seen at its end (see WaitOutWrites).
Counted CountSettled(int fd) {
    Counted counted = CountLines(fd);
    for (int look = 0; look < 8 && counted.end < counted.size; ++look) {
        const uint64_t size = counted.size;
        WaitOutWrites(fd, size);
        counted = CountLines(fd);
        if (counted.size == size) break;  // cut for good
    }
    return counted;
}

// Late lines past this many bytes are copied in turns: one write each, so a line appended meanwhile by
// a process that does not lock never lands inside them.
constexpr uint64_t kCopyBytes = uint64_t{4} << 20;

std::string SealName(uint64_t first) {
    char name[32];
    std::snprintf(name, sizeof(name), "%020llu.end", static_cast<unsigned long long>(first));
    return name;
}

// A segment's seal: where its own lines end (written as the next segment began) and how far the lines
// appended after them were copied to the newest segment.
struct Seal {
    uint64_t end = 0;
    uint64_t copied = 0;
};

std::optional<Seal> ReadSeal(const fs::path& file, bool& damaged) {
    damaged = false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    unsigned long long end = 0, copied = 0;
    char after = 0;
    if (got <= 0 || (text[got] = '\0', std::sscanf(text, "%llu %llu%c", &end, &copied, &after)) != 3 ||
        after != '\n' || copied < end) {
        damaged = true;
        return std::nullopt;
    }
    return Seal{end, copied};
}

// Written aside and renamed in: a reader sees the old seal or the new one, never half of one.
bool WriteSeal(const fs::path& folder, uint64_t first, const Seal& seal) {
    static std::atomic<uint64_t> counter{0};
    const fs::path aside = folder / (SealName(first) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, std::to_string(seal.end) + " " + std::to_string(seal.copied) + "\n");
    ::close(fd);
    if (written && ::rename(aside.c_str(), (folder / SealName(first)).c_str()) == 0) return true;
    ::unlink(aside.c_str());
    return false;
}

// The seal of segment `first`, whose own lines are `own`; one an older agent did not write (or damaged)
// is made from its count of lines, `kept` false when it cannot be written.
Seal SealOf(const fs::path& folder, int fd, uint64_t first, uint64_t own, bool& kept) {
    kept = true;
    bool damaged = false;
    if (auto seal = ReadSeal(folder / SealName(first), damaged)) return *seal;
    uint64_t end = 0, lines = 0, at = 0;
    char buffer[1 << 16];
    for (ssize_t got; lines < own && (got = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(at))) > 0;) {
        for (ssize_t i = 0; i < got && lines < own; ++i) {
            if (buffer[i] == '\n' && ++lines == own) end = at + static_cast<uint64_t>(i) + 1;
        }
        at += static_cast<uint64_t>(got);
    }
    if (lines < own) end = at;  // lines cut out of it: nothing came late
    if (damaged) {
        ReportDiagnostic("Event log: " + (folder / SealName(first)).string() +
                         " is damaged; what follows the segment's own lines is copied from their end");
    }
    const Seal seal{end, end};
    kept = WriteSeal(folder, first, seal);
    return seal;
}

uint64_t SizeOf(const fs::path& file) {
    struct stat status{};
    return ::stat(file.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Begins the segment after `first` when it still is the newest and has passed the size, and removes the
// oldest past the retention; the lock is taken alone within `wait`, or nothing is done.
void TurnSegment(const fs::path& folder, ChannelLock& lock, uint64_t first, std::chrono::milliseconds wait) {
    if (!lock.Take(LOCK_EX, wait)) return;
    const auto firsts = ListSegments(folder);
    if (firsts.empty() || firsts.back() != first) return;
    const int fd = ::open((folder / SegmentName(first)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    Counted counted = CountSettled(fd);
    // A cut line ends here: it is a (damaged) record of this segment, not the start of the next. Counted
    // again: lines a writer that does not lock appended meanwhile are this segment's too.
    if (counted.size >= g_segment_bytes.load() && counted.end < counted.size && WriteAll(fd, "\n")) {
        counted = CountSettled(fd);
    }
    ::close(fd);
    if (counted.size < g_segment_bytes.load()) return;
    // Sealed before the next begins: whatever lies past the seal then came late.
    if (!WriteSeal(folder, first, {counted.end, counted.end})) return;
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
        ::unlink((folder / SealName(sizes[i].first)).c_str());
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
            batch.late_segments.insert(p.segment);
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
    if (bound == UINT64_MAX) {
        batch.newest_size = at;
    } else if (at > p.offset) {
        // A segment that is no longer the newest gets no more lines from a writer that locks: what it
        // ends in is a line cut short.
        take(at, "is cut short");
    }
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

std::vector<uint64_t> SegmentsOf(const fs::path& folder) { return ListSegments(folder); }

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
    ChannelLock lock(folder, false);
    // A lock that is not there (a folder a plain writer made, or one being cleared) or cannot be opened
    // is read without; one held alone elsewhere is read again later, never waited for.
    if (lock.opened() && !lock.Take(LOCK_SH, std::chrono::milliseconds(0))) {
        batch.busy = true;
        return batch;
    }
    auto firsts = ListSegments(folder);
    if (!firsts.empty()) batch.newest = firsts.back();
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
    // Writers that do not lock never begin a segment: the reader does, once it has read the newest one
    // whole, so segments turn and retention holds whoever writes.
    if (!firsts.empty() && p.segment == firsts.back() && batch.newest_size >= g_segment_bytes.load()) {
        if (lock.opened()) {
            TurnSegment(folder, lock, firsts.back(), std::chrono::milliseconds(0));
        } else if (ChannelLock made(folder); made.opened()) {
            TurnSegment(folder, made, firsts.back(), std::chrono::milliseconds(0));
        }
    }
    return batch;
}

LateLines CopyLateLines(const fs::path& folder, uint64_t first) {
    LateLines result;
    result.segment = folder / SegmentName(first);
    // A look with no lock first: most segments behind the newest got nothing late.
    bool damaged = false;
    if (const auto seal = ReadSeal(folder / SealName(first), damaged);
        seal && SizeOf(result.segment) <= seal->copied) {
        return result;
    }
    ChannelLock lock(folder);
    if (!lock.Take(LOCK_EX, std::chrono::milliseconds(0))) {
        result.busy = lock.opened() && errno == EWOULDBLOCK;
        result.failed = !result.busy;
        return result;
    }
    const auto firsts = ListSegments(folder);
    const auto here = std::lower_bound(firsts.begin(), firsts.end(), first);
    if (here == firsts.end() || *here != first || here + 1 == firsts.end()) return result;
    // Opened for writing where it may be, only so that another's write can be waited out (see
    // WaitOutWrites): nothing is written to it.
    int fd = ::open(result.segment.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(result.segment.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.failed = errno != ENOENT;
        return result;
    }
    bool kept = true;
    const auto seal = SealOf(folder, fd, first, *(here + 1) - first, kept);
    struct stat status{};
    const uint64_t size = ::fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    if (size <= seal.copied) {
        ::close(fd);
        return result;
    }
    // Whole lines in one write: a line a writer that does not lock appends meanwhile never lands inside.
    std::string lines(std::min(size - seal.copied, kCopyBytes), '\0');
    const ssize_t got = ::pread(fd, lines.data(), lines.size(), static_cast<off_t>(seal.copied));
    lines.resize(got > 0 ? static_cast<size_t>(got) : 0);
    uint64_t passed = 0;
    if (const auto last = lines.rfind('\n'); last != std::string::npos) {
        passed = last + 1;
        lines.resize(passed);
    } else if (lines.size() == kCopyBytes) {
        passed = lines.size();  // a line longer than that is no entry: passed over, said
        lines.clear();
        result.found = 1;
    } else if (!lines.empty() && EndsCut(fd)) {
        passed = lines.size();  // cut for good (a killed writer's): handed on as such
        lines.push_back('\n');
    }
    ::close(fd);
    if (passed == 0) return result;  // a line still being written: looked at again once it ends
    result.more = seal.copied + passed < size;
    result.found += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    if (!kept) {  // with no mark they would be copied again at each look: said instead
        result.failed = true;
        result.more = false;
        return result;
    }
    LateLinesHook(result.segment);
    if (!lines.empty()) {
        const fs::path newest = folder / SegmentName(firsts.back());
        const int to = ::open(newest.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (to < 0) {
            result.failed = true;
            return result;
        }
        if (EndsCut(to)) lines.insert(0, "\n");
        const bool written = WriteAll(to, lines);
        ::close(to);
        if (!written) {
            result.failed = true;
            return result;
        }
        result.copied = result.found;
    }
    // The mark moves once they are copied: a kill in between costs a copy, never a loss.
    if (!WriteSeal(folder, first, {seal.end, seal.copied + passed})) {
        ReportDiagnostic("Event log: cannot write " + (folder / SealName(first)).string() + ": the lines copied from " +
                         result.segment.string() + " to the newest segment may be copied again");
    }
    if (SizeOf(folder / SegmentName(firsts.back())) >= g_segment_bytes.load()) {
        TurnSegment(folder, lock, firsts.back(), std::chrono::milliseconds(0));
    }
    return result;
}

Glimpse GlimpseOf(const fs::path& folder) {
    Glimpse glimpse;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return glimpse;
    struct statx status{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0) {
        ::close(fd);
        return glimpse;
    }
    glimpse.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
    glimpse.inode = status.stx_ino;
    if (status.stx_mask & STATX_BTIME) glimpse.born_ns = NanosOf(status.stx_btime);
    bool id = false;
    alignas(dirent64) char listing[1 << 15];
    for (;;) {
        const ssize_t got = ::getdents64(fd, listing, sizeof(listing));
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const dirent64*>(listing + at);
            at += item->d_reclen;
            const std::string_view name = item->d_name;
            if (const auto first = SegmentFirst(name)) glimpse.segment = std::max(glimpse.segment, *first);
            if (name == kIdFile) {
                id = true;
                // The listing names a plain file's inode: no look of its own.
                if (item->d_type == DT_REG) glimpse.id_inode = item->d_ino;
            }
        }
    }
    struct stat file{};
    if (glimpse.segment != 0 &&
        ::fstatat(fd, SegmentName(glimpse.segment).c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
        glimpse.size = static_cast<uint64_t>(file.st_size);
    }
    if (id && glimpse.id_inode == 0 && ::fstatat(fd, kIdFile, &file, 0) == 0) glimpse.id_inode = file.st_ino;
    ::close(fd);
    return glimpse;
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

namespace {

// Appends one line (ending in a newline) to the channel's newest segment as the project's writers do;
// the segment's path, or nothing with the last error set.
std::optional<fs::path> AppendLine(const std::u16string& channel, const std::string& line) {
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
    auto fail = [](int error) -> std::optional<fs::path> {
        SetLastError(error == EWOULDBLOCK ? kErrorLockViolation : ErrorFromErrno(error));
        return std::nullopt;
    };
    ChannelLock lock(*folder);
    if (!lock.opened()) return fail(errno);
    // Shared while appending; alone to make the first segment or to end a line cut short (a killed
    // writer's), which this one would join otherwise. Alone, everything is looked at again.
    for (int mode = LOCK_SH;; mode = LOCK_EX) {
        if (!lock.Take(mode, kWriterLockWait)) return fail(errno);
        auto firsts = ListSegments(*folder);
        if (firsts.empty()) {
            if (mode == LOCK_SH) continue;
            if (LogIdOf(*folder).empty()) return fail(errno);
            const int made = ::open((*folder / SegmentName(1)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (made < 0) return fail(errno);
            ::close(made);
            firsts.push_back(1);
        }
        const fs::path segment = *folder / SegmentName(firsts.back());
        const int fd = ::open(segment.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0) return fail(errno);
        const bool cut = EndsCut(fd);
        if (cut && mode == LOCK_SH) {
            ::close(fd);
            continue;
        }
        // One write: a line appended meanwhile without the lock lands before or after, never between.
        const bool written = WriteAll(fd, cut ? "\n" + line : line);
        const int error = errno;
        struct stat status{};
        const bool full =
            ::fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) >= g_segment_bytes.load();
        ::close(fd);
        if (!written) return fail(error);
        if (full) TurnSegment(*folder, lock, firsts.back(), kWriterLockWait);
        return segment;
    }
}

}  // namespace

std::optional<fs::path> WriteEventLogEntry(const std::u16string& channel, uint16_t event_id, uint8_t level,
                                           const std::optional<std::string>& xml) {
    nlohmann::json document = {{"event_id", event_id}, {"level", level}};
    if (xml) document["xml"] = *xml;
    return AppendLine(channel, document.dump() + "\n");
}

std::optional<fs::path> AppendEventLogEntry(const std::u16string& channel, const std::string& json,
                                            std::string* error) {
    std::string reason;
    if (json.size() > kMaxLineBytes) reason = "is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    if (!reason.empty() || !ParseEntry(json, channel, 1, 0, reason)) {
        if (error) *error = "not an entry: the text " + reason;
        SetLastError(kErrorInvalidData);
        return std::nullopt;
    }
    // Written as one line however it was given.
    const auto segment = AppendLine(channel, nlohmann::json::parse(json, nullptr, false).dump() + "\n");
    if (!segment && error) {
        const uint32_t code = GetLastError();
        *error = code == kErrorEvtChannelNotFound ? "not a channel name: " + Utf16ToUtf8(channel)
                 : code == kErrorLockViolation
                     ? "the channel's lock (" + (*ChannelFolder(channel) / kLockFile).string() +
                           ") is held by another process"
                     : "cannot write the entry: error " + std::to_string(code);
    }
    return segment;
}

void SetEventLogLateLinesHook(std::function<void(const fs::path& segment)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_late_lines_hook = std::move(hook);
}

void SetEventLogSegmentBounds(uint64_t segment_bytes, uint64_t retention_bytes) {
    g_segment_bytes = segment_bytes == 0 ? kSegmentBytes : segment_bytes;
    g_retention_bytes = retention_bytes == 0 ? kRetentionBytes : retention_bytes;
}

}  // namespace zelko::platform
