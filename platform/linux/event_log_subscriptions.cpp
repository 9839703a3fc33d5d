// What is handed on: subscriptions, the thread that hands records to their callbacks and the one that
// reads the watch, each subscription's place per channel (Subscription::Passed), and dropping the
// records and journals nothing needs any more. All of it under the hub's mutex; callbacks run
// without it.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"
#include "platform/thread_name.h"

namespace zelko::platform {
namespace event_log {

namespace {

// A backlog is handed on in turns this long, the memory written after each: a kill finds it at most
// this far behind what was accepted.
constexpr auto kDeliverBetweenWrites = std::chrono::seconds(1);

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

// Stops the reader of a loop whose delivery thread could not start; caller holds the hub's mutex.
// The reader is handed back to be joined once that mutex is released: it may be waiting for it.
std::thread StopUnstarted(Loop& loop, int error) {
    FailWatch(error, "no thread");
    loop.Stop();
    return std::move(loop.reader);
}

}  // namespace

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
            const bool forced = journal.records.front().number >= needed;
            if (forced) journal.forced_floor = journal.records.front().number + 1;
            Accept(log, journal, journal.records.front(), forced);
            if (const auto waiting = log.waiting.find(journal.records.front().folder);
                waiting != log.waiting.end() && --waiting->second == 0)
                log.waiting.erase(waiting);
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
        return journal.wd < 0 && !journal.channel.empty() && journal.records.empty() &&
               journal.missing == 0 && &journal != log.handing &&
               std::none_of(log.subscriptions.begin(), log.subscriptions.end(),
                            [&](const auto& subscription) { return subscription->Follows(journal); }) &&
               std::none_of(bookmarks.begin(), bookmarks.end(),
                            [&](const auto& bookmark) { return bookmark->next.count(journal.channel) != 0; });
    });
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
        // A channel watched already is followed as it is: were its folder renamed away and another
        // made in its place, replacing its watch here would lose what the watch still holds queued,
        // and the queue says so itself.
        const auto watched = log.journals.find(*folder);
        Journal* journal = watched != log.journals.end() && watched->second.wd >= 0 ? &watched->second
                           : fs::is_directory(*folder) ? WatchFolder(log, *folder, part.channel, error)
                                                       : nullptr;
        if (journal == nullptr) {
            FailWatch(error, folder->string());
            return false;
        }
        if (std::none_of(follows.begin(), follows.end(),
                         [&](const Follow& f) { return f.journal == journal; }))
            follows.push_back({journal, journal->next});
    }
    SettleAdrift(log);
    return true;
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
    for (const auto& follow : follows) log->restore_due = log->restore_due || follow.journal->restore;
    subscription->follows_ = std::move(follows);
    subscription->log_ = log;
    subscription->open = true;
    log->subscriptions.push_back(subscription);
    log->loop->Wake();
    return true;
}

bool Subscription::DeliverPending(Log& log, Loop& loop) {
    auto& hub = TheHub();
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<std::shared_ptr<Subscription>> group;
        Journal* journal = nullptr;
        Record record;
        fs::path folder;
        FolderRef dir;
        std::u16string channel;
        {
            std::lock_guard lock(hub.mutex);
            if (loop.stop) return false;
            const Record* first = nullptr;
            for (const auto& subscription : log.subscriptions) {
                if (subscription->held) continue;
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
                // What was handed on leaves the journals (remembered), and no longer holds its folder open.
                Prune(log);
                CloseIdleFolders(log);
                return true;
            }
            if (std::chrono::steady_clock::now() - began >= kDeliverBetweenWrites) {
                // A backlog: what it accepted so far is remembered, and written before it goes on.
                Prune(log);
                loop.Wake();
                return true;
            }
            record = *first;
            folder = journal->folder;
            dir = OpenFolder(log, record.folder, folder);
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
        // A folder that left the log, or is gone, holds none of its entries for the log.
        const auto read_record = [&] {
            return dir ? ReadRecord(folder, *dir, channel, record, entry, failure) : Read::kMissing;
        };
        Read read = read_record();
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
                    ForgetTaken(log, *journal, record.key);
                    break;
                }
                record.name = now->name;
            }
            read = read_record();
        }
        for (const auto& subscription : group) {
            {
                std::lock_guard lock(hub.mutex);
                if (loop.stop) return false;
                if (!subscription->open) continue;
                loop.delivering = subscription.get();
            }
            const bool declined =
                (read == Read::kEntry || read == Read::kFailure) && subscription->Deliver(entry, failure);
            std::lock_guard lock(hub.mutex);
            if (declined) {
                // Not taken: it stays for whatever follows this subscription's bookmark, or the next start.
                subscription->held = true;
                if (Record* declined_record = journal->At(record.number)) declined_record->declined = true;
            } else {
                subscription->Passed(*journal, record.number);
                // Closed from its callback: its last entry is remembered before the log may end.
                if (!subscription->open) Prune(log);
            }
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
    std::shared_ptr<MemoryFile> memory;
    {
        std::unique_lock lock(hub.mutex);
        if (!open) return;
        open = false;
        log = std::move(log_);
        std::erase_if(log->subscriptions, [this](const auto& s) { return s.get() == this; });
        const std::shared_ptr<Loop> loop = log->loop;
        if (loop && std::this_thread::get_id() != loop->thread_id)
            hub.delivered.wait(lock, [&] { return loop->delivering != this; });
        // Entries found gone so far are said now: the delivery says them only once it is idle.
        ReportMissing(*log);
        Prune(*log);
        EraseGone(*log);
        if (log->subscriptions.empty() && log->loop) {
            log->loop->Stop();
            // Its reader may be in a rescan: that stops, and the next reader does it again.
            log->stop_rescan = log->rescanning;
            hub.rescanned.notify_all();
            stopped = std::move(log->loop);
            memory = log->memory;
        }
    }
    // The last one out writes what was accepted; what it cannot is said with its count.
    if (memory) memory->Flush(true);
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
        int wait_ms = -1;
        {
            std::unique_lock lock(hub.mutex);
            if (loop->stop) return;
            if (log->restore_due) {
                // After a rescan the reader runs, whose takings come after it.
                hub.rescanned.wait(lock, [&] { return !log->rescanning || loop->stop; });
                if (loop->stop) return;
                RestoreScan(*log, lock);
                continue;
            }
            wait_ms = MemoryWaitMs(*log);
        }
        // What was accepted is written at once, outside the hub's mutex (a failed write a second later).
        if (wait_ms == 0) {
            log->memory->Flush();
            continue;
        }
        pollfd fds[1] = {{loop->wake_fd, POLLIN, 0}};
        if (::poll(fds, 1, wait_ms) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(loop->wake_fd, &count, sizeof(count));
        }
    }
}

}  // namespace event_log

using namespace event_log;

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
    return RegisterHandle(subscription);
}

void EvtDeclineDelivery() { t_declined = true; }

}  // namespace zelko::platform
