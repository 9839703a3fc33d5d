// Bookmarks and subscriptions: positions in the channels' logs. While a subscription is open one thread
// hands records on; it holds, per followed channel, one inotify watch of the folder and one segment
// open, and nothing for a channel nobody follows. A folder that goes (deleted, renamed away, or an
// ancestor moved) is looked for again at its path; the log found there is the same one when its
// identity is, and a new one, read from its start, otherwise.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"
#include "platform/thread_name.h"

namespace zelko::platform {
namespace event_log {

using Clock = std::chrono::steady_clock;

// A channel some subscription follows.
struct Followed {
    std::u16string channel;
    fs::path folder;
    int wd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool present = false;
    std::string log;  // the identity of the log last found there
    std::vector<std::string> earlier;  // logs found there before it, the latest last
    OpenSegment open;
    bool dirty = true;
    size_t followers = 0;
    // Lines a writer that does not lock appended to a segment after the next one began: the segments
    // to look at (those written to behind the newest; once it is found, all behind the newest).
    uint64_t newest = 0;
    bool check_all = true;
    std::set<uint64_t> late_check;
    std::map<uint64_t, uint64_t> late_said;  // per segment, the late lines said already
    // The lock held alone elsewhere: read again at `retry_at`, said once it has lasted a second.
    Clock::time_point retry_at{};
    std::optional<Clock::time_point> busy_since;
    bool busy_said = false;
};

class Subscription : public EvtObject {
  public:
    struct Follow {
        std::u16string channel;
        Position at;
        LeftLogs left;
    };
    enum class Outcome { kNotSelected, kAccepted, kDeclined };

    Subscription(std::vector<QueryPart> parts, void* context, EvtSubscribeCallback callback,
                 std::shared_ptr<Bookmark> bookmark)
        : parts(std::move(parts)), context(context), callback(callback), bookmark(std::move(bookmark)) {}

    Outcome Deliver(const std::optional<Entry>& entry, const std::string& failure) const {
        t_declined = false;
        if (!entry) {
            t_extended_status = failure;
            callback(EvtSubscribeActionError, context,
                     reinterpret_cast<EvtHandle>(static_cast<uintptr_t>(kErrorInvalidData)));
            return std::exchange(t_declined, false) ? Outcome::kDeclined : Outcome::kNotSelected;
        }
        bool selected = false;
        for (const auto& part : parts) {
            if (!part.Matches(*entry)) continue;
            if (part.suppress) return Outcome::kNotSelected;
            selected = true;
        }
        if (!selected) return Outcome::kNotSelected;
        auto event = std::make_shared<EventObject>();
        event->entry = *entry;
        EvtHandle handle = RegisterHandle(event);
        callback(EvtSubscribeActionDeliver, context, handle);
        UnregisterHandle(handle);
        return std::exchange(t_declined, false) ? Outcome::kDeclined : Outcome::kAccepted;
    }
    // Moves past a record (or a jump); caller holds the hub's mutex.
    void Moved(Follow& follow, const Position& to) {
        if (!follow.at.log.empty() && follow.at.log != to.log) {
            follow.left.Leave(follow.at);
            if (bookmark) bookmark->left.Leave(follow.at);
        }
        follow.at = to;
        if (bookmark) bookmark->next[follow.channel] = to;
    }
    // The record was made safe before this start, as the memory its bookmark started from knew.
    bool SafeAlready(const std::u16string& channel, const std::string& log, uint64_t record) const {
        if (!bookmark || !bookmark->ends) return false;
        const auto safety = bookmark->ends->safe.find(channel);
        return safety != bookmark->ends->safe.end() && safety->second.Safe(log, record);
    }
    // Where it goes on in the log the channel's folder holds now; caller holds the hub's mutex.
    Position Where(const Follow& follow, const fs::path& folder, const std::string& log) const {
        if (auto left = follow.left.Find(log)) return *left;
        if (!bookmark) return StartOf(log);
        if (bookmark->ends) bookmark->ends->Learn(follow.channel, folder, log);
        return bookmark->Resolve(follow.channel, log);
    }
    // Joins the log (its thread started when none runs) with its channels; false with the last error set.
    static bool Open(const std::shared_ptr<Subscription>& subscription, const std::set<std::u16string>& channels);
    void Close();

