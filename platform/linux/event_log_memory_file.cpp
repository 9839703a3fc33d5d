// The event log's memory on disk (see event_log_memory_file.h). Lines, each ended by a newline:
//   zelko-event-log-memory 1          first, always
//   S <ns>                             a run of the log began
//   E <since> <ns>                     the run that began at <since> ended
//   C <id> <hex of the name>           a channel's number in this file
//   F <id> <ns>                        the latest change time the bound forgot in the channel
//   A <id> <key> <content> <ns>        an accepted file: two 16-digit hex digests, its change time
// Appends are not synced: a kill keeps them, and a line cut by a crash is cut off when read.

#include "platform/linux/event_log_memory_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/full_disk.h"

namespace zelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "zelko-event-log-memory 1";
// About the bytes of one accepted file's record.
constexpr uint64_t kLineBytes = 64;
constexpr uint32_t kMostChannels = 1 << 20;
// Runs older than the last few are let go: their entries were taken up by the starts since.
constexpr size_t kMostRuns = 16;

struct Line {
    char tag = 0;
    uint32_t id = 0;
    uint64_t key = 0;
    uint64_t content = 0;
    int64_t ns = 0;
    std::string name;
};

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
        out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
    }
    return out;
}

std::optional<std::string> FromHex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * 4096) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

// The next space-separated field of `text`, taken off it.
std::string_view Field(std::string_view& text) {
    const size_t space = text.find(' ');
    const std::string_view field = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    return field;
}

template <typename T>
bool Number(std::string_view text, T& value, int base = 10) {
    if (text.empty() || text.size() > 20 || text[0] == '+') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

bool ParseLine(std::string_view text, Line& line) {
    const std::string_view tag = Field(text);
    if (tag.size() != 1) return false;
    line.tag = tag[0];
    switch (line.tag) {
        case 'S':
            return Number(Field(text), line.ns) && text.empty();
        case 'E':
            // The run it ends, by its start: another start's run may have begun since.
            return Number(Field(text), line.key) && Number(Field(text), line.ns) && text.empty();
        case 'C': {
            if (!Number(Field(text), line.id) || line.id >= kMostChannels) return false;
            const auto name = FromHex(Field(text));
            if (!name || !text.empty()) return false;
            line.name = *name;
            return true;
        }
        case 'F':
            return Number(Field(text), line.id) && Number(Field(text), line.ns) && text.empty();
        case 'A': {
            if (!Number(Field(text), line.id)) return false;
            const std::string_view key = Field(text);
            const std::string_view content = Field(text);
            return key.size() == 16 && content.size() == 16 && Number(key, line.key, 16) &&
                   Number(content, line.content, 16) && Number(Field(text), line.ns) && text.empty();
        }
        default:
            return false;
    }
}

// Reads the lines of an open memory file in pieces, with the offset each one starts at.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next whole line; false at the end (`cut` then says whether a line without its newline
    // was left) or on a read error (errno set, `failed`).
    bool Next(std::string_view& line, uint64_t& offset) {
        for (;;) {
            const size_t newline = buffer_.find('\n', at_);
            if (newline != std::string::npos) {
                line = std::string_view(buffer_).substr(at_, newline - at_);
                offset = start_ + at_;
                at_ = newline + 1;
                return true;
            }
            start_ += at_;
            buffer_.erase(0, at_);
            at_ = 0;
            if (buffer_.size() > kLongestLine) {
                too_long = true;  // no line of ours is this long
                return false;
            }
            char chunk[64 * 1024];
            ssize_t count = 0;
            while ((count = ::read(fd_, chunk, sizeof(chunk))) < 0 && errno == EINTR) {
            }
            if (count < 0) {
                failed = true;
                return false;
            }
            if (count == 0) {
                cut = !buffer_.empty();
                cut_at = start_;
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(count));
        }
    }
    bool cut = false;
    bool failed = false;
    bool too_long = false;
    uint64_t cut_at = 0;

  private:
    static constexpr size_t kLongestLine = 16 * 1024;
    int fd_;
    std::string buffer_;
    size_t at_ = 0;
    uint64_t start_ = 0;
};

