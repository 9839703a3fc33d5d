/*
 * Keeps a private duplicate of a log file's descriptor and the local UTC offset in atomics, so
 * crash-time code can stamp and write lines without locking or allocating. FollowWithCrashLog sets
 * both; CrashLogNow and WriteCrashLog only read them, and writing fails until a file has been
 * followed.
 */
#include "platform/crash_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace zelko::platform {

namespace {

std::mutex g_follow_mutex;  // between followers only; the crash path reads the atomics
std::atomic<int> g_crash_fd{-1};
std::atomic<int64_t> g_utc_offset{0};

}  // namespace

void FollowWithCrashLog(std::FILE* file) {
    if (file == nullptr) return;
    const int fd = ::fileno(file);
    if (fd < 0) return;
    std::lock_guard lock(g_follow_mutex);
    const int kept = g_crash_fd.load();
    if (kept < 0) {
        // The copy is numbered 3 or above, clear of the standard streams; a failed duplicate
        // stores -1, so the next call tries again.
        g_crash_fd.store(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    } else {
        // In place: a crash between never finds the number closed or given to another file.
        ::dup3(fd, kept, O_CLOEXEC);
    }
    std::tm local{};
    const std::time_t now = std::time(nullptr);
    if (::localtime_r(&now, &local) != nullptr) g_utc_offset.store(local.tm_gmtoff);
}

CrashLogTime CrashLogNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    CrashLogTime time;
    // The offset is the one sampled at the last follow: a tv_sec of 1000 with an offset of 3600
    // gives 4600.
    time.local_seconds = static_cast<int64_t>(now.tv_sec) + g_utc_offset.load();
    time.millis = static_cast<uint16_t>(now.tv_nsec / 1'000'000);
    return time;
}

uint32_t CrashLogThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool WriteCrashLog(const char* bytes, size_t size) {
    const int fd = g_crash_fd.load();
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::write(fd, bytes, size);
    } while (n < 0 && errno == EINTR);
    // A partial write counts as failure; the rest is not retried.
    return n == static_cast<ssize_t>(size);
}

}  // namespace zelko::platform
