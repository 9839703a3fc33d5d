#pragma once

// A write that fails for want of room (a full disk) is said as a failure that repeats, and it ends
// when the disk has room again, whether or not anything is written there meanwhile: while it lasts,
// its folder is looked at again with a small write at each probe pass, and its end said once.

#include <filesystem>
#include <functional>
#include <string>

namespace zelko::plenar::agent {

// The folder is to be looked at again; `ended` says the failure's end once the folder takes a
// write. One probe per folder and tag: a later want replaces the earlier one.
void WantWriteProbe(const std::filesystem::path& folder, const std::string& tag, std::function<void()> ended);
// Cheap: whether any folder waits for a probe.
bool WriteProbesWanted();
// Looks at each folder that waits: where a write goes through, its failure ends. Whether any still waits.
bool ProbeWrites();

}  // namespace zelko::plenar::agent
