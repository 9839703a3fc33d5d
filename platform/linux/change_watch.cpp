#include "platform/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace zelko::platform {

namespace {
// IN_ATTRIB: a touch, a chmod and a link count's change (a hard link's removal) of a watched file.
constexpr uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A folder above a watched path: its names renamed, and removed or made (a link on the way replaced).
// Added to what the folder is already watched for, as it may be watched whole too.
constexpr uint32_t kAboveMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::Create() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<ChangeWatch>(new ChangeWatch(fd));
}

ChangeWatch::~ChangeWatch() { ::close(fd_); }

bool ChangeWatch::Add(const std::filesystem::path& path) {
    // The folders above first, from the top: a rename at a level already watched is seen, and one at
    // a level not yet watched leaves the path read after it naming the new tree.
    WatchAbove(path);
    const int watch = ::inotify_add_watch(fd_, path.c_str(), kChangeMask);
    if (watch >= 0) {
        watched_[watch].whole = true;
        return true;
    }
    // A missing path is no blind spot: its folder's watch sees it come.
    if (errno != ENOENT && errno != ENOTDIR) blind_ = true;
    return false;
}

// The watches of a tree stay on its folders wherever a rename above takes them, and tell nothing
// of it: each folder above is watched for the name that leads down to the path.
void ChangeWatch::WatchAbove(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (error) {
        blind_ = true;
        return;
    }
    if (above_.count(absolute) != 0) return;
    auto folder = absolute.root_path();
    const auto below_root = absolute.relative_path();
    for (auto part = below_root.begin(), end = below_root.end(); part != end;) {
        const std::string name = part->string();
        if (name.empty()) break;   // a closing separator
        if (++part == end) break;  // the path itself
        const int watch = ::inotify_add_watch(fd_, folder.c_str(), kAboveMask);
        if (watch < 0) {
            if (errno != ENOENT && errno != ENOTDIR) blind_ = true;
            return;  // the path is not there: what is watched below sees it come
        }
        watched_[watch].names.insert(name);
        folder /= name;
    }
    above_.insert(absolute);
}

// name: empty for an event of the watched path itself.
bool ChangeWatch::Matters(int watch, uint32_t mask, const char* name) const {
    // The queue's overflow, and a watch's end (its folder gone, unmounted) are changes.
    if (watch < 0 || (mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) != 0) return true;
    const auto watched = watched_.find(watch);
    if (watched == watched_.end() || watched->second.whole) return true;
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return true;
    return watched->second.names.count(name) != 0;
}

bool ChangeWatch::Changed() {
    bool changed = blind_;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            changed = changed || Matters(event->wd, event->mask, event->len != 0 ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return changed;
}

}  // namespace zelko::platform