// Reads a memory file through `visit(line, text, offset)`; false with the reason when it is not one.
template <typename Visit>
bool ReadLines(int fd, std::string& why, LineReader& reader, Visit visit) {
    std::string_view text;
    uint64_t offset = 0;
    if (!reader.Next(text, offset) || text != kHeader) {
        why = reader.failed ? std::string("cannot be read: ") + std::strerror(errno)
                            : "is not a memory of the event log";
        return false;
    }
    std::vector<bool> declared;
    Line line;
    while (reader.Next(text, offset)) {
        if (!ParseLine(text, line)) {
            why = "has a damaged record at byte " + std::to_string(offset);
            return false;
        }
        if (line.tag == 'C') {
            if (declared.size() <= line.id) declared.resize(line.id + 1);
            declared[line.id] = true;
        } else if ((line.tag == 'A' || line.tag == 'F') &&
                   (line.id >= declared.size() || !declared[line.id])) {
            why = "names a channel it does not declare at byte " + std::to_string(offset);
            return false;
        }
        visit(line, text, offset);
    }
    (void)fd;
    if (reader.too_long) {
        why = "has a record longer than any it writes at byte " + std::to_string(offset);
        return false;
    }
    if (reader.failed) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return count < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<size_t>(count));
    }
    return 0;
}

// One writer of the file at a time, whichever log; taken last, after the hub's mutex and the memory
// file's own.
std::mutex& FileMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Ends the run that began at `since`: the latest of that start.
void EndRun(std::vector<LogRun>& runs, std::vector<bool>& open, int64_t since, int64_t until) {
    for (size_t i = runs.size(); i-- > 0;) {
        if (runs[i].since != since || !open[i]) continue;
        runs[i].until = std::max(until, since);
        open[i] = false;
        return;
    }
}

std::string Numbered(char tag, uint64_t id, int64_t ns) {
    return std::string(1, tag) + " " + std::to_string(id) + " " + std::to_string(ns) + "\n";
}

}  // namespace

MemoryFile::MemoryFile(fs::path file, uint64_t bound) : file_(std::move(file)), bound_(bound) {}

std::optional<uint32_t> MemoryFile::ChannelId(const std::string& channel) {
    if (const auto known = ids_.find(channel); known != ids_.end()) return known->second;
    // No number past what a reader takes: the file would be read as damaged, and all of it lost.
    if (names_.size() >= kMostChannels) {
        if (!std::exchange(channels_full_said_, true))
            ReportDiagnostic("Event log: " + file_.string() + " names at most " + std::to_string(kMostChannels) +
                             " channels; what is accepted in others is not remembered, and the next start may "
                             "hand it on again");
        return std::nullopt;
    }
    ids_.emplace(channel, static_cast<uint32_t>(names_.size()));
    names_.push_back(channel);
    declared_.push_back(false);
    return static_cast<uint32_t>(names_.size() - 1);
}