    const std::vector<QueryPart> parts;
    void* const context;
    const EvtSubscribeCallback callback;
    const std::shared_ptr<Bookmark> bookmark;
    // Under the hub's mutex.
    std::vector<Follow> follows;
    bool open = false;
    bool held = false;  // declined a record: it stays before it and is handed nothing more
    std::shared_ptr<Log> log;
};

namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void FailWatch(int error, const std::string& what) {
    SetLastError(ErrorFromErrno(error));
    t_extended_status = what + ": " + std::strerror(error);
}

// Watches the channel's folder when it is there, and reads which log it holds; false with errno set
// when the watch cannot be made.
bool Attach(Log& log, Followed& f) {
    struct stat status{};
    if (::stat(f.folder.c_str(), &status) != 0) return true;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;  // a file in its way: no log can be made there
        return false;
    }
    const int wd = ::inotify_add_watch(log.inotify_fd, f.folder.c_str(), kWatchMask);
    if (wd < 0) return errno == ENOENT;
    // What is watched is what the path names after the watch began.
    if (::stat(f.folder.c_str(), &status) != 0) {
        ::inotify_rm_watch(log.inotify_fd, wd);
        return true;
    }
    f.wd = wd, f.device = status.st_dev, f.inode = status.st_ino, f.present = true, f.dirty = true;
    f.check_all = true, f.newest = 0, f.late_check.clear();
    log.by_watch[wd] = &f;
    const std::string id = LogIdOf(f.folder);
    if (id != f.log) {
        const bool again = std::find(f.earlier.begin(), f.earlier.end(), id) != f.earlier.end();
        if (!f.log.empty()) {
            ReportDiagnostic("Event log: channel " + Utf16ToUtf8(f.channel) +
                             (again ? " holds again a log it held before (its folder was moved back); it goes on "
                                      "where it was in it"
                                    : " holds a new log (its folder was cleared or made anew); it is read from its "
                                      "start"));
            std::erase(f.earlier, f.log);
            f.earlier.push_back(f.log);
            if (f.earlier.size() > 16) f.earlier.erase(f.earlier.begin());
        }
        f.log = id;
        f.open.Close();
    }
    return true;
}

void Lose(Log& log, Followed& f, bool watch_gone) {
    if (f.wd >= 0) {
        if (!watch_gone) ::inotify_rm_watch(log.inotify_fd, f.wd);
        log.by_watch.erase(f.wd);
    }
    f.wd = -1;
    f.present = false;
    f.open.Close();
}

// The folder at the channel's path is still the one watched; one that went is looked for again.
void Check(Log& log, Followed& f) {
    struct stat status{};
    const bool there = ::stat(f.folder.c_str(), &status) == 0;
    if (f.present && there && status.st_dev == f.device && status.st_ino == f.inode) return;
    if (f.present) Lose(log, f, false);
    if (there) Attach(log, f);
}

void ReadWatch(Log& log) {
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(log.inotify_fd, buffer, sizeof(buffer));
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                for (auto& [channel, f] : log.followed) f->dirty = f->check_all = true;
                continue;
            }
            const auto it = log.by_watch.find(event->wd);
            if (it == log.by_watch.end()) continue;
            Followed& f = *it->second;
            f.dirty = true;
            if ((event->mask & IN_MODIFY) && event->len > 0) {
                const auto first = SegmentFirst(event->name);
                if (first && *first < f.newest) f.late_check.insert(*first);
            }
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                Lose(log, f, (event->mask & IN_IGNORED) != 0);
            }
        }
    }
}

bool Before(const Position& a, const Position& b) { return a.record < b.record; }
bool Same(const Position& a, const Position& b) {
    return a.log == b.log && a.segment == b.segment && a.offset == b.offset && a.record == b.record &&
           a.skip_at == b.skip_at;
}

void SayBatch(const Followed& f, const Batch& batch) {
    if (batch.missed > 0) {
        ReportDiagnostic("Event log: a subscription to " + Utf16ToUtf8(f.channel) + " missed " +
                         std::to_string(batch.missed) +
                         " records that the log's retention removed before they were read");
    }
    if (batch.removed > 0) {
        ReportDiagnostic("Event log: a subscription to " + Utf16ToUtf8(f.channel) + " missed " +
                         std::to_string(batch.removed) +
                         " records removed from its folder before they were read (not by the log's retention)");
    }
}

