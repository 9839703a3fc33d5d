#pragma once

// Files the build made, or of the tree, for tests and benchmarks. The build names each relative to
// the folder of the program that uses it (zelko_built_paths in cmake/zelko.cmake): compile lines then
// carry no path of the tree, and another clone's compiler cache serves them. Found here beside the
// running program.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace zelko::testing {

inline const char* BuiltFile(const char* relative) {
    static std::mutex lock;
    static std::map<std::string, std::string> found;
    std::lock_guard hold(lock);
    std::string& path = found[relative];
    if (path.empty()) path = (platform::ExecutablePath().parent_path() / relative).lexically_normal().string();
    return path.c_str();
}

}  // namespace zelko::testing
