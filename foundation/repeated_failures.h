#pragma once

// A failure that may come many times a second while it lasts (a full disk under a flood of writes)
// would fill the log and push out what matters. Its line is said when it starts, then at most once an
// interval with how many came since the last line, and once more when it ends, with its count. Each
// failure is told by a key of the caller's (what failed and where).

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/logging.h"

namespace zelko::plenar::agent {

// About a minute in the agent; tests shorten it (0 says every failure).
inline constexpr std::chrono::milliseconds kFailureRepeatInterval{60'000};
void SetFailureRepeatInterval(std::chrono::milliseconds interval);
std::chrono::milliseconds FailureRepeatInterval();

// Says `line` at `severity` when the failure of `key` starts or its last line is an interval old (then
// with how many came since that line); counts it otherwise.
void SayFailure(const std::string& key, logging::Severity severity, const std::string& line);
// The work of `key` succeeded: a failure under way ends, said at info level as `line` with its count.
// Cheap when none is under way.
void SayFailureEnded(const std::string& key, const std::string& line);
// The work of every key that begins with `prefix` succeeded: each failure under way there ends, said
// at info level as `line`, the rest of its key in brackets (what told it apart), and its count.
void SayFailuresEnded(const std::string& prefix, const std::string& line);
// The failures not said since their last line, for each under way (before the agent ends).
void SayUnsaidFailures();

// A file was written into the folder: the failures of Utils::SaveJsonFile there are over (defined
// with it).
void SayFolderWritten(const std::filesystem::path& folder);

}  // namespace zelko::plenar::agent
