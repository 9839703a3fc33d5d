#pragma once

// Runs a piece of code in a child process that the system kills at its first call of a forbidden
// system call (seccomp): shows that a path makes none of them, where no file or event tells.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

namespace zelko::testing {

// The calls that look at a file's status.
inline std::vector<long> StatCalls() {
    return {SYS_newfstatat, SYS_fstat, SYS_statx, SYS_stat, SYS_lstat};
}

// Whether `step`, run in a forked child once the calls are forbidden there, returned without making
// one of them (the child is killed by SIGSYS at the first). What runs before, in `ready`, may.
inline bool RunsWithout(const std::vector<long>& calls, const std::function<void()>& ready,
                        const std::function<void()>& step) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ready();
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        };
        for (const long call : calls) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(2);
        }
        step();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zelko::testing
