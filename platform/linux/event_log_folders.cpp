// The watch: one inotify instance for the log, a journal per channel folder and how folders are
// walked, watched, lost and watched again. Everything here runs under the hub's mutex.

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

// A deleted folder's own events come only once nothing holds it open, and its journal does: its
// parent's IN_DELETE tells it is gone.
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// Channel folders nest ("A/Operational"); deeper than this is not a channel.
constexpr int kDeepestChannel = 16;
// Folders kept open at once, besides those that entries taken in them wait in: one of those may have
// left the log since, and is read through no other way.
constexpr size_t kMaxOpenFolders = 16;

}  // namespace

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
    OpenMemory(hub, *log);
    hub.log = log;
    return log;
}

// The wall clock that file times are taken from less the boot clock: it moves only when the wall
// clock is stepped (or slewed).
int64_t ClockOffsetNs() { return NowNs(CLOCK_REALTIME) - NowNs(CLOCK_BOOTTIME); }

// The folder's journal, watched from now on; null with errno's value in `error` when it cannot be.
Journal* WatchFolder(Log& log, const fs::path& folder, const std::u16string& channel, int& error,
                     bool* known) {
    auto& journal = log.journals[folder];
    // The watch is put on the folder opened, so that the two are one folder whatever is renamed; the
    // folder is closed again, as the watch holds none of it open.
    const Folder opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    // The same folder gives the same descriptor: one watch however many subscriptions share it.
    const int wd =
        opened.fd >= 0 && ::fstat(opened.fd, &status) == 0
            ? ::inotify_add_watch(log.inotify_fd, ("/proc/self/fd/" + std::to_string(opened.fd)).c_str(),
                                  kWatchMask)
            : -1;
    if (wd < 0) {
        error = errno;
        if (journal.folder.empty()) log.journals.erase(folder);
        return nullptr;
    }
    const auto watcher = log.by_watch.find(wd);
    // Its own folder back at its name after its watch was let go (moved out of the log and back, or
    // on from a name whose move was read late): no new folder, whatever the watch's number.
    const bool own_back = journal.wd < 0 && journal.lost && watcher == log.by_watch.end() &&
                          journal.folder_id == FolderId(status.st_dev, status.st_ino);
    if (known) *known = watcher != log.by_watch.end() || own_back;
    if (journal.wd == wd) return &journal;
    if (journal.wd >= 0) {
        // Another folder is at its path now: the one it watched left, or is gone.
        ::inotify_rm_watch(log.inotify_fd, journal.wd);
        log.by_watch.erase(journal.wd);
        journal.wd = -1;
        journal.lost = true;
    }
    if (journal.folder.empty()) {
        journal.folder = folder;
        journal.channel = channel;
        RestoreTaken(log, journal);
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
    if (watcher != log.by_watch.end() && watcher->second != &journal) {
        moved = watcher->second;
        moved->wd = -1;
    }
    journal.folder_id = {status.st_dev, status.st_ino};
    journal.wd = wd;
    log.by_watch[wd] = &journal;
    journal.home = moved ? moved->home : folder;
    // Its channel's own folder back from other names: what was written into it meanwhile, and not
    // taken here, is this channel's now.
    if (own_back || (moved && moved->home == folder)) {
        for (const Listed& listed : EntryFilesIn(log, journal, journal.ScanFrom()))
            TakeFile(log, journal, listed.name, true);
    }
    if (moved) LoseFolder(log, *moved);
    return &journal;
}

namespace {

// Opens `path` when it is the folder `id`.
FolderRef OpenIfSame(const fs::path& path, const FolderId& id) {
    auto folder = std::make_shared<const Folder>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (folder->fd < 0 || ::fstat(folder->fd, &status) != 0 || FolderId(status.st_dev, status.st_ino) != id)
        return nullptr;
    return folder;
}

// The folder `id` among the subfolders of `parent`, opened; null when it is none of them.
FolderRef FindIn(const fs::path& parent, const FolderId& id) {
    DIR* listing = ::opendir(parent.c_str());
    if (listing == nullptr) return nullptr;
    FolderRef found;
    while (const dirent* item = ::readdir(listing)) {
        if (item->d_ino == id.second && (found = OpenIfSame(parent / item->d_name, id))) break;
    }
    ::closedir(listing);
    return found;
}

bool IsUnder(const fs::path& path, const fs::path& folder) {
    const auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end() && at != path.end();
}

}  // namespace

FolderRef OpenFolder(Log& log, const FolderId& id, const fs::path& path) {
    auto& open = log.open_folders;
    for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->first != id) continue;
        std::rotate(open.begin(), it, it + 1);
        return open.front().second;
    }
    FolderRef folder = OpenIfSame(path, id);
    // Renamed since: it is looked for beside where it was, then in every folder the log watches.
    if (!folder) folder = FindIn(path.parent_path(), id);
    for (auto it = log.journals.begin(); !folder && it != log.journals.end(); ++it) {
        if (it->second.wd >= 0 && it->first != path.parent_path()) folder = FindIn(it->first, id);
    }
    // Not found is kept as well while entries taken in it wait: it is not looked for at each.
    open.insert(open.begin(), {id, folder});
    if (open.size() > kMaxOpenFolders) {
        // The least recently used that no entry waits in: never one that still has work.
        const auto idle = std::find_if(open.rbegin(), std::prev(open.rend()),
                                       [&](const auto& item) { return log.waiting.count(item.first) == 0; });
        if (idle != std::prev(open.rend())) open.erase(std::next(idle).base());
    }
    return folder;
}

