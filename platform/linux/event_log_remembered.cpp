// What is remembered across starts of the process: which entry files the agent accepted, and when
// the log ran (event_log_memory_file.cpp keeps them on disk, under its own mutex). "Accepted" is
// decided here, as a record leaves its journal (Prune): passed by the delivery and not declined, or
// dropped past the lag bound. Restoring gives each journal first watched what earlier starts
// accepted in its channel; once a subscription follows it, the delivery's thread takes what changed
// in its folder while a start ran (this one's too, until the folder was watched) and is not known
// as handed on. The hub's mutex guards the log's part; the file has its own (the start's line is
// written under both).

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/diagnostics.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

// A failed write of the accepted files is tried again this long after.
constexpr auto kMemoryWriteEvery = std::chrono::seconds(1);

// A file's change time may lie a little past the coarse clock the runs and watches are timed by: what
// lies within this of both ends is both runs' (the journal takes a file once either way).
constexpr int64_t kClockSlackNs = 100'000'000;

// Whether a file changed at `changed_ns` lies in a run of the log, this one's included.
bool InRun(const std::vector<LogRun>& runs, int64_t changed_ns) {
    return std::any_of(runs.begin(), runs.end(), [&](const LogRun& run) {
        return changed_ns >= run.since && changed_ns - kClockSlackNs <= run.until;
    });
}

}  // namespace

void OpenMemory(Hub& hub, Log& log) {
    log.memory = std::make_shared<MemoryFile>(hub.taken_file, g_memory_bound.load());
    const int64_t since = NowNs(CLOCK_REALTIME_COARSE);
    RememberedLog remembered = log.memory->Open(since);
    for (auto& [name, channel] : remembered.channels) {
        std::u16string wide = Utf8ToUtf16(name);
        if (ChannelFolder(wide)) log.restored.emplace(std::move(wide), std::move(channel));
    }
    log.runs = std::move(remembered.runs);
    // This run from its start's line: what completes before a folder is watched is the restore's.
    if (!hub.taken_file.empty()) log.runs.push_back({since, INT64_MAX});
}

void RestoreTaken(Log& log, Journal& journal) {
    if (const auto restored = log.restored.find(journal.channel); restored != log.restored.end()) {
        for (const auto& file : restored->second.files)
            journal.taken.Remember(file.key, file.content, file.changed_ns, 0);
        journal.taken.ForgottenUpTo(restored->second.forgotten_ns);
        log.restored.erase(restored);
    }
    // Scanned once a subscription follows it (Subscription::Open).
    journal.restore = !log.runs.empty() && !journal.channel.empty();
}

void Accept(Log& log, Journal& journal, const Record& record, bool forced) {
    if (!log.memory || journal.channel.empty()) return;
    // What no subscription handed on is not remembered: the next start may have one for it.
    if (record.declined || (!forced && !record.passed)) return;
    const TakenFiles::Known* known = journal.taken.Find(DigestOf(record.key));
    if (known == nullptr || known->number != record.number) return;
    log.memory->Accept(Utf16ToUtf8(journal.channel), {known->key, known->content, known->changed_ns});
}

int MemoryWaitMs(Log& log) {
    if (!log.memory || !log.memory->Due()) return -1;
    const auto now = std::chrono::steady_clock::now();
    const auto due = log.written_at + kMemoryWriteEvery - now;
    if (due > std::chrono::steady_clock::duration::zero() && !log.memory->Pressing())
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count());
    log.written_at = now;
    return 0;
}

void RestoreScan(Log& log, std::unique_lock<std::mutex>& lock) {
    log.restore_due = false;
    struct Target {
        Journal* journal;
        int wd;
        int64_t until;
    };
    std::vector<Target> targets;
    int64_t earliest = INT64_MAX;
    for (const auto& run : log.runs) earliest = std::min(earliest, run.since);
    for (auto& [folder, journal] : log.journals) {
        // A channel no one follows waits for the start that does: nothing of it is read now.
        if (!journal.restore || std::none_of(log.subscriptions.begin(), log.subscriptions.end(),
                                             [&](const auto& s) { return s->Follows(journal); }))
            continue;
        journal.restore = false;
        if (journal.wd >= 0) targets.push_back({&journal, journal.wd, journal.ScanFrom() + kClockSlackNs});
    }
    size_t taken = 0;
    log.rescanning = true;
    for (const Target& target : targets) {
        // A journal whose folder went meanwhile: what is in the folder now was walked anew.
        const auto gone = [&] { return target.journal->wd != target.wd; };
        const FolderRef dir =
            gone() ? nullptr : OpenFolder(log, target.journal->folder_id, target.journal->folder);
        if (!dir) continue;
        std::vector<Listed> found;
        lock.unlock();
        found = ListEntryFiles(*dir, earliest);
        lock.lock();
        if (gone() || log.stop_rescan) continue;
        // Only what changed while a start ran, before this one watched the folder: what changed later
        // is the watch's.
        std::erase_if(found, [&](const Listed& listed) {
            return listed.changed_ns >= target.until || !InRun(log.runs, listed.changed_ns);
        });
        DropUnchanged(*target.journal, found);
        const auto unlocked = [&](const std::function<void()>& step) {
            lock.unlock();
            step();
            lock.lock();
        };
        taken += TakeFound(log, *target.journal, *dir, found, unlocked, [&] { return log.stop_rescan; }, gone);
    }
    log.rescanning = false;
    TheHub().rescanned.notify_all();
    if (std::exchange(log.stop_rescan, false)) {
        // Its thread stopped: the next one goes on with what is left.
        for (const Target& target : targets) target.journal->restore = true;
        log.restore_due = true;
        return;
    }
    if (taken > 0)
        ReportDiagnostic(
            "Event log: " + std::to_string(taken) + " entries that no start handed on are handed on now");
}

}  // namespace event_log

using namespace event_log;

namespace event_log {
Log::~Log() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    // The run ends: what is written later is not its to hand on.
    if (memory) {
        // A file's change time may be finer than the coarse clock: the run ends past the last one.
        memory->End(NowNs(CLOCK_REALTIME) + 10'000'000);
        memory->Flush(true);
    }
}
}  // namespace event_log

void SetEventLogTakenFile(const fs::path& file) {
    auto& hub = TheHub();
    std::lock_guard lock(hub.mutex);
    hub.taken_file = file;
}

}  // namespace zelko::platform