// Late lines are copied to the end of the newest segment, where they are handed on; those that cannot be
// copied are said. A segment whose lock is held elsewhere is looked at again.
void CopyLate(Followed& f, const Batch& batch) {
    f.late_check.insert(batch.late_segments.begin(), batch.late_segments.end());
    if (std::exchange(f.check_all, false)) {
        const auto firsts = SegmentsOf(f.folder);
        if (!firsts.empty()) f.late_check.insert(firsts.begin(), firsts.end() - 1);
    }
    for (auto it = f.late_check.begin(); it != f.late_check.end();) {
        const LateLines late = CopyLateLines(f.folder, *it);
        if (late.busy) {
            f.dirty = true;
            f.retry_at = Clock::now() + std::chrono::milliseconds(20);
            ++it;
            continue;
        }
        if (late.copied > 0 || late.more) f.dirty = true;
        // Lines that cannot be copied stay past the mark: said once, and again only for more of them.
        uint64_t& said = f.late_said[*it];
        if (late.copied > 0 || late.found == 0) said = 0;
        if (late.found > late.copied + said) {
            const uint64_t count = late.found - late.copied - said;
            ReportDiagnostic("Event log: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
                             " appended to " + late.segment.string() + " after the next segment began " +
                             (count == 1 ? "is not handed on: it cannot" : "are not handed on: they cannot") +
                             " be copied to the newest segment");
            said = late.found - late.copied;
        }
        if (said == 0) f.late_said.erase(*it);
        it = late.more ? std::next(it) : f.late_check.erase(it);
    }
}

// The channel's lock held alone elsewhere: said once it has lasted a second, and when it is let go.
void NoteBusy(Followed& f, bool busy) {
    const auto now = Clock::now();
    if (!busy) {
        if (f.busy_said) {
            ReportDiagnostic("Event log: the lock of channel " + Utf16ToUtf8(f.channel) +
                             " was let go; its records are read again");
        }
        f.busy_since.reset();
        f.busy_said = false;
        return;
    }
    if (!f.busy_since) f.busy_since = now;
    if (!f.busy_said && now - *f.busy_since >= std::chrono::seconds(1)) {
        ReportDiagnostic("Event log: the lock of channel " + Utf16ToUtf8(f.channel) + " (" +
                         (f.folder / "lock").string() +
                         ") is held by another process; its records are read once it is let go");
        f.busy_said = true;
    }
    f.dirty = true;
    f.retry_at = now + std::chrono::milliseconds(20);
}

// A subscription leaves: where it stopped counts in what its channels' followers passed, or the stop's
// memory would keep the position of the pass before its last.
void NoteLeaving(Hub& hub, const Log& log, const Subscription& leaving) {
    for (const auto& follow : leaving.follows) {
        Position passed = follow.at;
        for (const auto& s : log.subscriptions) {
            if (s.get() == &leaving) continue;
            for (const auto& other : s->follows) {
                if (other.channel == follow.channel && Before(other.at, passed)) passed = other.at;
            }
        }
        NotePassed(hub, follow.channel, passed);
    }
}

// A batch's lines made entries. Damaged lines are said once a pass per kind, with their count: the first
// of each kind carries the failure, the others neither entry nor failure.
struct ReadLine {
    std::optional<Entry> entry;
    std::string failure;
};
// A line that is JSON up to its end and stops there: a writer stopped mid-line, and the next one ended it.
bool CutShort(const std::string& text) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) return false;
    try {
        [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return e.byte > text.size();
    }
    return false;
}

