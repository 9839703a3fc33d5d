#include "platform/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zelko::platform {

namespace {

// In the forked child: async-signal-safe calls only. The errno of the step that failed, if any.
int PrepareChild(pid_t parent, int end_signal, const char* log, long open_max) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &default_action, nullptr);
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, end_signal) != 0) return errno;
    // The parent may have died before the signal was asked for.
    if (::getppid() != parent) return ESRCH;
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (input < 0 || output < 0) return errno;
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(output, STDERR_FILENO) < 0)
        return errno;
    if (input > STDERR_FILENO) ::close(input);
    if (output > STDERR_FILENO) ::close(output);
    // The report pipe stays open until the program runs: it closes on exec like the rest.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return 0;
}

}  // namespace

pid_t StartTiedChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& log, int end_signal) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string log_text = log.string();

    // The child writes the errno of a failed start here; an exec that succeeds closes it unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    // No handler of this process may run in the child before its defaults are set.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int failed = PrepareChild(parent, end_signal, log_text.c_str(), open_max);
        if (failed == 0) {
            ::execve(argv[0], argv.data(), environ);
            failed = errno;
        }
        (void)!::write(report[1], &failed, sizeof failed);
        ::_exit(127);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        errno = fork_error;
        return -1;
    }
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == sizeof child_error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = child_error;
        return -1;
    }
    return pid;
}

}  // namespace zelko::platform
