// What is taken: entry files read, and the watch's events made into each journal's records, numbered
// per channel; and what each journal knows of the files it took (Journal::taken), so that one is not
// taken twice. Everything here runs under the hub's mutex, but for the reading of entry files, which
// needs no lock.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

// What the journal remembers of a file is a 64-bit digest of its identity and one of its content.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

int64_t NsOf(const statx_timestamp& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileKey KeyOf(const struct statx& status) {
    return {makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
            (status.stx_mask & STATX_BTIME) ? NsOf(status.stx_btime) : 0};
}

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

// Reads the entry of a record from the file it names in the folder it was taken in, as long as that
// file still holds what the record took: another file there now, or other content, is kGone, since
// what was written since has a record of its own once it is complete; no file there is kMissing.
// `folder` is the path the record's folder had, for the failure's text.
Read ReadRecord(const fs::path& folder, const Folder& dir, const std::u16string& channel,
                const Record& record, std::optional<Entry>& entry, std::string& failure) {
    const fs::path file = folder / record.name;
    FileNow now;
    std::string reason;
    if (!ReadEntryFile(dir, record.name, now, reason)) return Read::kMissing;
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

uint64_t DigestOf(const FileKey& key) {
    return Mix(Mix(Mix(key.inode) ^ static_cast<uint64_t>(key.born_ns)) ^ key.device);
}
uint64_t DigestOf(const Content& content) { return Mix(content.hash ^ Mix(content.size)); }

// Remembers what the journal took of a file, forgetting the oldest past the bound.
void Remember(Log&, Journal& journal, const FileNow& now, uint64_t number) {
    journal.taken.Remember(DigestOf(now.key), DigestOf(now.content), now.changed_ns, number);
}

void ForgetTaken(Log&, Journal& journal, const FileKey& key) { journal.taken.Forget(DigestOf(key)); }

// Takes an entry file completed under `name`, read as `now`, unless its content is what the journal
// took of it already (a touch, a change of mode, a rename within the folder, an open and close with
// nothing written). One found by a scan rather than by its completion is taken only once it reads
// whole: its writer's close completes it.
void TakeRead(Log& log, Journal& journal, const std::string& name, const FileNow& now,
              const std::string& reason, bool scanned) {
    TakenFiles::Known* known = journal.taken.Find(DigestOf(now.key));
    if (reason.empty() && known != nullptr && known->content == DigestOf(now.content)) {
        // Renamed within the folder: a record not yet handed on reads it under its new name.
        if (Record* record = journal.At(known->number); record && record->key == now.key) record->name = name;
        // Remembered anew when its inode changed (a touch, a rename): the bound forgets files in
        // the order of their change times, by which a rescan tells the forgotten ones.
        if (known->changed_ns != now.changed_ns) Remember(log, journal, now, known->number);
        return;
    }
    if (scanned && (!reason.empty() || !nlohmann::json::accept(now.text))) return;
    // One that could not be read is handed on as a failure, and taken again once it can be.
    if (reason.empty()) Remember(log, journal, now, journal.next);
    journal.records.push_back(
        {journal.next++, ++log.order, journal.folder_id, name, now.key, now.content, NowNs(CLOCK_REALTIME)});
    ++log.waiting[journal.folder_id];
}

void TakeFile(Log& log, Journal& journal, const std::string& name, bool scanned) {
    if (journal.wd < 0) return;
    const FolderRef dir = OpenFolder(log, journal.folder_id, journal.folder);
    FileNow now;
    std::string reason;
    if (dir && ReadEntryFile(*dir, name, now, reason)) TakeRead(log, journal, name, now, reason, scanned);
}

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
            FolderId(status.st_dev, status.st_ino) != journal.folder_id)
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
                 FolderId(status.st_dev, status.st_ino) != child->second.folder_id))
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
void Drain(Log& log, std::unique_lock<std::mutex>* lock, bool once) {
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
                SettleAdrift(log);
            }
        }
    }
    Prune(log);
    CloseIdleFolders(log);
    // Taken here on another thread than the loop's, whose watch will not wake it for them.
    if (log.order != order && log.loop) log.loop->Wake();
}

}  // namespace event_log

}  // namespace zelko::platform