std::vector<ReadLine> ReadEntries(const Followed& f, const Batch& batch) {
    std::vector<ReadLine> read(batch.lines.size());
    std::map<std::string, std::vector<size_t>> kinds;
    const int64_t now = NowNs(CLOCK_REALTIME);
    for (size_t n = 0; n < batch.lines.size(); ++n) {
        const Line& line = batch.lines[n];
        std::string reason = line.damage;
        if (reason.empty()) read[n].entry = ParseEntry(line.text, f.channel, line.record, now, reason);
        if (reason == "is not JSON" && CutShort(line.text)) {
            reason = "is a line cut short (its writer stopped before its end; the next writer ended it): "
                     "that entry is lost";
        }
        if (read[n].entry) read[n].entry->log = f.log;
        if (!read[n].entry) kinds[reason].push_back(n);
    }
    const auto where = [&](size_t n) {
        const Line& line = batch.lines[n];
        return line.segment.string() + ": line " + std::to_string(line.line) + " (record " +
               std::to_string(line.record) + ")";
    };
    for (const auto& [reason, lines] : kinds) {
        std::string& failure = read[lines.front()].failure;
        failure = where(lines.front()) + " " + reason;
        if (lines.size() == 2) failure += "; 1 more line read with it the same, " + where(lines.back());
        if (lines.size() > 2) {
            failure += "; " + std::to_string(lines.size() - 1) + " more lines read with it the same, the last " +
                       where(lines.back());
        }
    }
    return read;
}

// Hands the next batch of a channel on to the subscriptions furthest behind in it; the hub's mutex is
// let go around each callback.
void Pump(Hub& hub, std::unique_lock<std::mutex>& lock, Log& log, Followed& f) {
    f.dirty = false;
    if (!f.present) return;
    std::vector<std::pair<std::shared_ptr<Subscription>, size_t>> readers;
    for (const auto& s : log.subscriptions) {
        for (size_t i = 0; i < s->follows.size(); ++i) {
            auto& follow = s->follows[i];
            if (follow.channel != f.channel) continue;
            if (follow.at.log != f.log) s->Moved(follow, s->Where(follow, f.folder, f.log));
            if (!s->held) readers.emplace_back(s, i);
        }
    }
    // What every follower has passed, before the batch and after it: the stop may come next.
    const auto note_passed = [&] {
        std::optional<Position> passed;
        for (const auto& s : log.subscriptions) {
            for (const auto& follow : s->follows) {
                if (follow.channel == f.channel && (!passed || Before(follow.at, *passed))) passed = follow.at;
            }
        }
        if (passed) NotePassed(hub, f.channel, *passed);
    };
    note_passed();
    if (readers.empty()) return;
    Position from = readers.front().first->follows[readers.front().second].at;
    for (const auto& [s, i] : readers) {
        if (Before(s->follows[i].at, from)) from = s->follows[i].at;
    }
    std::erase_if(readers, [&](const auto& r) { return !Same(r.first->follows[r.second].at, from); });
    Batch batch = ReadAfter(f.folder, f.open, from);
    NoteBusy(f, batch.busy);
    if (batch.busy) return;
    if (batch.newest != 0) f.newest = batch.newest;
    SayBatch(f, batch);
    const auto entries = ReadEntries(f, batch);
    for (size_t n = 0; n < batch.lines.size(); ++n) {
        const Line& line = batch.lines[n];
        const Position& after = n + 1 < batch.lines.size() ? batch.lines[n + 1].at : batch.end;
        const std::optional<Entry>& entry = entries[n].entry;
        const std::string& failure = entries[n].failure;
        for (const auto& [s, i] : readers) {
            if (!s->open || s->held || log.stop) continue;
            if (!entry && failure.empty()) {  // said with the first of its kind
                s->Moved(s->follows[i], after);
                continue;
            }
            if (s->SafeAlready(f.channel, f.log, line.record)) {  // safe before this start: not again
                s->Moved(s->follows[i], after);
                continue;
            }
            log.delivering = s.get();
            // Noted before the callback runs: the agent may say the record safe from inside it.
            if (entry) NoteHandedOn(hub, f.channel, line.at);
            lock.unlock();
            const auto outcome = s->Deliver(entry, failure);
            lock.lock();
            if (entry && outcome != Subscription::Outcome::kAccepted) ForgetHandedOn(hub, f.channel, line.at);
            log.delivering = nullptr;
            hub.delivered.notify_all();
            // A close that came meanwhile leaves it past what its callback took.
            if (outcome == Subscription::Outcome::kDeclined) {
                s->held = true;
                continue;
            }
            s->Moved(s->follows[i], after);
            if (!s->open) {  // closed from inside its callback, perhaps the stop's last close
                NoteLeaving(hub, log, *s);
                StopIfIdle(hub);
            }
        }
        // Within a batch too, with what every follower has passed so far: a kill costs what was handed
        // on since, however long the batch takes.
        if (hub.memory_dirty && !log.stop && Clock::now() - log.written >= kMemoryWriteEvery) {
            note_passed();
            log.written = Clock::now();
            WriteMemory(hub, false);
        }
    }
    if (batch.lines.empty()) {
        for (const auto& [s, i] : readers) {
            if (s->open && !s->held) s->Moved(s->follows[i], batch.end);
        }
    }
    note_passed();
    // More to read, or others behind: another pass.
    f.dirty = !batch.lines.empty() || !Same(batch.end, from);
    for (const auto& s : log.subscriptions) {
        for (const auto& follow : s->follows) {
            if (follow.channel == f.channel && !s->held && !Same(follow.at, batch.end)) f.dirty = true;
        }
    }
    CopyLate(f, batch);
}

