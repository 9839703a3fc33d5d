#pragma once

// The size of a store folder (resend records, postponed runs) for its cap: counted once, then kept
// as a running total of what the agent saves there, so a save costs the same however many files
// the folder holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace zelko::plenar::agent {

class StoredBytes {
  public:
    // Counts the files `counts` says are its own; all of them without one.
    explicit StoredBytes(std::function<bool(const std::filesystem::path&)> counts = nullptr)
        : counts_(std::move(counts)) {}
    // Whether the folder holds more than cap bytes. The folder is counted when it is not the one
    // counted before, and again when the total says yes: files removed since make the total an
    // overestimate, and a save is only refused on a count at most a second old.
    bool Above(const std::filesystem::path& folder, uintmax_t cap);
    // A file of that many bytes was written into the folder.
    void Add(const std::filesystem::path& folder, uintmax_t bytes);

  private:
    void Count(const std::filesystem::path& folder);

    const std::function<bool(const std::filesystem::path&)> counts_;
    std::mutex mutex_;
    std::filesystem::path folder_;
    uintmax_t total_ = 0;
    int64_t counted_ns_ = 0;  // steady clock
};

StoredBytes& ResendStoredBytes();
// The Postponed folder's records of the gate's runs, and those of the queue's runs (beside the
// postponed store).
StoredBytes& PostponedStoredBytes();
StoredBytes& QueuedRunsStoredBytes();

}  // namespace zelko::plenar::agent
