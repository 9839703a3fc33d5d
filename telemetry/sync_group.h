#pragma once

// Records written whole without a sync of their own (postponed runs, the runs of the queue past its
// bound, resend records) made durable by group: one sync for the files written in a short interval,
// or in a batch, off the writers' threads; what waits at the stop goes with the stop's own sync.
// A kill -9 costs none of them: each is whole in the system's cache before its write returns. A
// power cut costs at most the files of the group not yet synced: about the last interval's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace zelko::plenar::agent {

class SyncGroup : public std::enable_shared_from_this<SyncGroup> {
  public:
    using Files = std::vector<std::filesystem::path>;
    // Syncs the files and says how it went; answers those not known to be on disk.
    using Sync = std::function<Files(const Files&)>;
    // Runs the step after the delay off the writer's thread (the owner's scheduler); the step holds
    // the group, never the owner.
    using Plan = std::function<void(std::chrono::milliseconds delay, std::function<void()> step)>;

    // A group's sync comes this long after its first file, or at once when `batch` files wait.
    static constexpr std::chrono::milliseconds kInterval{1000};

    SyncGroup(size_t batch, Sync sync, Plan plan);

    // A file written whole without a sync. False once closed: the caller syncs it itself.
    bool Add(std::filesystem::path file);
    // The files waiting, for a sync of the caller's (the stop's keep); a planned sync finds none.
    Files Take();
    // Files a sync could not make durable: the group's next sync, or the stop's, tries again.
    void Keep(Files left);
    // No sync is planned any more (the owner's scheduler goes): later files are their writers' to
    // sync. What waits stays for Take.
    void Close();

  private:
    void Planned(uint64_t generation);

    const size_t batch;
    const Sync sync;
    std::mutex lock;
    Plan plan;  // none once closed
    Files files;
    // A sync is planned; `generation` names it, and a sync planned sooner makes the older one idle.
    bool planned = false;
    bool soon = false;
    uint64_t generation = 0;
};

// Syncs records written without a sync (SyncFiles); a failure is said for each folder as a failure
// that repeats, and ends at the next sync that leaves none there. The files left.
std::vector<std::filesystem::path> SyncKeptFiles(const std::vector<std::filesystem::path>& files);

// The clash numbers this process gave in the last tick it named records in, and in which folder: the
// next record named there in that tick takes the next number without a listing of the folder, whose
// cost grows with its backlog. A name taken all the same (another process, a clock set back) is
// passed over at its creation.
class ClashBook {
  public:
    // The lock under which a save takes its number and creates its file, so that records saved in
    // one tick are numbered in the order they were saved. Next and Used are called under it.
    std::mutex& Saving() { return saving_; }
    // The number the next record named in that tick starts from.
    int Next(const std::filesystem::path& folder, int64_t tick) const;
    // A record was named with that number in that tick. A tick before the last one's is left as is.
    void Used(const std::filesystem::path& folder, int64_t tick, int clash);

  private:
    std::mutex saving_;
    std::filesystem::path folder_;
    int64_t tick_ = INT64_MIN;
    int next_ = 0;
};

enum class RecordWrite { Written, Synced, NameTaken, Failed };

// Writes a record whole under a name no file holds, without a sync: Written, or Synced where the file
// system has no unnamed files and it was written and synced on its own; NameTaken; Failed with errno.
RecordWrite CreateRecordFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zelko::plenar::agent