void Run(const std::shared_ptr<Log>& log) {
    SetCurrentThreadName("zelko-eventlog");
    auto& hub = TheHub();
    std::unique_lock lock(hub.mutex);
    auto checked = Clock::now();
    while (!log->stop) {
        bool dirty = false, missing = false;
        auto next = Clock::time_point::max();  // a channel whose lock was held elsewhere is read again
        for (const auto& [channel, f] : log->followed) {
            const bool now_due = f->retry_at <= Clock::now();
            dirty = dirty || (f->dirty && f->present && now_due);
            if (f->dirty && f->present && !now_due) next = std::min(next, f->retry_at);
            missing = missing || !f->present;
        }
        const auto check_every = missing ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
        if (!dirty) {
            auto until = checked + check_every;
            if (hub.memory_dirty) until = std::min(until, log->written + kMemoryWriteEvery);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(Clock::duration::zero(), std::min(until, next) - Clock::now()));
            pollfd fds[] = {{log->inotify_fd, POLLIN, 0}, {log->wake_fd, POLLIN, 0}};
            lock.unlock();
            ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait.count() + 1, 1000)));
            lock.lock();
            if (log->stop) break;
        }
        uint64_t woken = 0;
        (void)!::read(log->wake_fd, &woken, sizeof(woken));
        ReadWatch(*log);
        for (auto& [channel, f] : log->followed) {
            if (!f->present && f->dirty) Check(*log, *f);  // gone just now: perhaps made again already
        }
        if (Clock::now() - checked >= check_every) {
            checked = Clock::now();
            for (auto& [channel, f] : log->followed) Check(*log, *f);
        }
        std::erase_if(log->followed, [&](auto& item) {
            if (item.second->followers > 0) return false;
            Lose(*log, *item.second, false);
            return true;
        });
        for (auto& [channel, f] : log->followed) {
            if (log->stop) break;
            if (f->dirty && f->retry_at <= Clock::now()) Pump(hub, lock, *log, *f);
        }
        if (hub.memory_dirty && Clock::now() - log->written >= kMemoryWriteEvery) {
            log->written = Clock::now();
            WriteMemory(hub, false);
        }
    }
}

std::shared_ptr<Log> StartLog(Hub& hub) {
    if (hub.log) return hub.log;
    auto log = std::make_shared<Log>();
    log->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (log->inotify_fd < 0) {
        FailWatch(errno, "cannot watch the event log's channel folders");
        return nullptr;
    }
    log->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (log->wake_fd < 0) {
        FailWatch(errno, "cannot wake the event log's thread");
        return nullptr;
    }
    return log;
}

// Whether the folder was made at `since_ns` or later; false where the file system keeps no birth time.
bool BornSince(const fs::path& folder, int64_t since_ns) {
    struct statx status{};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &status) != 0 || !(status.stx_mask & STATX_BTIME)) {
        return false;
    }
    return status.stx_btime.tv_sec * 1'000'000'000 + status.stx_btime.tv_nsec >= since_ns;
}

