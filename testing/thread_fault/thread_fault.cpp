#include "testing/thread_fault/thread_fault.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> pending{0};
std::atomic<int> failed{0};
std::mutex routine_lock;
std::string pending_routine;  // under routine_lock
int pending_of_routine = 0;   // under routine_lock

using Start = void* (*)(void*);

// What a new thread runs, by name (see the header); empty when nothing names it.
std::string RoutineName(Start start, void* argument) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(start), &info) == 0) return {};
    if (info.dli_fname != nullptr && std::strstr(info.dli_fname, "libstdc++") != nullptr &&
        argument != nullptr) {
        // A std::thread: its argument is its polymorphic state, whose type names what it runs.
        const auto* vtable = *static_cast<void* const* const*>(argument);
        const auto* type = static_cast<const std::type_info*>(vtable[-1]);
        int status = 0;
        char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
        std::free(demangled);
        return name;
    }
    return info.dli_sname != nullptr ? info.dli_sname : "";
}

// Whether this creation is one armed by routine: `count` of them left for `routine`.
bool TakeRoutineFault(std::string& routine, int& count, Start start, void* argument) {
    if (count <= 0 || routine.empty()) return false;
    if (RoutineName(start, argument).find(routine) == std::string::npos) return false;
    --count;
    return true;
}

CreateFunction RealCreate() {
    static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

// The file's count, taken down by one; false when no file arms a fault. Plain system calls only
// unless the file names a routine: this runs inside every thread creation, also before the C++
// runtime is up.
bool TakeFileFault(Start start, void* argument) {
    static const char* const path = std::getenv("ZELKO_THREAD_FAULT_FILE");
    if (path == nullptr || *path == '\0') return false;
    static std::mutex lock;
    std::lock_guard guard(lock);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256] = {};
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    char* rest = nullptr;
    long count = size > 0 ? std::strtol(text, &rest, 10) : 1;
    while (rest != nullptr && *rest == ' ') ++rest;
    if (rest != nullptr && *rest != '\0' && *rest != '\n') {
        std::string routine(rest, std::strcspn(rest, "\n"));
        if (RoutineName(start, argument).find(routine) == std::string::npos) return false;
    }
    if (count <= 1) {
        unlink(path);
        return true;
    }
    // Written aside and renamed, so a reader never sees half a number.
    char aside[4096];
    if (std::snprintf(aside, sizeof aside, "%s.next", path) >= static_cast<int>(sizeof aside)) return true;
    const int out = open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        char number[288];
        const int length = std::snprintf(number, sizeof number, "%ld%s%s", count - 1,
                                         rest && *rest ? " " : "", rest ? rest : "");
        const bool written = write(out, number, length) == length;
        close(out);
        if (written) rename(aside, path);
    }
    return true;
}

bool TakeFault(Start start, void* argument) {
    for (int count = pending.load(); count > 0;) {
        if (pending.compare_exchange_weak(count, count - 1)) return true;
    }
    {
        std::lock_guard guard(routine_lock);
        if (TakeRoutineFault(pending_routine, pending_of_routine, start, argument)) return true;
    }
    return TakeFileFault(start, argument);
}

}  // namespace

namespace zelko::testing {

void FailNextThreadCreations(int count) { pending = count > 0 ? count : 0; }

void FailNextThreadCreationsOf(const char* routine, int count) {
    std::lock_guard guard(routine_lock);
    pending_routine = routine != nullptr ? routine : "";
    pending_of_routine = count > 0 ? count : 0;
}

int FailedThreadCreations() { return failed; }

}  // namespace zelko::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    if (TakeFault(start, argument)) {
        ++failed;
        return EAGAIN;
    }
    return RealCreate()(thread, attributes, start, argument);
}
