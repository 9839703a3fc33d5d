#include "testing/thread_fault/thread_fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> pending{0};
std::atomic<int> failed{0};

CreateFunction RealCreate() {
    static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

// The file's count, taken down by one; false when no file arms a fault. Plain system calls only:
// this runs inside every thread creation, also before the C++ runtime is up.
bool TakeFileFault() {
    static const char* const path = std::getenv("ZELKO_THREAD_FAULT_FILE");
    if (path == nullptr || *path == '\0') return false;
    static std::mutex lock;
    std::lock_guard guard(lock);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    long count = size > 0 ? std::strtol(text, nullptr, 10) : 1;
    if (count <= 1) {
        unlink(path);
        return true;
    }
    // Written aside and renamed, so a reader never sees half a number.
    char aside[4096];
    if (std::snprintf(aside, sizeof aside, "%s.next", path) >= static_cast<int>(sizeof aside)) return true;
    const int out = open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        char number[32];
        const int length = std::snprintf(number, sizeof number, "%ld", count - 1);
        const bool written = write(out, number, length) == length;
        close(out);
        if (written) rename(aside, path);
    }
    return true;
}

// Armed by a creation chosen by its call site, for the creation it makes next on its own thread.
thread_local bool failHere = false;

bool TakeFault() {
    if (failHere) {
        failHere = false;
        return true;
    }
    for (int count = pending.load(); count > 0;) {
        if (pending.compare_exchange_weak(count, count - 1)) return true;
    }
    return TakeFileFault();
}

}  // namespace

namespace zelko::testing {

void FailNextThreadCreations(int count) { pending = count > 0 ? count : 0; }

int FailedThreadCreations() { return failed; }

void FailThisThreadsNextCreation() { failHere = true; }

}  // namespace zelko::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    if (TakeFault()) {
        ++failed;
        return EAGAIN;
    }
    return RealCreate()(thread, attributes, start, argument);
}
