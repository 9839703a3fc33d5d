#include "platform/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace zelko::platform {

namespace {
// IN_ATTRIB: a touch, a chmod and a link count's change (a hard link's removal) of a watched file.
constexpr uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::Create() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<ChangeWatch>(new ChangeWatch(fd));
}

ChangeWatch::~ChangeWatch() { ::close(fd_); }

bool ChangeWatch::Add(const std::filesystem::path& path) {
    if (::inotify_add_watch(fd_, path.c_str(), kChangeMask) >= 0) return true;
    // A missing path is no blind spot: its folder's watch sees it come.
    if (errno != ENOENT && errno != ENOTDIR) blind_ = true;
    return false;
}

bool ChangeWatch::Changed() {
    bool changed = blind_;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;
        // Any event is a change, the queue's overflow and a watch's end (IN_IGNORED) included.
        changed = true;
    }
    return changed;
}

}  // namespace zelko::platform
