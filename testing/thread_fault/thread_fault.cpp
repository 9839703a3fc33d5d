#include "testing/thread_fault/thread_fault.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> pending{0};
std::atomic<int> failed{0};
// The purpose the in-process faults are limited to; empty for any creation.
std::mutex purpose_lock;
std::string pending_purpose;

CreateFunction RealCreate() {
    static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

// The file's count, taken down by one; false when no file arms a fault. Plain system calls only:
// this runs inside every thread creation, also before the C++ runtime is up.
// Whether the creation of `start`(`argument`) serves `purpose`: a std::thread's start routine lies in
// the C++ runtime and its argument is the thread's state, whose type names the callable.
bool Serves(const char* purpose, void* (*start)(void*), void* argument) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(start), &info) == 0 || info.dli_fname == nullptr ||
        std::strstr(info.dli_fname, "libstdc++") == nullptr || argument == nullptr)
        return false;
    const char* mangled = typeid(*static_cast<std::thread::_State*>(argument)).name();
    int status = 0;
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const char* type = name != nullptr ? name : mangled;
    // Alternatives split by '|'; each is copied out, as the text it lies in cannot be cut.
    bool serves = false;
    for (const char* part = purpose; !serves;) {
        const size_t length = std::strcspn(part, "|");
        char alternative[160] = {};
        std::memcpy(alternative, part, length < sizeof alternative ? length : sizeof alternative - 1);
        serves = *alternative != '\0' && std::strstr(type, alternative) != nullptr;
        if (part[length] == '\0') break;
        part += length + 1;
    }
    std::free(name);
    return serves;
}

bool TakeFileFault(void* (*start)(void*), void* argument) {
    static const char* const path = std::getenv("ZELKO_THREAD_FAULT_FILE");
    if (path == nullptr || *path == '\0') return false;
    static std::mutex lock;
    std::lock_guard guard(lock);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[160] = {};
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    char* rest = text;
    long count = size > 0 ? std::strtol(text, &rest, 10) : 1;
    while (*rest == ' ') ++rest;
    rest[std::strcspn(rest, "\r\n")] = '\0';
    if (*rest != '\0' && !Serves(rest, start, argument)) return false;
    if (count <= 1) {
        unlink(path);
        return true;
    }
    // Written aside and renamed, so a reader never sees half a number.
    char aside[4096];
    if (std::snprintf(aside, sizeof aside, "%s.next", path) >= static_cast<int>(sizeof aside)) return true;
    const int out = open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        char number[192];
        const int length = std::snprintf(number, sizeof number, "%ld %s", count - 1, rest);
        const bool written = write(out, number, length) == length;
        close(out);
        if (written) rename(aside, path);
    }
    return true;
}

bool TakeFault(void* (*start)(void*), void* argument) {
    if (pending.load() > 0) {
        std::lock_guard guard(purpose_lock);
        if (pending.load() > 0 &&
            (pending_purpose.empty() || Serves(pending_purpose.c_str(), start, argument))) {
            --pending;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace zelko::testing {

void FailNextThreadCreations(int count) { FailNextThreadCreationsFor("", count); }

void FailNextThreadCreationsFor(const std::string& purpose, int count) {
    std::lock_guard guard(purpose_lock);
    pending_purpose = purpose;
    pending = count > 0 ? count : 0;
}

int FailedThreadCreations() { return failed; }

}  // namespace zelko::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    if (TakeFault(start, argument) || TakeFileFault(start, argument)) {
        ++failed;
        // A creation that fails takes a moment, as on a machine short of resources: a thread the
        // caller started just before runs meanwhile.
        const timespec moment{0, 20'000'000};
        nanosleep(&moment, nullptr);
        return EAGAIN;
    }
    return RealCreate()(thread, attributes, start, argument);
}
