#pragma once

// A program started to serve this process that ends with it (the local cloud's broker).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zelko::platform {

// Starts `program` with `arguments` in a process group of its own, so what is sent to this process's
// group (a Ctrl-C, the hang-up of a closed terminal) is this process's to pass on; standard input
// from /dev/null, output and error appended to `log`, default signal handling and no other descriptor
// of this process. The kernel sends it `end_signal` when the thread that called this ends, and so when
// this process dies however it dies: call it from a thread that lasts as long as the child should.
// Its process id, or -1 with errno set (also when the program cannot be run).
pid_t StartTiedChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& log, int end_signal);

}  // namespace zelko::platform