// Follows the subscription's channels from where it starts; false with the last error set.
bool FollowChannels(Hub& hub, Log& log, Subscription& s, const std::set<std::u16string>& channels) {
    for (const auto& channel : channels) {
        auto& slot = log.followed[channel];
        if (!slot) {
            slot = std::make_unique<Followed>();
            slot->channel = channel;
            slot->folder = *ChannelFolder(channel);
            if (!Attach(log, *slot)) {
                const int error = errno;
                log.followed.erase(channel);
                FailWatch(error, "cannot watch event log channel folder " + ChannelFolder(channel)->string());
                return false;
            }
        }
        hub.known.insert(channel);
        Followed& f = *slot;
        ++f.followers;
        Position at = StartOf(f.present ? f.log : std::string());
        if (s.bookmark) {
            if (s.bookmark->ends && f.present) s.bookmark->ends->Learn(channel, f.folder, f.log);
            if (auto known = s.bookmark->Known(channel, at.log)) {
                at = *known;
            } else if (!s.bookmark->Knows(channel)) {
                // A channel the bookmark took no place in: from its end now, as with no bookmark, and the
                // bookmark with it; from its start when its folder was made after the bookmark.
                if (f.present && !(s.bookmark->ends && BornSince(f.folder, s.bookmark->ends->made_ns))) {
                    at = EndOf(f.folder, f.log);
                }
                s.bookmark->next[channel] = at;
            }
        } else if (f.present) {
            at = EndOf(f.folder, f.log);
        }
        s.follows.push_back({channel, at, {}});
        f.dirty = true;
    }
    return true;
}

void Unfollow(Log& log, Subscription& s) {
    for (const auto& follow : s.follows) {
        const auto it = log.followed.find(follow.channel);
        if (it != log.followed.end() && it->second->followers > 0) --it->second->followers;
    }
}

}  // namespace

Log::~Log() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
}

void Log::Wake() const {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
}

Hub& TheHub() {
    static auto* hub = new Hub;  // outlives every thread of the log
    return *hub;
}

bool Bookmark::Knows(const std::u16string& channel) const {
    return next.count(channel) > 0 || (ends && ends->channels.count(channel) > 0);
}

std::optional<Position> Bookmark::Known(const std::u16string& channel, const std::string& log) const {
    auto known = [&](const std::map<std::u16string, Position>& at) -> std::optional<Position> {
        if (const auto it = at.find(channel); it != at.end() && it->second.log == log) return it->second;
        if (log.empty()) return std::nullopt;
        for (const auto& [name, position] : at) {
            if (position.log == log) return position;
        }
        return std::nullopt;
    };
    if (auto position = known(next)) return position;
    if (auto position = left.Find(log)) return position;
    if (ends) return known(ends->at);
    return std::nullopt;
}

void Ends::Learn(const std::u16string& channel, const fs::path& folder, const std::string& log) {
    if (seen.empty() || log.empty()) return;
    const Glimpse now = GlimpseOf(folder);
    auto it = seen.find(channel);
    if (it == seen.end() || !now.SameLog(it->second)) {
        it = std::find_if(seen.begin(), seen.end(), [&](const auto& one) { return now.SameLog(one.second); });
    }
    if (it == seen.end()) return;
    at[it->first] = EndSeen(folder, log, it->second);
    seen.erase(it);
}

void LeftLogs::Leave(const Position& at) {
    std::erase_if(positions, [&](const Position& p) { return p.log == at.log; });
    positions.push_back(at);
    if (positions.size() > 16) positions.erase(positions.begin());
}

std::optional<Position> LeftLogs::Find(const std::string& log) const {
    for (const auto& p : positions) {
        if (p.log == log) return p;
    }
    return std::nullopt;
}

namespace {

const std::string& ProcessToken() {
    static const std::string token = [] {
        std::random_device random;
        char text[24];
        std::snprintf(text, sizeof(text), "%08x%08x", random(), random());
        return std::string(text);
    }();
    return token;
}

// Reads a text of BookmarkText into the bookmark; false when it is not one of this process.
bool ReadBookmarkText(Hub& hub, const nlohmann::json& text, Bookmark& bookmark) {
    if (!text.is_object() || text.size() != 2) return false;
    const auto ends = text.find("ends");
    const auto next = text.find("next");
    if (ends == text.end() || !ends->is_string() || next == text.end() || !next->is_object()) return false;
    const std::string& name = ends->get_ref<const std::string&>();
    const std::string prefix = ProcessToken() + "/";
    if (name.rfind(prefix, 0) != 0 || name.size() > prefix.size() + 20 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos || name.size() == prefix.size()) {
        return false;
    }
    for (const auto& [channel, json] : next->items()) {
        const auto position = PositionOf(json);
        if (channel.empty() || !ChannelFolder(Utf8ToUtf16(channel)) || !position) return false;
        bookmark.next[Utf8ToUtf16(channel)] = *position;
    }
    const auto shared = hub.ends.find(std::stoull(name.substr(prefix.size())));
    if (shared != hub.ends.end()) bookmark.ends = shared->second.lock();
    return true;
}

}  // namespace

