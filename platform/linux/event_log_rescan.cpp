// The rescan after the kernel dropped events: every channel folder listed again and what was not
// taken in it taken, each file once. Runs under the hub's mutex, which it lets go while it lists and
// reads (Log::rescanning says so meanwhile).

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "platform/diagnostics.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

// Tests: run once by each rescan while it reads the channel folders.
std::function<void()> g_rescan_step;

}  // namespace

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

size_t TakeFound(Log& log, Journal& journal, const Folder& folder, const std::vector<Listed>& found,
                 const std::function<void(const std::function<void()>&)>& unlocked,
                 const std::function<bool()>& stopped, const std::function<bool()>& gone) {
    size_t taken = 0;
    for (size_t first = 0; first < found.size() && !stopped(); first += kRescanBatch) {
        const size_t end = std::min(found.size(), first + kRescanBatch);
        std::vector<std::tuple<bool, FileNow, std::string>> read(end - first);
        unlocked([&] {
            for (size_t i = first; i < end; ++i) {
                auto& [there, now, reason] = read[i - first];
                there = ReadEntryFile(folder, found[i].name, now, reason);
            }
        });
        if (gone()) break;
        const uint64_t before = journal.next;
        for (size_t i = first; i < end; ++i) {
            const auto& [there, now, reason] = read[i - first];
            if (there) TakeRead(log, journal, found[i].name, now, reason, true);
        }
        taken += journal.next - before;
        // Handed on while the reading goes on.
        if (journal.next != before && log.loop) log.loop->Wake();
    }
    return taken;
}

std::vector<Listed> EntryFilesIn(Log& log, const Journal& journal, int64_t since) {
    const FolderRef dir = journal.wd >= 0 ? OpenFolder(log, journal.folder_id, journal.folder) : nullptr;
    if (!dir) return {};
    std::vector<Listed> found = ListEntryFiles(*dir, since);
    DropUnchanged(journal, found);
    return found;
}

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
        int wd;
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
        if (journal.channel.empty()) continue;
        ++folders;
        targets.push_back({&journal, journal.wd, journal.ScanFrom()});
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
        // A journal whose folder went meanwhile: what is in the folder now is walked anew.
        const auto gone = [&] { return target.journal->wd != target.wd; };
        const FolderRef dir =
            gone() ? nullptr : OpenFolder(log, target.journal->folder_id, target.journal->folder);
        if (!dir) continue;
        std::vector<Listed> found;
        unlocked([&] { found = ListEntryFiles(*dir, target.from); });
        if (gone() || (lock && log.stop_rescan)) continue;
        DropUnchanged(*target.journal, found);
        taken += TakeFound(log, *target.journal, *dir, found, unlocked,
                           [&] { return lock && log.stop_rescan; }, gone);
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

}  // namespace event_log

using namespace event_log;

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

void SetEventLogRescanStep(std::function<void()> step) {
    std::lock_guard lock(TheHub().mutex);
    g_rescan_step = std::move(step);
}

}  // namespace zelko::platform
