/*
 * Turns a stat result into a FileIdentity of device, inode, size, and modification and change
 * times in nanoseconds.
 */
#pragma once

#include <sys/stat.h>

#include "platform/file_identity.h"

namespace zelko::platform {

inline FileIdentity IdentityOfStat(const struct stat& info) {
    auto nanoseconds = [](const struct timespec& time) {
        // Widening before multiplying keeps the sum in 64 bits: tv_sec 2 and tv_nsec 5 give
        // 2000000005.
        return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<int64_t>(time.tv_nsec);
    };
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                        static_cast<uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                        nanoseconds(info.st_ctim)};
}

}  // namespace zelko::platform