RememberedLog MemoryFile::Open(int64_t now_ns) {
    std::lock_guard lock(mutex_);
    since_ns_ = now_ns;
    RememberedLog remembered;
    if (file_.empty()) return remembered;
    const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        begin_ = true;
        FlushLocked(false);
        return remembered;
    }
    const auto damaged = [&](const std::string& why) {
        ReportDiagnostic("Event log: " + file_.string() + " " + why +
                         "; which entries earlier starts handed on is not known");
        remembered = {};
        names_.clear();
        ids_.clear();
        declared_.clear();
        fresh_ = true;
    };
    struct stat status {};
    std::string why;
    if (fd < 0) {
        damaged(std::string("cannot be read: ") + std::strerror(errno));
    } else if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        damaged("is not a regular file");
    } else if (static_cast<uint64_t>(status.st_size) > bound_) {
        damaged("is larger than its bound of " + std::to_string(bound_) + " bytes");
    } else {
        LineReader reader(fd);
        std::vector<LogRun> runs;
        std::vector<bool> open;
        const bool read = ReadLines(fd, why, reader, [&](const Line& line, std::string_view, uint64_t) {
            switch (line.tag) {
                case 'S':
                    runs.push_back({line.ns, line.ns});
                    open.push_back(true);
                    break;
                case 'E':
                    EndRun(runs, open, static_cast<int64_t>(line.key), line.ns);
                    break;
                case 'C':
                    if (line.id >= names_.size()) {
                        names_.resize(line.id + 1);
                        declared_.resize(line.id + 1);
                    }
                    names_[line.id] = line.name;
                    ids_[line.name] = line.id;
                    declared_[line.id] = true;
                    break;
                case 'F': {
                    int64_t& forgotten = remembered.channels[names_[line.id]].forgotten_ns;
                    forgotten = std::max(forgotten, line.ns);
                    break;
                }
                case 'A':
                    remembered.channels[names_[line.id]].files.push_back({line.key, line.content, line.ns});
                    break;
            }
        });
        // A run that ended without a word (killed) lasted until the next began, or this one.
        for (size_t i = 0; i < runs.size(); ++i) {
            // (A file's change time may be finer than the coarse clock this run began by.)
            if (open[i])
                runs[i].until =
                    std::max(i + 1 < runs.size() ? runs[i + 1].since : now_ns + 10'000'000, runs[i].since);
        }
        if (!read) {
            damaged(why);
        } else {
            remembered.runs = std::move(runs);
            size_ = static_cast<uint64_t>(status.st_size);
            fresh_ = false;
            if (reader.cut) {
                // A record cut by a crash: what it was to say is not known, and the next line must
                // not be joined to it.
                ReportDiagnostic("Event log: " + file_.string() + " ends in a record cut short at byte " +
                                 std::to_string(reader.cut_at) + ", which is not read");
                if (::ftruncate(fd, static_cast<off_t>(reader.cut_at)) == 0) {
                    size_ = reader.cut_at;
                } else {
                    fresh_ = true;
                }
            }
        }
    }
    if (fd >= 0) ::close(fd);
    begin_ = true;
    FlushLocked(false);
    return remembered;
}

void MemoryFile::Accept(const std::string& channel, const RememberedFile& file) {
    if (file_.empty()) return;
    std::lock_guard lock(mutex_);
    const auto id = ChannelId(channel);
    if (!id) return;
    pending_.push_back({*id, file});
    // What waits is bounded as the file is: the oldest are forgotten as the file forgets them,
    // their latest change time kept, and said with their count when the disk holds them back.
    if (pending_.size() * kLineBytes > bound_ / 4) {
        const size_t dropped = pending_.size() / 2;
        for (size_t i = 0; i < dropped; ++i) {
            int64_t& floor = forgotten_[pending_[i].channel];
            floor = std::max(floor, pending_[i].file.changed_ns);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(dropped));
        if (failures_ > 0) {
            ReportDiagnostic("Event log: " + std::to_string(dropped) + " accepted entries waiting for " +
                             file_.string() + " are forgotten, past its bound");
        }
    }
}

bool MemoryFile::Pressing() const {
    std::lock_guard lock(mutex_);
    return failures_ == 0 && !pending_.empty();
}

void MemoryFile::End(int64_t now_ns) {
    std::lock_guard lock(mutex_);
    end_ = true;
    end_ns_ = now_ns;
}

bool MemoryFile::Due() const {
    std::lock_guard lock(mutex_);
    return !file_.empty() && (!pending_.empty() || failures_ > 0 || end_);
}

std::string MemoryFile::Lines(const std::vector<Pending>& pending, bool begin, bool end) {
    std::string lines;
    lines.reserve(pending.size() * 60);
    if (begin) lines += "S " + std::to_string(since_ns_) + "\n";
    std::vector<bool> declared = declared_;
    char item[80];
    for (const auto& [id, file] : pending) {
        if (!declared[id]) {
            lines += "C " + std::to_string(id) + " " + Hex(names_[id]) + "\n";
            declared[id] = true;
        }
        const int length = std::snprintf(
            item, sizeof(item), "A %u %016llx %016llx %lld\n", id, static_cast<unsigned long long>(file.key),
            static_cast<unsigned long long>(file.content), static_cast<long long>(file.changed_ns));
        lines.append(item, static_cast<size_t>(length));
    }
    for (const auto& [id, ns] : forgotten_) {
        if (!declared[id]) {
            lines += "C " + std::to_string(id) + " " + Hex(names_[id]) + "\n";
            declared[id] = true;
        }
        lines += Numbered('F', id, ns);
    }
    if (end) lines += "E " + std::to_string(since_ns_) + " " + std::to_string(end_ns_) + "\n";
    return lines;
}

