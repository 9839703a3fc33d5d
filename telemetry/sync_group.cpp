/*
 * Gathers files written without a sync into one group and makes them durable together. Add queues
 * a path and plans a single step on the owner's scheduler; that step takes every waiting file,
 * syncs them outside the lock and puts the ones the sync left back at the front. A generation
 * counter makes an older step return with no work once a sooner one has been planned.
 * SyncKeptFiles runs a sync and reports its outcome per folder, ClashBook tracks clash numbers for
 * one folder and tick, and CreateRecordFile writes a new record.
 */
#include "telemetry/sync_group.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/repeated_failures.h"
#include "platform/file_replace.h"
#include "telemetry/resend_record.h"

namespace zelko::plenar::agent {

namespace {
std::string Quoted(const std::filesystem::path& path) {
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}
}  // namespace

SyncGroup::SyncGroup(size_t batch, Sync sync, Plan plan)
    : batch(batch), sync(std::move(sync)), plan(std::move(plan)) {}

bool SyncGroup::Add(std::filesystem::path file) {
    std::lock_guard guard(lock);
    if (!plan) return false;
    files.push_back(std::move(file));
    const bool full = files.size() >= batch;
    // Example with batch 3: the first Add plans a step in kInterval, and the second Add returns
    // here. The third fills the batch while only the late step is planned, so it goes on and plans
    // an immediate step as generation 2; the generation-1 step then returns at the generation
    // check.
    if (planned && (soon || !full)) return true;
    // A batch that fills goes at once; the sync planned for later then finds nothing of its own.
    soon = full;
    planned = true;
    const uint64_t mine = ++generation;
    // Planned under the lock: Close, before the owner's scheduler goes, waits for it.
    plan(full ? std::chrono::milliseconds(0) : kInterval,
         [group = shared_from_this(), mine] { group->Planned(mine); });
    return true;
}

void SyncGroup::Planned(uint64_t mine) {
    Files taken;
    {
        std::lock_guard guard(lock);
        // A step replaced by a sooner plan leaves the files and flags to the newer one.
        if (mine != generation) return;
        planned = false;
        soon = false;
        taken = std::exchange(files, {});
    }
    // Take leaves `planned` set, so the step it emptied lands here with nothing to sync.
    if (taken.empty()) return;
    // The sync runs without the lock, so Add keeps taking files while it waits on the disk.
    Keep(sync(taken));
}

SyncGroup::Files SyncGroup::Take() {
    std::lock_guard guard(lock);
    return std::exchange(files, {});
}

void SyncGroup::Keep(Files left) {
    if (left.empty()) return;
    std::lock_guard guard(lock);
    // These go ahead of files added in the meantime, so the oldest stay first. Nothing is planned
    // here: they wait for the next Add's step or for Take.
    files.insert(files.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
}

void SyncGroup::Close() {
    Plan gone;
    {
        std::lock_guard guard(lock);
        // The plan leaves under the lock and is destroyed only after the lock is released, when
        // `gone` goes out of scope.
        gone = std::exchange(plan, nullptr);
    }
}

std::vector<std::filesystem::path> SyncKeptFiles(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return {};
    platform::SyncOutcome outcome = platform::SyncFiles(files);
    // Said for each folder: the postponed runs and the resend records fail and recover apart.
    std::vector<std::filesystem::path> folders;
    for (const auto& file : files) {
        if (std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end())
            folders.push_back(file.parent_path());
    }
    for (const auto& folder : folders) {
        const auto in = [&folder](const std::filesystem::path& file) { return file.parent_path() == folder; };
        const size_t left = std::count_if(outcome.left.begin(), outcome.left.end(), in);
        const bool resend = folder == ResendFolder();
        // The key names the folder, so SayFailureEnded ends only that folder's failure.
        const std::string key = (resend ? "SyncResend " : "SyncPostponed ") + folder.string();
        const std::string what = resend ? "Resend records" : "Postponed runs";
        if (left == 0) {
            SayFailureEnded(key, what + " in " + Quoted(folder) + " are synced again");
            continue;
        }
        SayFailure(key, logging::warning,
                   what + " could not be synced: " + std::to_string(left) + " of " +
                       std::to_string(std::count_if(files.begin(), files.end(), in)) + " files in " +
                       Quoted(folder) + " left (" + std::strerror(outcome.error) + ")");
    }
    return std::move(outcome.left);
}

int ClashBook::Next(const std::filesystem::path& folder, int64_t tick) const {
    // Any other tick or folder starts numbering again from zero.
    return tick == tick_ && folder == folder_ ? next_ : 0;
}

void ClashBook::Used(const std::filesystem::path& folder, int64_t tick, int clash) {
    if (folder != folder_) {
        folder_ = folder;
        // INT64_MIN is below every tick, so a new folder accepts whatever tick comes next.
        tick_ = INT64_MIN;
    }
    if (tick < tick_) return;
    if (tick > tick_) next_ = 0;
    tick_ = tick;
    // Example: Used(f,5,0) gives 1, Used(f,5,3) gives 4, Used(f,5,1) keeps 4, Used(f,4,9) is
    // ignored, and Used(f,6,0) starts again at 1.
    next_ = std::max(next_, clash + 1);
}

RecordWrite CreateRecordFile(const std::filesystem::path& path, std::string_view bytes) {
    switch (platform::CreateFileWithContent(path, bytes)) {
        case platform::FileReplace::Ok:
            return RecordWrite::Written;
        case platform::FileReplace::OpenFailed: {
            // A file system without unnamed files: written and synced one by one.
            std::error_code ec;
            // A name already on disk counts as a clash, not a failure. If exists reports an error,
            // the file counts as absent and the write goes ahead.
            if (std::filesystem::exists(path, ec)) return RecordWrite::NameTaken;
            return platform::ReplaceFileContent(path, bytes) == platform::FileReplace::Ok
                       ? RecordWrite::Synced
                       : RecordWrite::Failed;
        }
        case platform::FileReplace::WriteFailed:
            // errno from the failed write tells a clash apart from other failures.
            return errno == EEXIST ? RecordWrite::NameTaken : RecordWrite::Failed;
    }
    return RecordWrite::Failed;
}

}  // namespace zelko::plenar::agent
