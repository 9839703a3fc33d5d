#pragma once

// What is looked up of files that rarely change (a plug-in's folders, its file and signature) can be
// kept until the system says one of them changed: a watch tells, without looking at the paths again
// and without waiting, whether anything watched has changed since it was last asked.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace zelko::platform {

class ChangeWatch {
  public:
    // Null when the system gives no watch (out of watches): the caller then looks every time.
    static std::unique_ptr<ChangeWatch> Create();
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Watches a folder (its names: added, removed, renamed; and what is written to a file through
    // them) or a file (what is written to it through any name, its attributes), links followed, and
    // either's own removal or move; and, in every folder above it, the name on its way there being
    // renamed, removed or made, so a tree swapped by a rename at any level above is seen. Added
    // before the path is read, so that no change after the read goes unseen. False when it cannot be
    // watched (missing, or no watch left): a watch that cannot see everything it was asked to
    // reports a change at every call from then on, except a missing path, whose coming its folder's
    // watch shows.
    bool Add(const std::filesystem::path& path);
    // Whether anything watched changed since the last call; true also when changes were lost (too
    // many at once) or a path could not be added. Costs one read of the system's queue.
    bool Changed();

  private:
    // What a watch of the system stands for: a path watched whole (any event is a change), and the
    // folder above others, of which only the names on the way to them matter.
    struct Watched {
        bool whole = false;
        std::set<std::string> names;
    };

    explicit ChangeWatch(int fd) : fd_(fd) {}
    void WatchAbove(const std::filesystem::path& path);
    bool Matters(int watch, uint32_t mask, const char* name) const;

    int fd_ = -1;
    bool blind_ = false;
    std::map<int, Watched> watched_;         // by the system's watch number
    std::set<std::filesystem::path> above_;  // paths whose folders above are watched
};

}  // namespace zelko::platform