bool MemoryFile::Flush(bool last) {
    std::lock_guard lock(mutex_);
    return FlushLocked(last);
}

bool MemoryFile::FlushLocked(bool last) {
    if (file_.empty()) return true;
    if (pending_.empty() && forgotten_.empty() && !end_ && !begin_ && !fresh_ && failures_ == 0) return true;
    std::lock_guard file_lock(FileMutex());
    // A file written anew declares again every channel it names.
    if (fresh_) std::fill(declared_.begin(), declared_.end(), false);
    const std::string lines = Lines(pending_, begin_ || fresh_, end_);
    int error = 0;
    bool written = false;
    if (fresh_) {
        written = WriteFresh(lines, error);
    } else if (size_ + lines.size() > bound_) {
        written = Compact(lines, error);
    } else {
        written = Append(lines, error);
    }
    if (!written && std::exchange(need_fresh_, false)) {
        // Gone, or not what this process wrote: written anew, declaring again what it names.
        std::fill(declared_.begin(), declared_.end(), false);
        written = WriteFresh(Lines(pending_, true, end_), error);
    }
    if (!written) {
        Failed(error, pending_.size(), last);
        return false;
    }
    if (failures_ > 0) {
        ReportDiagnostic("Event log: " + file_.string() + " is written again, after " +
                         std::to_string(failures_) + " failed tries");
        failures_ = 0;
    }
    for (const auto& pending : pending_) declared_[pending.channel] = true;
    for (const auto& [id, ns] : forgotten_) declared_[id] = true;
    pending_.clear();
    forgotten_.clear();
    begin_ = end_ = false;
    return true;
}

void MemoryFile::Failed(int error, size_t count, bool last) {
    const std::string cause = std::strerror(error);
    if (last) {
        // Once for what the stop could not write, however many writes the stop tries.
        if (std::exchange(said_at_stop_, count) == count) return;
        ReportDiagnostic("Event log: " + std::to_string(count) +
                         " accepted entries could not be written to " + file_.string() +
                         " at the stop: " + cause + "; the next start may hand them on again");
    } else if (failures_ == 0) {
        ReportDiagnostic("Event log: cannot write " + file_.string() + ": " + cause + "; " +
                         std::to_string(count) + " accepted entries wait for it, tried again every second");
    }
    ++failures_;
}

bool MemoryFile::Append(const std::string& lines, int& error) {
    if (IsFullForTests(file_)) {
        error = ENOSPC;
        return false;
    }
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = errno;
        // Gone meanwhile: written anew.
        need_fresh_ = error == ENOENT;
        return false;
    }
    struct stat status {};
    char last = '\n';
    if (::fstat(fd, &status) != 0 ||
        (static_cast<uint64_t>(status.st_size) != size_ &&
         (status.st_size == 0 || ::pread(fd, &last, 1, status.st_size - 1) != 1 || last != '\n'))) {
        // Cut by another hand: not appended to blindly.
        ::close(fd);
        need_fresh_ = true;
        return false;
    }
    // Another start's log may have added whole records meanwhile.
    size_ = static_cast<uint64_t>(status.st_size);
    error = WriteAll(fd, lines);
    if (error != 0) {
        // A part written is cut off again, so the file never holds half a record.
        (void)!::ftruncate(fd, static_cast<off_t>(size_));
        ::close(fd);
        return false;
    }
    ::close(fd);
    size_ += lines.size();
    return true;
}