nlohmann::json BookmarkText(const Bookmark& bookmark) {
    nlohmann::json next = nlohmann::json::object();
    for (const auto& [channel, position] : bookmark.next) next[Utf16ToUtf8(channel)] = PositionJson(position);
    return {{"ends", ProcessToken() + "/" + std::to_string(bookmark.ends ? bookmark.ends->serial : 0)},
            {"next", next}};
}

void Subscription::Close() {
    auto& hub = TheHub();
    std::shared_ptr<Log> stopped;
    {
        std::unique_lock lock(hub.mutex);
        if (!open) return;
        open = false;
        auto& subscriptions = log->subscriptions;
        std::erase_if(subscriptions, [this](const auto& s) { return s.get() == this; });
        Unfollow(*log, *this);
        const bool inside = log->thread.get_id() == std::this_thread::get_id();
        if (!inside) hub.delivered.wait(lock, [&] { return log->delivering != this; });
        NoteLeaving(hub, *log, *this);
        if (subscriptions.empty()) {
            log->stop = true;
            log->Wake();
            stopped = std::move(log);
            hub.log.reset();
            StopIfIdle(hub);
        }
        log.reset();
    }
    if (!stopped || !stopped->thread.joinable()) return;
    if (stopped->thread.get_id() == std::this_thread::get_id()) {
        stopped->thread.detach();  // it holds the log and ends after this callback
    } else {
        stopped->thread.join();
    }
}

bool Subscription::Open(const std::shared_ptr<Subscription>& subscription,
                        const std::set<std::u16string>& channels) {
    auto& hub = TheHub();
    std::unique_lock lock(hub.mutex);
    hub.stopped = false;
    const bool starting = !hub.log;
    auto log = StartLog(hub);
    if (!log) return false;
    if (!FollowChannels(hub, *log, *subscription, channels)) {
        Unfollow(*log, *subscription);
        if (!starting) log->Wake();
        return false;
    }
    if (starting) {
        try {
            log->thread = std::thread([log] { Run(log); });
        } catch (const std::system_error& e) {
            FailWatch(e.code().value(), "no thread");
            return false;
        } catch (const std::bad_alloc&) {
            FailWatch(ENOMEM, "no thread");
            return false;
        }
        hub.log = log;
    }
    subscription->open = true;
    subscription->log = log;
    log->subscriptions.push_back(subscription);
    // A channel the memory does not name yet is named from where this one starts, at once: a kill
    // before the first write would leave the next start at the channel's end, past what came since.
    bool named = false;
    for (const auto& follow : subscription->follows) {
        const auto known = hub.pending.find(follow.channel);
        if (follow.at.log.empty() || (known != hub.pending.end() && known->second.log == follow.at.log &&
                                      known->second.passed_known)) {
            continue;
        }
        NotePassed(hub, follow.channel, follow.at);
        named = true;
    }
    if (named) {
        log->written = Clock::now();
        WriteMemory(hub, false);
    }
    log->Wake();
    return true;
}

void Closed(EvtObject& object) {
    if (auto* subscription = dynamic_cast<Subscription*>(&object)) return subscription->Close();
    if (!dynamic_cast<Bookmark*>(&object)) return;
    auto& hub = TheHub();
    std::lock_guard lock(hub.mutex);
    if (hub.bookmarks > 0) --hub.bookmarks;
    StopIfIdle(hub);
}

bool IsSubscription(const EvtObject& object) { return dynamic_cast<const Subscription*>(&object) != nullptr; }

}  // namespace event_log

using namespace event_log;

