/*
 * Reads the identity of the file a path names through stat, following symbolic links, and gives
 * nothing when stat fails.
 */
#include "platform/file_identity.h"

#include "platform/linux/stat_identity.h"

namespace zelko::platform {

std::optional<FileIdentity> ReadFileIdentity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return IdentityOfStat(info);
}

}  // namespace zelko::platform