namespace {
// Writes `bytes` to a temporary file beside `file`, synced, and renames it over it.
bool ReplaceWith(const fs::path& file, const std::string& head, int source, uint64_t copy_from,
                 const std::string& tail, uint64_t& size, int& error) {
    if (IsFullForTests(file)) {
        error = ENOSPC;
        return false;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path temporary = file.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    error = WriteAll(fd, head);
    size = head.size();
    if (error == 0 && source >= 0) {
        // The newest accepted files, line by line: only those records, not the others of the old file.
        if (::lseek(source, static_cast<off_t>(copy_from), SEEK_SET) < 0) error = errno;
        LineReader reader(source);
        std::string_view text;
        uint64_t offset = 0;
        std::string batch;
        while (error == 0 && reader.Next(text, offset)) {
            if (text.empty() || text[0] != 'A') continue;
            batch.append(text);
            batch.push_back('\n');
            if (batch.size() >= 64 * 1024) {
                error = WriteAll(fd, batch);
                size += batch.size();
                batch.clear();
            }
        }
        if (error == 0 && reader.failed) error = errno;
        if (error == 0) error = WriteAll(fd, batch);
        size += batch.size();
    }
    if (error == 0) error = WriteAll(fd, tail);
    size += tail.size();
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
}  // namespace

bool MemoryFile::WriteFresh(const std::string& lines, int& error) {
    const std::string head = std::string(kHeader) + "\n";
    uint64_t size = 0;
    if (!ReplaceWith(file_, head, -1, 0, lines, size, error)) return false;
    size_ = size;
    fresh_ = false;
    return true;
}

bool MemoryFile::Compact(const std::string& lines, int& error) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = errno;
        need_fresh_ = error == ENOENT;
        return false;
    }
    // First what the file holds besides its accepted files, and how many bytes those take.
    std::map<uint32_t, int64_t> forgotten;
    std::vector<LogRun> runs;
    std::vector<bool> open;
    uint64_t accepted_bytes = 0;
    std::string why;
    LineReader first(fd);
    const bool read = ReadLines(fd, why, first, [&](const Line& line, std::string_view text, uint64_t) {
        if (line.tag == 'A') accepted_bytes += text.size() + 1;
        if (line.tag == 'F') forgotten[line.id] = std::max(forgotten[line.id], line.ns);
        if (line.tag == 'S') {
            runs.push_back({line.ns, line.ns});
            open.push_back(true);
        }
        if (line.tag == 'E') EndRun(runs, open, static_cast<int64_t>(line.key), line.ns);
    });
    if (!read) {
        ::close(fd);
        ReportDiagnostic("Event log: " + file_.string() + " " + why + "; it is written anew");
        need_fresh_ = true;
        return false;
    }
    // The oldest accepted files go until those kept and the new lines fill half the bound.
    std::string head = std::string(kHeader) + "\n";
    const size_t kept_runs = std::min(runs.size(), kMostRuns);
    for (size_t i = runs.size() - kept_runs; i < runs.size(); ++i) {
        head += "S " + std::to_string(runs[i].since) + "\n";
        // A run still open is this start's, or another's that may still end.
        if (!open[i])
            head += "E " + std::to_string(runs[i].since) + " " + std::to_string(runs[i].until) + "\n";
    }
    for (size_t id = 0; id < names_.size(); ++id) {
        if (!names_[id].empty()) head += "C " + std::to_string(id) + " " + Hex(names_[id]) + "\n";
    }
    const uint64_t room = bound_ / 2 > head.size() + lines.size() + 64 * names_.size()
                              ? bound_ / 2 - head.size() - lines.size() - 64 * names_.size()
                              : 0;
    uint64_t drop = accepted_bytes > room ? accepted_bytes - room : 0;
    ::lseek(fd, 0, SEEK_SET);
    LineReader second(fd);
    uint64_t copy_from = 0;
    std::string_view text;
    uint64_t offset = 0;
    Line line;
    second.Next(text, offset);  // the header
    while (drop > 0 && second.Next(text, offset)) {
        copy_from = offset + text.size() + 1;
        if (!ParseLine(text, line) || line.tag != 'A') continue;
        forgotten[line.id] = std::max(forgotten[line.id], line.ns);
        drop -= std::min<uint64_t>(drop, text.size() + 1);
    }
    for (const auto& [id, ns] : forgotten) head += Numbered('F', id, ns);
    uint64_t size = 0;
    const bool written = ReplaceWith(file_, head, fd, copy_from, lines, size, error);
    ::close(fd);
    if (!written) return false;
    size_ = size;
    std::fill(declared_.begin(), declared_.end(), true);
    return true;
}

}  // namespace zelko::platform