void CloseIdleFolders(Log& log) {
    std::erase_if(log.open_folders, [&](const auto& item) { return log.waiting.count(item.first) == 0; });
}

// Journals a folder and the folders under it. A folder made since the log watched its parent is
// new: the entries already in it are taken. One the log watched already (renamed here from within
// the log) is not, nor is an old one, which is listed only when it has subfolders (its link count
// says so where the file system counts them).
void Walk(Log& log, const fs::path& folder, bool fresh) {
    const fs::path relative = folder.lexically_relative(EventLogFolder());
    if (std::distance(relative.begin(), relative.end()) > kDeepestChannel) return;
    const bool root = relative == ".";
    int error = 0;
    bool known = false;
    Journal* journal = WatchFolder(log, folder, root ? std::u16string() : ChannelOf(folder), error, &known);
    if (journal == nullptr) return;  // a channel whose watch fails says so when it is subscribed
    journal->tree = true;
    if (fresh && !root && !known) {
        journal->fresh = true;
        for (const Listed& listed : EntryFilesIn(log, *journal, INT64_MIN))
            TakeFile(log, *journal, listed.name, true);
    }
    struct stat status {};
    if (!fresh && ::stat(folder.c_str(), &status) == 0 && status.st_nlink == 2) return;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        if (item.is_directory(ec) && !item.is_symlink(ec)) Walk(log, item.path(), fresh);
    }
}

// A folder's watch ended: it was deleted, or renamed away (the watch would follow it). Journaled
// again at once when a folder is back under its name, else when one is made there. The folders under
// it went with it unless they are still where they were.
void LoseFolder(Log& log, Journal& journal) {
    if (journal.wd >= 0) {
        ::inotify_rm_watch(log.inotify_fd, journal.wd);
        log.by_watch.erase(journal.wd);
    }
    journal.wd = -1;
    journal.lost = true;
    if (!journal.channel.empty())
        ReportDiagnostic("Event log channel folder " + journal.folder.string() +
                         " is gone; it is watched again when it is back");
    for (const auto& [path, other] : log.journals) {
        if (other.wd >= 0 && IsUnder(path, journal.folder)) log.adrift.push_back(path);
    }
    std::error_code ec;
    if (fs::is_directory(journal.folder, ec)) Walk(log, journal.folder, true);
}

void SettleAdrift(Log& log) {
    while (!log.adrift.empty()) {
        const fs::path path = std::move(log.adrift.back());
        log.adrift.pop_back();
        const auto journal = log.journals.find(path);
        struct stat status {};
        if (journal == log.journals.end() || journal->second.wd < 0 ||
            (::stat(path.c_str(), &status) == 0 &&
             FolderId(status.st_dev, status.st_ino) == journal->second.folder_id))
            continue;
        LoseFolder(log, journal->second);
    }
}

// Journals every channel folder of the log, once per log: a channel folder made, deleted or renamed
// away is seen by the watch on its parent.
void WalkRoot(Log& log) {
    const fs::path root = EventLogFolder();
    if (!log.walked.insert(root).second) return;
    std::error_code ec;
    fs::create_directories(root, ec);
    Walk(log, root, false);
    SettleAdrift(log);
}

}  // namespace event_log

using namespace event_log;

void SetEventLogBounds(size_t remembered, size_t lagging, uint64_t remembered_bytes) {
    g_remembered = remembered > 0 ? remembered : kMaxRemembered;
    g_lagging = lagging > 0 ? lagging : kMaxJournalRecords;
    g_memory_bound = remembered_bytes > 0 ? remembered_bytes : kMemoryBoundBytes;
}

}  // namespace zelko::platform