EvtHandle EvtCreateBookmark(const char16_t* bookmark_text) {
    t_extended_status.clear();
    nlohmann::json text;
    auto bookmark = std::make_shared<Bookmark>();
    auto& hub = TheHub();
    if (bookmark_text != nullptr) {
        text = nlohmann::json::parse(Utf16ToUtf8(bookmark_text), nullptr, false);
        std::lock_guard lock(hub.mutex);
        if (text.is_discarded() || !ReadBookmarkText(hub, text, *bookmark)) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
    }
    if (!bookmark->ends) {
        // Only the channels the log knows, each glimpsed outside the lock: no file read or made, no
        // descriptor or watch kept. Where the start stands in those the memory names was read by the start.
        auto ends = std::make_shared<Ends>();
        ends->made_ns = NowNs(CLOCK_REALTIME_COARSE);
        {
            std::lock_guard lock(hub.mutex);
            ends->channels = hub.known;
        }
        for (const auto& channel : ends->channels) {
            if (const Glimpse glimpse = GlimpseOf(*ChannelFolder(channel)); glimpse.inode != 0) {
                ends->seen[channel] = glimpse;
            }
        }
        std::lock_guard lock(hub.mutex);
        RestoreInto(hub, *ends);
        ends->serial = ++hub.serials;
        std::erase_if(hub.ends, [](const auto& item) { return item.second.expired(); });
        hub.ends[ends->serial] = ends;
        bookmark->ends = std::move(ends);
    }
    {
        std::lock_guard lock(hub.mutex);
        ++hub.bookmarks;
    }
    return RegisterHandle(bookmark);
}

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
    std::set<std::u16string> channels;
    for (const auto& part : *parts) {
        if (!ChannelFolder(part.channel)) {
            SetLastError(kErrorEvtChannelNotFound);
            return nullptr;
        }
        if (!part.suppress) channels.insert(part.channel);
    }
    auto subscription = std::make_shared<Subscription>(std::move(*parts), context, callback, std::move(after));
    if (!Subscription::Open(subscription, channels)) return nullptr;
    return RegisterHandle(subscription);
}

bool EventLogWillFollow(const char16_t* channel_path, const char16_t* query) {
    t_extended_status.clear();
    const auto parts = ParseQuery(channel_path, query);
    if (!parts) return Fail(kErrorEvtInvalidQuery);
    std::set<std::u16string> channels;
    for (const auto& part : *parts) {
        if (!ChannelFolder(part.channel)) return Fail(kErrorEvtChannelNotFound);
        if (!part.suppress) channels.insert(part.channel);
    }
    auto& hub = TheHub();
    bool remembered = false;
    {
        std::lock_guard lock(hub.mutex);
        hub.known.insert(channels.begin(), channels.end());
        remembered = !hub.file.empty();
    }
    if (!remembered) return true;
    // The memory names each from its end now, unless it knows where that log stands already; the end is
    // read outside the lock (a read of the newest segment).
    std::map<std::u16string, std::string> logs;
    for (const auto& channel : channels) {
        const fs::path folder = *ChannelFolder(channel);
        struct stat status{};
        const bool there = ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        logs[channel] = there ? LogIdOf(folder) : "";
    }
    const auto named = [&](const std::u16string& channel, const std::string& log) {
        const auto known = hub.pending.find(channel);
        return known != hub.pending.end() && known->second.passed_known && known->second.log == log;
    };
    {
        std::lock_guard lock(hub.mutex);
        std::erase_if(logs, [&](const auto& item) { return named(item.first, item.second); });
    }
    std::map<std::u16string, Position> ends;
    for (const auto& [channel, log] : logs) {
        ends[channel] = log.empty() ? StartOf(log) : EndOf(*ChannelFolder(channel), log);
    }
    std::lock_guard lock(hub.mutex);
    bool changed = false;
    for (const auto& [channel, end] : ends) {
        if (named(channel, end.log)) continue;
        NotePassed(hub, channel, end);
        changed = true;
    }
    if (changed && !hub.log) WriteMemory(hub, false);
    return true;
}

void EvtDeclineDelivery() { t_declined = true; }

std::string EventLogOf(EvtHandle event) {
    const auto object = Find<EventObject>(event);
    return object ? object->entry.log : std::string();
}

}  // namespace zelko::platform
