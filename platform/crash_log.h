#pragma once

// The crash path's own way into the log: a descriptor kept open on the log file for it, so a crash
// writes its lines without opening anything, allocating or taking a lock that a thread may hold (the
// thread that faulted may hold the logger's).

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zelko::platform {

// Points the crash descriptor at the open file (the log, at each open: a roll moves it on) and takes
// the local time's offset from UTC for the crash lines' stamps. The descriptor keeps its number, so
// a crash on another thread meanwhile writes to the old file or the new one, never elsewhere.
void FollowWithCrashLog(std::FILE* file);

// Async-signal-safe, as everything below.
struct CrashLogTime {
    int64_t local_seconds = 0;  // since 1970, with the offset taken at the last follow
    uint16_t millis = 0;
};
CrashLogTime CrashLogNow();
uint32_t CrashLogThreadId();

// One write of the bytes to the crash descriptor; false when there is none or the write failed.
bool WriteCrashLog(const char* bytes, size_t size);

}  // namespace zelko::platform
