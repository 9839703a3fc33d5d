#pragma once

// A kept run's record names the collector entry that took it ("collector_entry"): its place among
// all entries, the digest of its own settings and, among the entries of its plug-in, its place and
// their digests. Its replay comes back to that entry, whatever the defaults or the entries around
// it became, and never to another entry of the plug-in.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelko::plenar::agent {

class Collector;

// The collector of `listed` (those the record's event selects now) whose entry took the run of the
// record at `path`, of the collector `name`; none when that entry is gone. What cannot be read of
// the record's entry is said with the file's name.
std::shared_ptr<Collector> CollectorOfRecord(const std::vector<std::shared_ptr<Collector>>& listed,
                                             const std::string& name, const std::filesystem::path& path,
                                             const nlohmann::json& record);

}  // namespace zelko::plenar::agent
