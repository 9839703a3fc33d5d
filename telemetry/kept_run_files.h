#pragma once

// What the kept-run store's writes share with the unpacking of a stop's batch (kept_run_batch.cpp):
// a record's creation and the failures of saving into the folder, said once a kind as they repeat.

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelko::plenar::agent::kept_files {

// The names of the queue's runs kept on disk, and of a stop's batch of them, begin with it.
inline constexpr char kQueuedRunPrefix[] = "queued_";
// A path as the log quotes it.
std::string Quoted(const std::filesystem::path& path);
// Creates the file whole or not at all, without a sync; false when the name is taken. `failed` tells
// a write that failed from a name taken; `synced`, when given, a file written and synced on its own
// (a file system without unnamed files).
bool CreateWithoutSync(const std::filesystem::path& path, const std::string& text, bool& failed,
                       bool* synced = nullptr);
// A save into the folder failed; said as a failure that repeats, ended once the folder takes a write.
void SaySaveFailure(const std::filesystem::path& folder, const std::string& outcome, const std::string& line);
// The folder took a write: its failures are said as ended.
void SaySaved(const std::filesystem::path& folder);
// A batch's text gains a run's record under its name; the first call begins it.
void AddToBatch(std::string& batch, const std::filesystem::path& name, const std::string& record);
// The batch's name: its tick, the last clash number of its runs, and a number when that is taken.
std::string BatchFileName(int64_t ticks, int lastClash, int again);

}  // namespace zelko::plenar::agent::kept_files
